#include <utility>

#include "platform/tcp.h"
#include "platform/wait.h"
#include "platform/winsock_windows.h"

#include <mstcpip.h>  // after winsock2.h, whose types it uses

namespace cb::platform {
namespace {

SOCKET native(NativeHandle h) { return static_cast<SOCKET>(h); }

// Waits for a connect in progress to finish. select, not WSAPoll: WSAPoll on Windows before
// 10 2004 never reports a refused connect, while select puts it in the exception set.
Result<WaitOutcome> waitConnected(SOCKET s, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return WaitOutcome::timedOut;
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
    if (left > 1000000000) left = 1000000000;
    timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return lastSystemError("poll");
    }
    if (n > 0) return WaitOutcome::ready;
  }
}

}  // namespace

Result<TcpSocket> TcpSocket::startConnect(const Endpoint& remote) {
  const detail::SystemAddress to = detail::toSystem(remote);
  TcpSocket s(static_cast<NativeHandle>(detail::openSocket(to.storage.ss_family, SOCK_STREAM, IPPROTO_TCP)));
  if (native(s.handle_) == INVALID_SOCKET) {
    s.handle_ = kInvalidHandle;
    return lastSystemError("socket");
  }
  if (remote.address.family == IpFamily::v6) {
    // Windows makes IPv6 sockets IPv6-only by default; a mapped address needs the IPv4 path.
    const DWORD off = 0;
    (void)::setsockopt(native(s.handle_), IPPROTO_IPV6, IPV6_V6ONLY,
                       reinterpret_cast<const char*>(&off), sizeof off);
  }
  if (::connect(native(s.handle_), to.get(), to.length) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return lastSystemError("connect");
    s.connecting_ = true;
  }
  return s;
}

Status TcpSocket::finishConnect(Clock::time_point deadline) {
  if (connecting_) {
    Result<WaitOutcome> waited = waitConnected(native(handle_), deadline);
    if (!waited) return waited.error();
    if (*waited == WaitOutcome::timedOut) return timeoutError();
    connecting_ = false;
    int soError = 0;
    int len = sizeof soError;
    if (::getsockopt(native(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError),
                     &len) != 0) {
      soError = ::WSAGetLastError();
    }
    if (soError != 0) return systemError("connect", soError);
  }
  // Frames are small and latency matters (heartbeat answers); the TLS layer already batches.
  const DWORD one = 1;
  (void)::setsockopt(native(handle_), IPPROTO_TCP, TCP_NODELAY,
                     reinterpret_cast<const char*>(&one), sizeof one);
  return ok();
}

TcpSocket::~TcpSocket() {
  if (handle_ != kInvalidHandle) ::closesocket(native(handle_));
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle)),
      connecting_(std::exchange(other.connecting_, false)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalidHandle) ::closesocket(native(handle_));
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    connecting_ = std::exchange(other.connecting_, false);
  }
  return *this;
}

// Windows raises no signal on a closed connection; the socket is non-blocking already.
Result<size_t> TcpSocket::send(std::span<const uint8_t> bytes) {
  // One call takes at most an int's worth; the caller sends the rest.
  const int len = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<int>(bytes.size());
  const int n = ::send(native(handle_), reinterpret_cast<const char*>(bytes.data()), len, 0);
  if (n >= 0) return static_cast<size_t>(n);
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return kWouldBlock;
  return lastSystemError("send");
}

Result<size_t> TcpSocket::receive(std::span<uint8_t> buffer) {
  const int len = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<int>(buffer.size());
  const int n = ::recv(native(handle_), reinterpret_cast<char*>(buffer.data()), len, 0);
  if (n >= 0) return static_cast<size_t>(n);
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return kWouldBlock;
  return lastSystemError("recv");
}

Status TcpSocket::shutdownWrite() {
  if (::shutdown(native(handle_), SD_SEND) != 0) return lastSystemError("shutdown");
  return ok();
}

Result<Endpoint> TcpSocket::localAddress() const {
  sockaddr_storage s{};
  int len = sizeof s;
  if (::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&s), &len) != 0) {
    return lastSystemError("getsockname");
  }
  Endpoint e;
  if (!detail::fromSystem(s, e)) return Error("getsockname: unsupported address family");
  return e;
}

// SIO_TCP_INFO (Windows 10 1703 and later): the bytes in flight are the nearest to Linux's
// SIOCOUTQ, which also counts bytes not yet sent. Where the call is missing (older Windows,
// Wine) nothing is known to be outstanding: 0, so that a close does not wait; Windows then
// sends what is left after the close on its own, as a close without SO_LINGER does.
Result<size_t> TcpSocket::unacknowledged() const {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(native(handle_), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got,
                 nullptr, nullptr) != 0) {
    const int code = ::WSAGetLastError();
    if (code == WSAEOPNOTSUPP || code == WSAEINVAL) return size_t{0};
    return systemError("WSAIoctl", code);
  }
  return static_cast<size_t>(info.BytesInFlight);
}

}  // namespace cb::platform
