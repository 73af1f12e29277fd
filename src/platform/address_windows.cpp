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

SystemAddress toSystem(const Endpoint& e) {
  SystemAddress s;
  if (e.address.family == IpFamily::v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(e.port);
    std::memcpy(&a->sin_addr, e.address.bytes.data(), 4);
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
  return false;
}

}  // namespace detail
}  // namespace cb::platform
