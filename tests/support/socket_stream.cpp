/*
 * Gives a non-blocking socket blocking reads and writes with deadlines. Both try the system call
 * first and enter waitFd only when the socket would block, then try again. An eventfd is polled
 * beside the socket so that close() can end a wait; nothing reads it back, so it stays readable
 * and later waits end at once too.
 */
#include "support/socket_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cb::tls {

namespace detail {
namespace {

enum class WaitResult { ready, timedOut, woken, failed };

// Waits until `fd` reports `events`, `wakeFd` becomes readable, or `deadline` passes.
WaitResult waitFd(int fd, short events, int wakeFd, Clock::time_point deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      auto now = Clock::now();
      if (now >= deadline) return WaitResult::timedOut;
      // Rounded up, because a remainder under a millisecond would otherwise become a zero timeout
      // and make the loop spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      // Caps one poll at 1,000,000 ms so that the count fits an int; when a capped poll ends
      // early, the loop works out the rest.
      timeoutMs = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::failed;
    }
    // Looked at before the socket, because close() also shuts the socket down and both may be
    // reported together; the wait then ends as closed.
    if (p[1].revents & POLLIN) return WaitResult::woken;
    // Accepts hang-up and error flags as well as the requested events, so that the next recv or
    // send reports what happened.
    if (p[0].revents != 0) return WaitResult::ready;
  }
}

Error errnoError(const char* op, int err) { return Error(std::string(op) + ": " + std::strerror(err)); }

}  // namespace
}  // namespace detail

Result<std::unique_ptr<SocketStream>> SocketStream::adopt(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first, because the close below may change errno.
    int err = errno;
    ::close(fd);
    return detail::errnoError("fcntl", err);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return detail::errnoError("eventfd", err);
  }
  return std::unique_ptr<SocketStream>(new SocketStream(fd, wake));
}

SocketStream::~SocketStream() {
  ::close(wake_);
  ::close(fd_);
}

Result<size_t> SocketStream::read(uint8_t* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return detail::closedError();
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return detail::errnoError("read", errno);
    // The deadline is fetched when a wait starts, so one set during the wait takes effect at the
    // next. Data already there is returned even after the deadline, since recv comes first.
    switch (detail::waitFd(fd_, POLLIN, wake_, readDeadline_.get())) {
      case detail::WaitResult::ready: break;
      case detail::WaitResult::timedOut: return timeoutError();
      case detail::WaitResult::woken: return detail::closedError();
      case detail::WaitResult::failed: return detail::errnoError("poll", errno);
    }
  }
}

Result<size_t> SocketStream::write(const uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (closed_.load()) return detail::closedError();
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t r = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return detail::errnoError("write", errno);
    switch (detail::waitFd(fd_, POLLOUT, wake_, writeDeadline_.get())) {
      case detail::WaitResult::ready: break;
      case detail::WaitResult::timedOut: return timeoutError();
      case detail::WaitResult::woken: return detail::closedError();
      case detail::WaitResult::failed: return detail::errnoError("poll", errno);
    }
  }
  return n;
}

Status SocketStream::setReadDeadline(Clock::time_point deadline) {
  if (closed_.load()) return detail::closedError();
  readDeadline_.set(deadline);
  return ok();
}

Status SocketStream::setWriteDeadline(Clock::time_point deadline) {
  if (closed_.load()) return detail::closedError();
  writeDeadline_.set(deadline);
  return ok();
}

void SocketStream::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void SocketStream::close() {
  // The exchange lets one caller through, even when several threads close at once, and sets the
  // flag before any waiter is woken.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  uint64_t one = 1;
  // The counter only ever goes up once, so this write cannot fail for a full counter.
  [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
}

Result<SocketStreamPair> socketStreamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
    return detail::errnoError("socketpair", errno);
  }
  auto a = SocketStream::adopt(fds[0]);
  // adopt has already closed fds[0] on failure, so only the other end is left to close.
  if (!a) {
    ::close(fds[1]);
    return a.error();
  }
  auto b = SocketStream::adopt(fds[1]);
  // Nothing to close here: adopt closed fds[1], and the destructor of `a` closes fds[0].
  if (!b) return b.error();
  return SocketStreamPair{std::move(*a), std::move(*b)};
}

}  // namespace cb::tls
