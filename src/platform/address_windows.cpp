#include <cstring>
#include <string>

#include "platform/address.h"
#include "platform/winsock_windows.h"

namespace cb::platform {

// Windows writes a zone as the interface's number ("fe80::1%12"); its adapter names are GUIDs
// and its friendly names may hold spaces, neither of which belongs in an address.
std::string interfaceName(uint32_t index) { return std::to_string(index); }

namespace detail {

Status startWinsock() {
  static int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return systemError("WSAStartup", started);
  return ok();
}

SOCKET openSocket(int family, int type, int protocol) {
  if (Status s = startWinsock(); !s) {
    ::WSASetLastError(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  // Not inherited: a child process started later must not keep a connection open.
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(code);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace detail
}  // namespace cb::platform
