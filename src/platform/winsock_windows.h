// Internal to the Windows files of cb_platform: Winsock set-up and socket helpers.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/result.h"
#include "platform/address.h"
#include "platform/handle.h"
#include "platform/sockaddr.h"

namespace cb::platform::detail {

// Winsock is started once per process, on first use (process set-up starts it too), so that a
// socket made before prepareProcess, as unit tests do, works as well. Fails with
// "WSAStartup: ...".
Status startWinsock();

// A non-inheritable, non-blocking socket, or INVALID_SOCKET with the last error set.
SOCKET openSocket(int family, int type, int protocol);

// How IPv4 multicast options name an interface: by its first IPv4 address, the form every
// Windows version and Wine take; by its index (as 0.0.0.0/8, network order) when it has none
// or the list cannot be read, which Windows alone takes.
in_addr ipv4InterfaceAddress(uint32_t index);

}  // namespace cb::platform::detail
