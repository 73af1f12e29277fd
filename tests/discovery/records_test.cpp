/*
 * Checks how a resolved mDNS service instance becomes a Device, and how a Device becomes JSON.
 * Most tests build an instance with the shared helper, vary one aspect of it and pass it to
 * googleCastDevice or fcastDevice, which return a device together with an acceptance flag. The
 * Cast path reads id and name from TXT entries, while the FCast path takes both from the unescaped
 * instance label. Where a table expects rejection, it also expects the returned device to be
 * blank.
 */
#include "discovery/records.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cb {
namespace {

// The defaults supply a valid label, a positive port and one address, so a test that varies only
// the TXT entries passes or fails because of those entries alone.
mdns::ServiceInstance instance(std::vector<std::string> txt, int port = 443, std::string label = "x") {
  mdns::ServiceInstance s;
  s.instance = std::move(label);
  s.hostName = "h.local.";
  s.port = port;
  s.txt = std::move(txt);
  s.ipv4Addresses = {{192, 168, 1, 20}};
  return s;
}

TEST(GoogleCastDevice, Accepts) {
  auto [d, ok] = googleCastDevice(instance({"id=abc", "fn=TV", "ca=5"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(d.id, "abc");
  EXPECT_EQ(d.name, "TV");
  EXPECT_EQ(d.address, "192.168.1.20");
  EXPECT_EQ(d.port, 443);
}

// The last entry for a key wins, even when empty: fn=A followed by fn= leaves no name and rejects.
// Entries split at the first equals sign, so id=a=b yields a=b. One without an equals sign is
// skipped, so the trailing bare id does not clear the earlier abc.
TEST(GoogleCastDevice, TxtTable) {
  struct Case { std::vector<std::string> txt; bool ok; const char* id; const char* name; };
  const Case cases[] = {
      {{"id=abc", "fn=TV", "ca=5"}, true, "abc", "TV"},
      {{"id=abc", "fn=A", "fn=B", "ca=1"}, true, "abc", "B"},
      {{"id=abc", "fn=A", "fn=", "ca=1"}, false, "", ""},
      {{"id=a=b", "fn=TV", "ca=1"}, true, "a=b", "TV"},
      {{"id=abc", "noequals", "fn=TV", "ca=1", "id"}, true, "abc", "TV"},
      {{"fn=TV", "ca=5"}, false, "", ""},
      {{"id=", "fn=TV", "ca=5"}, false, "", ""},
      {{"ID=abc", "fn=TV", "ca=5"}, false, "", ""},  // keys are case-sensitive
      {{"id=abc", "ca=5"}, false, "", ""},
      {{"id=abc", "fn=K\\195\\188che", "ca=5"}, true, "abc", "K\\195\\188che"},  // stays escaped
      {{}, false, "", ""},
  };
  for (const Case& c : cases) {
    auto [d, ok] = googleCastDevice(instance(c.txt));
    EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.txt);
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(d.name, c.name);
    // The instance does carry an address and port 443, so a device filled in before the rejection
    // would show up here.
    if (!ok) {
      EXPECT_TRUE(d.address.empty());
      EXPECT_EQ(d.port, 0);
    }
  }
}

// The lowest bit of ca, read as a signed decimal, decides: 5 and 4101 pass, 4 and 0 do not. One
// sign is allowed, but spaces, hex and underscores reject. Clamping can change the parity:
// 9223372036854775808 is even yet passes as the odd maximum, and -9223372036854775809 is odd yet
// fails as the even minimum.
TEST(GoogleCastDevice, CaParity) {
  struct Case { const char* ca; bool ok; };
  const Case cases[] = {
      {"ca=5", true},  {"ca=4", false},  {"ca=0", false},  {"ca=abc", false}, {"ca= 5", false},
      {"ca=5 ", false}, {"ca=+5", true},  {"ca=-3", true},  {"ca=-4", false},  {"ca=", false},
      {"ca=+", false}, {"ca=-", false},  {"ca=0x5", false}, {"ca=1_1", false}, {"ca=++5", false},
      {"ca=0005", true}, {"ca=4101", true},
      // int64 limits: max is odd, min even; beyond them the value sticks to the nearest limit.
      {"ca=9223372036854775807", true},   {"ca=9223372036854775808", true},
      {"ca=99999999999999999999999999998", true},  {"ca=-9223372036854775807", true},
      {"ca=-9223372036854775808", false}, {"ca=-9223372036854775809", false},
      {"ca=-99999999999999999999999999999", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(googleCastDevice(instance({"id=a", "fn=b", c.ca})).second, c.ok) << c.ca;
  }
  EXPECT_FALSE(googleCastDevice(instance({"id=a", "fn=b"})).second);  // missing ca
}

TEST(GoogleCastDevice, PortAndAddresses) {
  auto s = instance({"id=a", "fn=b", "ca=1"}, 0);
  s.ipv4Addresses = {{10, 0, 0, 5}, {192, 168, 1, 20}};
  auto [d, ok] = googleCastDevice(s);
  ASSERT_TRUE(ok);  // the port is not tested
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.address, "10.0.0.5");
  s.ipv4Addresses = {{0, 0, 0, 0}, {255, 255, 255, 255}};
  EXPECT_EQ(googleCastDevice(s).first.address, "0.0.0.0");
  s.ipv4Addresses = {{255, 10, 0, 100}};
  EXPECT_EQ(googleCastDevice(s).first.address, "255.10.0.100");
  // Without an address both reject instead of reading past the list.
  s.ipv4Addresses.clear();
  // fcastDevice rejects port 0 by itself, so the port must be positive here for the missing
  // address to be the cause.
  s.port = 1;
  EXPECT_FALSE(googleCastDevice(s).second);
  EXPECT_FALSE(fcastDevice(s).second);
}

// The label is unescaped first and must then be non-empty, valid UTF-8, with a port above zero.
// For example, \195\188 becomes the bytes C3 BC and is accepted, while \255 yields a byte that
// UTF-8 never uses.
TEST(FcastDevice, Labels) {
  struct Case { const char* label; int port; bool ok; const char* name; };
  const Case cases[] = {
      {"Living\\ Room", 46899, true, "Living Room"},
      {"K\\195\\188che", 46899, true, "K\xC3\xBC" "che"},
      {"\\240\\159\\152\\128", 1, true, "\xF0\x9F\x98\x80"},  // U+1F600
      {"\\255abc", 46899, false, ""},
      {"", 46899, false, ""},
      {"TV", 0, false, ""},
      {"TV", -1, false, ""},
      {"\\192\\128", 1, false, ""},                   // overlong NUL
      {"\\224\\128\\175", 1, false, ""},              // overlong "/"
      {"\\237\\160\\128", 1, false, ""},              // surrogate U+D800
      {"\\244\\144\\128\\128", 1, false, ""},         // U+110000
      {"\\244\\143\\191\\191", 1, true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\\195", 1, false, ""},                        // cut short
      {"\\128", 1, false, ""},                        // lone continuation byte
  };
  for (const Case& c : cases) {
    // The TXT id must not leak into the result, since id and name are both compared with the
    // decoded label.
    auto s = instance({"id=ignored"}, c.port, c.label);
    s.ipv4Addresses = {{10, 0, 0, 5}, {192, 168, 1, 20}};
    auto [d, ok] = fcastDevice(s);
    EXPECT_EQ(ok, c.ok) << c.label;
    EXPECT_EQ(d.id, c.name) << c.label;
    EXPECT_EQ(d.name, c.name) << c.label;
    EXPECT_EQ(d.address, ok ? "10.0.0.5" : "") << c.label;
    EXPECT_EQ(d.port, ok ? c.port : 0) << c.label;
  }
}

// A backslash and exactly three digits up to 255 give one byte, so \0651 is A followed by 1.
// Otherwise the backslash is dropped and the next character kept, which turns \256 into 256. A
// lone backslash at the end stays. An escaped backslash is consumed as a pair, so digits after it
// remain plain text.
TEST(UnescapeDNSLabel, Cases) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"\\065\\066", "AB"},   {"\\256", "256"},     {"ab\\", "ab\\"},   {"\\\\", "\\"},
      {"\\0651", "A1"},       {"\\06", "06"},       {"", ""},           {"\\.\\ x", ". x"},
      {"\\000", std::string(1, '\0')}, {"\\255", "\xFF"}, {"\\999", "999"}, {"\\", "\\"},
      {"a\\b", "ab"},         {"\\12a", "12a"},     {"\\\\065", "\\065"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescapeDNSLabel(c.in), c.out) << c.in;
}

// This order is not alphabetical, so it holds only while the value is a record; a json::Object
// would come out sorted by key.
TEST(DeviceJSON, MemberOrder) {
  json::Value v = toJSON(Device{"abc", "TV", "192.168.1.20", 443});
  ASSERT_EQ(v.kind(), json::Value::Kind::kRecord);
  const json::Members& m = v.asRecord();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, "id");
  EXPECT_EQ(m[1].first, "name");
  EXPECT_EQ(m[2].first, "address");
  EXPECT_EQ(m[3].first, "port");
  auto text = json::encode(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"id":"abc","name":"TV","address":"192.168.1.20","port":443})");
}

}  // namespace
}  // namespace cb
