/*
 * Tests how parseCertificateMessage splits a TLS Certificate message into its certificates, with
 * and without the TLS 1.3 fields. The helpers build messages from the inside out, each adding a
 * length prefix, so a case can spoil one length and leave the others right. Success must yield the
 * certificates in order; failure must be reported.
 */
#include "tls/cert_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cb::tls {
namespace {

// Big-endian, and each cast keeps the low eight bits: 300 becomes 00 01 2c.
std::string u24(size_t n) {
  return {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string vec24(const std::string& s) { return u24(s.size()) + s; }
std::string message(const std::string& body) { return "\x0b" + vec24(body); }

bool parse(const std::string& msg, bool tls13, std::vector<std::string>& out) {
  return parseCertificateMessage(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), tls13,
                                 out);
}

TEST(CertificateMessage, ReadsTheListOfEitherVersion) {
  // The 300 bytes of `ca` need more than one length byte, and they are no real certificate, so the
  // parser is expected to split the list without looking inside.
  const std::string leaf = "\x30\x03\x02\x01\x07", ca(300, 'c');
  // Strings holding zero bytes are given an explicit length, as a plain literal would end at the
  // first zero. In the 1.3 case the leaf has 4 bytes of extensions and the second certificate has
  // none.
  struct Case {
    const char* name;
    bool tls13;
    std::string msg;
  } cases[] = {
      {"1.2", false, message(vec24(vec24(leaf) + vec24(ca)))},
      {"1.3 with context and extensions", true,
       message(std::string("\x02xy", 3) + vec24(vec24(leaf) + std::string("\x00\x04\x00\x05\x00\x00", 6) +
                                                   vec24(ca) + std::string("\x00\x00", 2)))},
  };
  for (const auto& c : cases) {
    std::vector<std::string> certs;
    ASSERT_TRUE(parse(c.msg, c.tls13, certs)) << c.name;
    EXPECT_EQ(certs, (std::vector<std::string>{leaf, ca})) << c.name;
  }
  // A list of length zero is valid and yields no certificates, unlike an empty certificate within
  // a list, which is refused below.
  std::vector<std::string> none;
  EXPECT_TRUE(parse(message(vec24("")), false, none));
  EXPECT_TRUE(none.empty());
}

TEST(CertificateMessage, RefusesEveryLengthThatDoesNotFit) {
  // Its lengths are 3 for the certificate, 6 for the list and 9 for the body; the cases below
  // break one of these or the bytes around them.
  const std::string good12 = message(vec24(vec24("abc")));
  const std::string cases12[] = {
      "",
      "\x0b",
      "\x0c" + good12.substr(1),                            // not a Certificate message
      good12.substr(0, good12.size() - 1),                  // cut short
      good12 + "x",                                         // trailing byte
      message(vec24(vec24("abc")) + "x"),                   // trailing byte inside the body
      message(vec24(vec24(""))),                            // empty certificate
      message(u24(9) + vec24("abc")),                       // list longer than the body
      message(vec24(u24(5) + "abc")),                       // certificate longer than the list
  };
  for (const auto& m : cases12) {
    // The entry put in beforehand shows that a refused message leaves the caller's vector as it
    // was.
    std::vector<std::string> certs{"kept"};
    EXPECT_FALSE(parse(m, false, certs)) << testing::PrintToString(m);
    EXPECT_EQ(certs, std::vector<std::string>{"kept"});
  }
  // The first context claims 5 bytes where only the 3 of the list length follow; the second case
  // ends its list right after the certificate, without the two-byte extensions length.
  const std::string cases13[] = {
      message(std::string("\x05", 1) + vec24("")),                          // context too long
      message(std::string("\x00", 1) + vec24(vec24("abc"))),                // extensions missing
      message(std::string("\x00", 1) + vec24(vec24("abc") + "\x00\x03x")),  // extensions cut
  };
  for (const auto& m : cases13) {
    std::vector<std::string> certs;
    EXPECT_FALSE(parse(m, true, certs)) << testing::PrintToString(m);
  }
}

}  // namespace
}  // namespace cb::tls
