// Internal to the POSIX files of cb_platform: Endpoint to and from the system's socket
// addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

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
