#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/wait.h"

namespace cb::platform {

Result<Waker> Waker::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return lastSystemError("eventfd");
  return Waker(fd);
}

Waker::~Waker() {
  if (handle_ != kInvalidHandle) ::close(handle_);
}

Waker::Waker(Waker&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidHandle)) {}

Waker& Waker::operator=(Waker&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalidHandle) ::close(handle_);
    handle_ = std::exchange(other.handle_, kInvalidHandle);
  }
  return *this;
}

void Waker::signal() {
  // Never read back: the counter stays readable, so every later poll sees it too.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(handle_, &one, sizeof one);
}

Result<WaitOutcome> waitUntil(std::span<WaitItem> items, const Waker* waker,
                              Clock::time_point deadline) {
  // Two sockets and a wake-up are the common case; more go to the heap.
  pollfd local[4];
  std::vector<pollfd> heap;
  const size_t count = items.size() + (waker != nullptr ? 1 : 0);
  pollfd* fds = local;
  if (count > std::size(local)) {
    heap.resize(count);
    fds = heap.data();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i] = pollfd{items[i].handle, items[i].interest == Interest::read ? short{POLLIN} : short{POLLOUT}, 0};
    items[i].ready = false;
  }
  if (waker != nullptr) fds[items.size()] = pollfd{waker->handle_, POLLIN, 0};
  for (;;) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      const auto now = Clock::now();
      if (now >= deadline) return WaitOutcome::timedOut;
      // Rounded up, so that a wait never ends just before the deadline and spins.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeoutMs = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    const int n = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastSystemError("poll");
    }
    if (n == 0) continue;  // the slice ended: the loop looks at the deadline again
    if (waker != nullptr && fds[items.size()].revents != 0) return WaitOutcome::woken;
    bool any = false;
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].ready = fds[i].revents != 0;
      any = any || items[i].ready;
    }
    if (any) return WaitOutcome::ready;
  }
}

}  // namespace cb::platform
