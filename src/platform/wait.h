// Waiting on several handles until an absolute deadline, and a wake-up that another thread
// signals to end every wait on it at once.
//
//   Result<Waker> waker = Waker::create();
//   WaitItem items[] = {{socket.handle(), Interest::read}, {other.handle(), Interest::read}};
//   Result<WaitOutcome> w = waitUntil(items, &*waker, deadline);
//   if (w && *w == WaitOutcome::ready && items[0].ready) ...
//
// Handles are sockets (on Windows, Winsock sockets only); an item whose handle is
// kInvalidHandle is skipped and never ready. EINTR is retried; a wait never ends
// before its deadline without a reason. Errors and hang-ups on a handle count as ready: the
// next I/O call on it reports them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "platform/handle.h"

namespace cb::platform {

enum class Interest : uint8_t { read, write };

struct WaitItem {
  NativeHandle handle = kInvalidHandle;
  Interest interest = Interest::read;
  bool ready = false;  // set by waitUntil
};

enum class WaitOutcome : uint8_t { ready, timedOut, woken };

// A wake-up: signal() makes every present and later wait on it end with `woken`; it stays
// signalled. Safe to signal from any thread while others wait. An eventfd on Linux.
class Waker {
 public:
  [[nodiscard]] static Result<Waker> create();
  ~Waker();
  Waker(Waker&& other) noexcept;
  Waker& operator=(Waker&& other) noexcept;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void signal();

 private:
  friend Result<WaitOutcome> waitUntil(std::span<WaitItem>, const Waker*, Clock::time_point);
  explicit Waker(NativeHandle h) : handle_(h) {}
  NativeHandle handle_ = kInvalidHandle;
};

// Waits until at least one item is ready (its `ready` set; the others cleared), `waker` (may
// be null) is signalled, or `deadline` passes; Clock::time_point::max() waits without end.
// `woken` wins over `ready`. Fails only when the system's wait fails ("poll: ...").
[[nodiscard]] Result<WaitOutcome> waitUntil(std::span<WaitItem> items, const Waker* waker,
                                            Clock::time_point deadline);

}  // namespace cb::platform
