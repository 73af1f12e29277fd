/*
 * Runs castTarget() over two tables of address and port pairs, one that must give an endpoint and
 * one that must give a fixed error text. Each expectation prints its input, so a failing row can
 * be found.
 */
#include "connection/address.h"

#include <gtest/gtest.h>

#include <string>

namespace cb {
namespace {

TEST(CastTarget, AcceptedAddressesBecomeTheEndpointDialed) {
  struct Case {
    std::string address;
    int64_t port;
    platform::IpFamily family;
    std::string canonical;  // the parsed address written out again
  } cases[] = {
      {"127.0.0.1", 443, platform::IpFamily::v4, "127.0.0.1"},
      {"0.0.0.0", 1, platform::IpFamily::v4, "0.0.0.0"},
      {"255.255.255.255", 65535, platform::IpFamily::v4, "255.255.255.255"},
      {"::1", 8009, platform::IpFamily::v6, "::1"},
      {"FE80:0000:0000:0000:0000:0000:0000:0001", 8009, platform::IpFamily::v6, "fe80::1"},
      {"::ffff:1.2.3.4", 8009, platform::IpFamily::v6, "::ffff:1.2.3.4"},
  };
  for (const auto& c : cases) {
    Result<platform::Endpoint> r = castTarget(c.address, c.port);
    // The checks below dereference r, so a refused row ends the test here and the rows after it do
    // not run.
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(r->address.family, c.family) << c.address;
    EXPECT_EQ(platform::formatIpAddress(r->address), c.canonical) << c.address;
    EXPECT_EQ(r->address.zone, 0u) << c.address;
    EXPECT_EQ(r->port, c.port) << c.address;
  }
}

TEST(CastTarget, AnythingElseIsAnInvalidCastAddress) {
  struct Case {
    std::string address;
    int64_t port;
  } cases[] = {
      {"127.0.0.1", 0},     {"127.0.0.1", 65536}, {"127.0.0.1", -1},
      {"1.2.3", 443},       {"01.2.3.4", 443},    {"1.2.3.256", 443},
      {"fe80::1%en0", 443}, {"[::1]", 443},       {"12345::1", 443},
      {"localhost", 443},   {"", 443},            {std::string("1.2.3.4\0", 8), 443},
  };
  for (const auto& c : cases) {
    Result<platform::Endpoint> r = castTarget(c.address, c.port);
    ASSERT_FALSE(r) << c.address << " " << c.port;
    EXPECT_EQ(r.error().text(), "invalid Cast address");
  }
}

}  // namespace
}  // namespace cb
