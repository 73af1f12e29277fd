#include "base/output.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace cb {

namespace {
std::mutex& outputLock() {
  static std::mutex m;
  return m;
}
}  // namespace

Status FdOutput::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(outputLock());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A host may hand us a non-blocking pipe and read it late: wait, as a blocking
        // descriptor would, so that a line begun is finished.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
        continue;
      }
      return Error(std::string("write: ") + std::strerror(errno));
    }
    if (n == 0) return Error("write: short write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

OutputStream& standardOutput() {
  static FdOutput out(STDOUT_FILENO);
  return out;
}

OutputStream& standardError() {
  static FdOutput err(STDERR_FILENO);
  return err;
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one. Read-only fails writes,
    // write-only fails reads.
    int placeholder = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (placeholder != fd && placeholder >= 0) close(placeholder);
  }
}

}  // namespace cb
