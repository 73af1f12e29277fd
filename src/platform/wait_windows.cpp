#include <utility>
#include <vector>

#include "platform/wait.h"
#include "platform/winsock_windows.h"

namespace cb::platform {
namespace {

// Winsock has no eventfd, and WSAPoll waits on sockets only. The wake-up is a UDP socket on
// the loop-back address connected to itself: signal() sends it one datagram, which nobody
// reads, so it stays readable for every later wait, like an eventfd that is never drained.
// Being connected, it takes datagrams from its own address only.
Result<NativeHandle> openWakeSocket() {
  SOCKET s = detail::openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return lastSystemError("socket");
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof self;
  const char* failed = nullptr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    failed = "bind";
  } else if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    failed = "getsockname";
  } else if (::connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    failed = "connect";
  }
  if (failed != nullptr) {
    Error e = lastSystemError(failed);
    ::closesocket(s);
    return e;
  }
  return static_cast<NativeHandle>(s);
}

}  // namespace

Result<Waker> Waker::create() {
  Result<NativeHandle> h = openWakeSocket();
  if (!h) return h.error();
  return Waker(*h);
}

Waker::~Waker() {
  if (handle_ != kInvalidHandle) ::closesocket(static_cast<SOCKET>(handle_));
}

Waker::Waker(Waker&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidHandle)) {}

Waker& Waker::operator=(Waker&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalidHandle) ::closesocket(static_cast<SOCKET>(handle_));
    handle_ = std::exchange(other.handle_, kInvalidHandle);
  }
  return *this;
}

void Waker::signal() {
  const char one = 1;
  (void)::send(static_cast<SOCKET>(handle_), &one, 1, 0);
}

Result<WaitOutcome> waitUntil(std::span<WaitItem> items, const Waker* waker,
                              Clock::time_point deadline) {
  // WSAPoll refuses an invalid socket in its set, so skipped items stay out of it; `slot`
  // maps an item to its entry (or -1).
  WSAPOLLFD local[4];
  int localSlots[4];
  std::vector<WSAPOLLFD> heap;
  std::vector<int> heapSlots;
  const size_t most = items.size() + (waker != nullptr ? 1 : 0);
  WSAPOLLFD* fds = local;
  int* slot = localSlots;
  if (most > std::size(local)) {
    heap.resize(most);
    heapSlots.resize(items.size());
    fds = heap.data();
    slot = heapSlots.data();
  }
  ULONG count = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].ready = false;
    if (items[i].handle == kInvalidHandle) {
      slot[i] = -1;
      continue;
    }
    // POLLRDNORM and POLLWRNORM: WSAPoll fails on POLLPRI, which POLLIN would not add here
    // but is kept out on purpose.
    fds[count] = WSAPOLLFD{static_cast<SOCKET>(items[i].handle),
                           items[i].interest == Interest::read ? short{POLLRDNORM} : short{POLLWRNORM}, 0};
    slot[i] = static_cast<int>(count++);
  }
  int wakeSlot = -1;
  if (waker != nullptr && waker->handle_ != kInvalidHandle) {
    fds[count] = WSAPOLLFD{static_cast<SOCKET>(waker->handle_), POLLRDNORM, 0};
    wakeSlot = static_cast<int>(count++);
  }
  for (;;) {
    DWORD timeoutMs = INFINITE;
    if (deadline != Clock::time_point::max()) {
      const auto now = Clock::now();
      if (now >= deadline) return WaitOutcome::timedOut;
      // Rounded up, so that a wait never ends just before the deadline and spins.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeoutMs = left > 1000000 ? 1000000 : static_cast<DWORD>(left);
    }
    if (count == 0) {
      // Nothing to wait on: WSAPoll fails on an empty set.
      ::Sleep(timeoutMs == INFINITE ? 1000000 : timeoutMs);
      continue;
    }
    const int n = ::WSAPoll(fds, count, timeoutMs == INFINITE ? -1 : static_cast<INT>(timeoutMs));
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return lastSystemError("poll");
    }
    if (n == 0) continue;  // the slice ended: the loop looks at the deadline again
    if (wakeSlot >= 0 && fds[wakeSlot].revents != 0) return WaitOutcome::woken;
    bool any = false;
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].ready = slot[i] >= 0 && fds[slot[i]].revents != 0;
      any = any || items[i].ready;
    }
    if (any) return WaitOutcome::ready;
  }
}

}  // namespace cb::platform
