#include "tls/fd_wait.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cb::tls {

const Error& timeoutError() {
  static const Error e("i/o timeout");
  return e;
}

namespace detail {

WaitResult waitFd(int fd, short events, int wakeFd, Clock::time_point deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      auto now = Clock::now();
      if (now >= deadline) return WaitResult::timedOut;
      // Round up so a wait never ends just before the deadline and spins.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeoutMs = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitResult::failed;
    }
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return WaitResult::woken;
    if (p[0].revents != 0) return WaitResult::ready;
    // Timed out (or a long wait slice ended): the loop re-checks the deadline.
  }
}

Result<size_t> unacknowledgedBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) < 0) return errnoError("ioctl", errno);
  return static_cast<size_t>(n < 0 ? 0 : n);
}

Error errnoError(const char* op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err));
}

const Error& closedError() {
  static const Error e("use of closed network connection");
  return e;
}

}  // namespace detail
}  // namespace cb::tls
