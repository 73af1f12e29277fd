#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stdio.h"

namespace cb::platform {
namespace {

// A host may hand us a non-blocking pipe and serve it late: wait, as a blocking descriptor
// would, so that a line begun is finished and a read does not spin.
Status waitFor(NativeHandle handle, short events) {
  pollfd p{handle, events, 0};
  if (::poll(&p, 1, -1) < 0 && errno != EINTR) return lastSystemError("poll");
  return ok();
}

}  // namespace

NativeHandle standardHandle(StandardStream stream) {
  switch (stream) {
    case StandardStream::input: return STDIN_FILENO;
    case StandardStream::output: return STDOUT_FILENO;
    case StandardStream::error: return STDERR_FILENO;
  }
  return kInvalidHandle;
}

Status writeAll(NativeHandle handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Status s = waitFor(handle, POLLOUT); !s) return s;
        continue;
      }
      return lastSystemError("write");
    }
    if (n == 0) return Error("write: short write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<size_t> readSome(NativeHandle handle, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status s = waitFor(handle, POLLIN); !s) return s.error();
      continue;
    }
    return lastSystemError("read");
  }
}

}  // namespace cb::platform
