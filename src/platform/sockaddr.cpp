/*
 * Converts between Endpoint and the system's socket address in both directions, with the address
 * family choosing the layout. Ports change byte order on the way, while address bytes are copied
 * as they are, since both sides hold them in network order.
 */
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include "platform/sockaddr.h"

namespace cb::platform {

namespace detail {

SystemAddress toSystem(const Endpoint& e) {
  SystemAddress s;
  if (e.address.family == IpFamily::v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(e.port);
    std::memcpy(&a->sin_addr, e.address.bytes.data(), 4);
    // The size of this family's structure, not of the larger storage around it.
    s.length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(e.port);
    std::memcpy(&a->sin6_addr, e.address.bytes.data(), 16);
    a->sin6_scope_id = e.address.zone;
    s.length = sizeof(sockaddr_in6);
  }
  return s;
}

bool fromSystem(const sockaddr_storage& s, Endpoint& out) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    // Resets the zone and the twelve unused address bytes as well, because Endpoint's equality
    // compares them too.
    out = Endpoint{};
    out.address.family = IpFamily::v4;
    std::memcpy(out.address.bytes.data(), &a.sin_addr, 4);
    out.port = ntohs(a.sin_port);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    out = Endpoint{};
    out.address.family = IpFamily::v6;
    std::memcpy(out.address.bytes.data(), &a.sin6_addr, 16);
    out.address.zone = a.sin6_scope_id;
    out.port = ntohs(a.sin6_port);
    return true;
  }
  // The caller's endpoint keeps its old value here.
  return false;
}

}  // namespace detail

}  // namespace cb::platform
