/*
 * Implements the TCP socket on Linux with a non-blocking descriptor that each object owns alone.
 * startConnect sends the request and records in connecting_ whether the answer is still pending;
 * finishConnect waits for that answer, then turns Nagle's algorithm off. After that, send and
 * receive each make one transfer and hand kWouldBlock back, so waiting is the caller's work.
 */
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/sockaddr.h"
#include "platform/tcp.h"
#include "platform/wait.h"

namespace cb::platform {

Result<TcpSocket> TcpSocket::startConnect(const Endpoint& remote) {
  const detail::SystemAddress to = detail::toSystem(remote);
  TcpSocket s(::socket(to.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.isOpen()) return lastSystemError("socket");
  // A non-blocking connect normally reports EINPROGRESS. If it succeeds at once, connecting_ stays
  // false and finishConnect skips its wait.
  if (::connect(s.handle_, to.get(), to.length) < 0) {
    if (errno != EINPROGRESS) return lastSystemError("connect");
    s.connecting_ = true;
  }
  return s;
}

Status TcpSocket::finishConnect(Clock::time_point deadline) {
  if (connecting_) {
    WaitItem item{handle_, Interest::write};
    Result<WaitOutcome> waited = waitUntil({&item, 1}, nullptr, deadline);
    if (!waited) return waited.error();
    // connecting_ is still set here, so a later call with a new deadline waits again.
    if (*waited == WaitOutcome::timedOut) return timeoutError();
    connecting_ = false;
    int soError = 0;
    socklen_t len = sizeof soError;
    // Readiness only says that the attempt ended; SO_ERROR says how, with 0 for connected. If the
    // query itself fails, its errno is reported as the connect error.
    if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &soError, &len) < 0) soError = errno;
    if (soError != 0) return systemError("connect", soError);
  }
  // Frames are small and latency matters (heartbeat answers); the TLS layer already batches.
  const int one = 1;
  (void)::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ok();
}

TcpSocket::~TcpSocket() {
  if (handle_ != kInvalidHandle) ::close(handle_);
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle)),
      connecting_(std::exchange(other.connecting_, false)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Without this test a self-move would close the handle and then keep its number.
  if (this != &other) {
    if (handle_ != kInvalidHandle) ::close(handle_);
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    connecting_ = std::exchange(other.connecting_, false);
  }
  return *this;
}

Result<size_t> TcpSocket::send(std::span<const uint8_t> bytes) {
  for (;;) {
    // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into an EPIPE error. The count may be short:
    // with room for 4 of 10 bytes it is 4, and the caller sends the other 6.
    const ssize_t n = ::send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return lastSystemError("send");
  }
}

Result<size_t> TcpSocket::receive(std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(handle_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // 0 means the end of the stream, so the buffer must not be empty: that would give 0 too.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return lastSystemError("recv");
  }
}

Status TcpSocket::shutdownWrite() {
  if (::shutdown(handle_, SHUT_WR) < 0) return lastSystemError("shutdown");
  return ok();
}

Result<Endpoint> TcpSocket::localAddress() const {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&s), &len) < 0) {
    return lastSystemError("getsockname");
  }
  Endpoint e;
  if (!detail::fromSystem(s, e)) return Error("getsockname: unsupported address family");
  return e;
}

Result<size_t> TcpSocket::unacknowledged() const {
  int queued = 0;
  if (::ioctl(handle_, SIOCOUTQ, &queued) < 0) return lastSystemError("ioctl");
  // A negative count becomes 0, since the cast would make it a huge size.
  return static_cast<size_t>(queued < 0 ? 0 : queued);
}

}  // namespace cb::platform
