// Address text forms: what parses, and how each address is written.
#include "platform/address.h"

#include <gtest/gtest.h>

#include <string>

namespace cb::platform {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

// Builds the 16 bytes of an IPv6 address from its 16-bit groups, high byte first: 0x2001 becomes
// 0x20, 0x01. A shorter list leaves the remaining bytes zero. The list must hold no more than
// eight values, because the index is not checked against the array.
Bytes16 words(std::initializer_list<unsigned> w) {
  Bytes16 b{};
  size_t i = 0;
  for (unsigned v : w) {
    b[i++] = static_cast<uint8_t>(v >> 8);
    b[i++] = static_cast<uint8_t>(v);
  }
  return b;
}

TEST(ParseIpAddress, AcceptsTheTextFormsAndNothingElse) {
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"0.0.0.0", true},           {"255.255.255.255", true},  {"192.168.1.20", true},
      {"256.1.1.1", false},        {"01.2.3.4", false},        {"1.2.3", false},
      {"1.2.3.4.5", false},        {"1..3.4", false},          {"1.2.3.4.", false},
      {".1.2.3", false},           {" 1.2.3.4", false},        {"1.2.3.4 ", false},
      {"0x1.2.3.4", false},        {"", false},                {std::string("1.2.3.4\0", 8), false},
      {"::", true},                {"::1", true},              {"1::", true},
      {"fe80::1", true},           {"FE80::ABCD", true},       {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},   {"::2:3:4:5:6:7:8", true},  {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true}, {"::1.2.3.4", true},
      {"1:2:3:4:5:6:7:8:9", false}, {"1:2:3:4:5:6:7", false},  {"1:2:3:4:5:6:7:8::", false},
      {"::1:2:3:4:5:6:7:8", false}, {"1::2::3", false},        {":::", false},
      {":1", false},               {"1:", false},              {"12345::", false},
      {"fe80::1%eth0", false},     {"[::1]", false},           {"g::", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false}, {"::1.2.3", false},    {"::01.2.3.4", false},
      {"::1.2.3.4:5", false},      {"1.2.3.4::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIpAddress(c.text).ok(), c.valid) << c.text;
  }
}

TEST(ParseIpAddress, ReadsTheBytes) {
  Result<IpAddress> v4 = parseIpAddress("10.0.200.3");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(*v4, IpAddress::v4({10, 0, 200, 3}));
  Result<IpAddress> v6 = parseIpAddress("2001:db8::ff00:42:8329");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(*v6, IpAddress::v6(words({0x2001, 0xdb8, 0, 0, 0, 0xff00, 0x42, 0x8329})));
  Result<IpAddress> tail = parseIpAddress("::ffff:192.0.2.128");
  ASSERT_TRUE(tail.ok());
  EXPECT_TRUE(tail->isV4Mapped());
  // The dotted tail fills the last four bytes, 192, 0, 2, 128, so the final decimal part lands in
  // byte 15.
  EXPECT_EQ(tail->bytes[15], 128);
  // The family given decides, whatever the text looks like.
  EXPECT_FALSE(parseIpAddress("1.2.3.4", IpFamily::v6).ok());
  EXPECT_FALSE(parseIpAddress("::1", IpFamily::v4).ok());
  EXPECT_EQ(parseIpAddress("x").error().text(), "invalid IP address");
}

TEST(FormatIpAddress, WritesTheRecommendedForm) {
  struct {
    Bytes16 bytes;
    const char* text;
  } cases[] = {
      {words({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {words({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {words({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {words({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1::1"},         // longest run
      {words({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},               // longest run
      {words({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},       // first of equals
      {words({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},    // one group stays
      {words({0xfe80, 0, 0, 0, 0xabc, 0xdef0, 0x1234, 0x5678}), "fe80::abc:def0:1234:5678"},
      {words({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {words({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0280}), "::ffff:192.0.2.128"},
      {words({0, 0, 0, 0, 0, 0, 0xc000, 0x0280}), "::192.0.2.128"},
      {words({0, 0, 0, 0, 0, 0, 0, 0x0280}), "::280"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatIpAddress(IpAddress::v6(c.bytes)), c.text);
    // Parsing the written text must give back the same bytes, so each row tests both directions
    // and a shortened run of zeros is shown to lose nothing. The assertion comes before the result
    // is dereferenced.
    Result<IpAddress> back = parseIpAddress(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->bytes, c.bytes) << c.text;
  }
  EXPECT_EQ(formatIpAddress(IpAddress::v4({0, 10, 255, 1})), "0.10.255.1");
}

TEST(FormatHost, MappedAsIPv4AndScopedWithTheInterface) {
  EXPECT_EQ(formatHost(IpAddress::v6(words({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}))), "127.0.0.1");
  EXPECT_EQ(formatHost(IpAddress::v4({127, 0, 0, 1})), "127.0.0.1");
  const Bytes16 linkLocal = words({0xfe80, 0, 0, 0, 0, 0, 0, 1});
  // Without an interface index, even a link-local address gets no "%" suffix.
  EXPECT_EQ(formatHost(IpAddress::v6(linkLocal)), "fe80::1");
  // Index 1 is the loopback interface; an index no interface has is written as a number.
  EXPECT_EQ(formatHost(IpAddress::v6(linkLocal, 1)), "fe80::1%" + interfaceName(1));
  // The check before this one calls interfaceName for its expected value too, so the name itself
  // has to be pinned separately.
  EXPECT_EQ(interfaceName(1), "lo");
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so this also shows that the
  // index is written as unsigned.
  EXPECT_EQ(formatHost(IpAddress::v6(linkLocal, 4000000000u)), "fe80::1%4000000000");
}

}  // namespace
}  // namespace cb::platform
