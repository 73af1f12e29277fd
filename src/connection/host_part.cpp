#include "connection/host_part.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace cb {

Result<std::string> hostPart(const tls::SocketAddress& a) {
  char text[INET6_ADDRSTRLEN];
  if (a.storage.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(a.storage);
    if (!inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text))
      return Error("local address: invalid");
    return std::string(text);
  }
  if (a.storage.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(a.storage);
    // A target given as ::ffff:a.b.c.d makes an IPv4 connection through an IPv6 socket: the
    // connection's address is the IPv4 one, and a host can hand it on as such.
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      if (!inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], text, sizeof text))
        return Error("local address: invalid");
      return std::string(text);
    }
    if (!inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text))
      return Error("local address: invalid");
    std::string host(text);
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      host += '%';
      host += if_indextoname(sin6.sin6_scope_id, name) ? std::string(name)
                                                       : std::to_string(sin6.sin6_scope_id);
    }
    return host;
  }
  return Error("local address: unsupported address family");
}

}  // namespace cb
