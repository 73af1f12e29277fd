#include "connection/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace cb {
namespace {

TEST(CastTarget, AcceptedAddressesBecomeTheSocketAddressDialed) {
  struct Case {
    std::string address;
    int64_t port;
    int family;
    std::string canonical;  // inet_ntop of the parsed address
  } cases[] = {
      {"127.0.0.1", 443, AF_INET, "127.0.0.1"},
      {"0.0.0.0", 1, AF_INET, "0.0.0.0"},
      {"255.255.255.255", 65535, AF_INET, "255.255.255.255"},
      {"::1", 8009, AF_INET6, "::1"},
      {"FE80:0000:0000:0000:0000:0000:0000:0001", 8009, AF_INET6, "fe80::1"},
      {"::ffff:1.2.3.4", 8009, AF_INET6, "::ffff:1.2.3.4"},
  };
  for (const auto& c : cases) {
    Result<tls::SocketAddress> r = castTarget(c.address, c.port);
    ASSERT_TRUE(r) << c.address;
    ASSERT_EQ(r->storage.ss_family, c.family) << c.address;
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (c.family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&r->storage);
      EXPECT_EQ(r->length, sizeof(sockaddr_in));
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&r->storage);
      EXPECT_EQ(r->length, sizeof(sockaddr_in6));
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    EXPECT_EQ(text, c.canonical) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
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
    Result<tls::SocketAddress> r = castTarget(c.address, c.port);
    ASSERT_FALSE(r) << c.address << " " << c.port;
    EXPECT_EQ(r.error().text(), "invalid Cast address");
  }
}

}  // namespace
}  // namespace cb
