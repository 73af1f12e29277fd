// Internal to cb_platform: Endpoint to and from the system's socket addresses, whose layout
// (sockaddr_in, sockaddr_in6) POSIX and Winsock share.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/address.h"

namespace cb::platform::detail {

struct SystemAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SystemAddress toSystem(const Endpoint& e);
// False for a family other than IPv4 and IPv6.
bool fromSystem(const sockaddr_storage& s, Endpoint& out);

inline int familyOf(IpFamily f) { return f == IpFamily::v4 ? AF_INET : AF_INET6; }

}  // namespace cb::platform::detail
