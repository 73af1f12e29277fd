// The address of the "connected" event: RFC 5952 text for IPv6, the zone by interface name.
#include "connection/host_part.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace cb {
namespace {

platform::Endpoint at(const char* text, uint32_t zone = 0) {
  Result<platform::IpAddress> ip = platform::parseIpAddress(text);
  EXPECT_TRUE(ip) << text;
  platform::Endpoint e{ip ? *ip : platform::IpAddress{}, 8009};
  e.address.zone = zone;
  return e;
}

TEST(HostPart, Formats) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},      // the longer run wins
      {"::ffff:10.0.0.1", "10.0.0.1"},  // an IPv4 connection through an IPv6 socket
      {"::ffff:0:a00:1", "::ffff:0:a00:1"},  // not mapped: stays IPv6
  };
  for (const auto& c : cases) EXPECT_EQ(hostPart(at(c.in)), c.out) << c.in;

  unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_EQ(hostPart(at("fe80::1", lo)), "fe80::1%lo");
  EXPECT_EQ(hostPart(at("fe80::1", 4000000)), "fe80::1%4000000");  // no such interface
}

}  // namespace
}  // namespace cb
