// The address of the "connected" event: RFC 5952 text for IPv6, the zone by interface name.
#include "connection/host_part.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

namespace cb {
namespace {

tls::SocketAddress v6(const char* text, uint32_t scope = 0) {
  tls::SocketAddress a;
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(a.storage);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(8009);
  EXPECT_EQ(inet_pton(AF_INET6, text, &sin6.sin6_addr), 1) << text;
  sin6.sin6_scope_id = scope;
  a.length = sizeof sin6;
  return a;
}

TEST(HostPart, Formats) {
  tls::SocketAddress v4;
  auto& sin = reinterpret_cast<sockaddr_in&>(v4.storage);
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.1.20", &sin.sin_addr);
  EXPECT_EQ(*hostPart(v4), "192.168.1.20");

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},      // the longer run wins
      {"::ffff:10.0.0.1", "10.0.0.1"},  // an IPv4 connection through an IPv6 socket
      {"::ffff:0:a00:1", "::ffff:0:a00:1"},  // not mapped: stays IPv6
  };
  for (const auto& c : cases) EXPECT_EQ(*hostPart(v6(c.in)), c.out) << c.in;

  unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_EQ(*hostPart(v6("fe80::1", lo)), "fe80::1%lo");
  EXPECT_EQ(*hostPart(v6("fe80::1", 4000000)), "fe80::1%4000000");  // no such interface

  tls::SocketAddress local{};
  local.storage.ss_family = AF_UNIX;
  EXPECT_FALSE(hostPart(local));
}

}  // namespace
}  // namespace cb
