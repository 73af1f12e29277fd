// Internal to cb_tls and the plain socket stream of tests/support: waiting on a non-blocking
// descriptor until an absolute deadline, with a second descriptor (an eventfd) that close()
// signals to wake every waiter at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tls/stream.h"

namespace cb::tls::detail {

enum class WaitResult { ready, timedOut, woken, failed };

// Waits until `fd` reports `events` (POLLIN/POLLOUT), `wakeFd` becomes readable, or `deadline`
// passes. Errors and hang-ups on `fd` count as ready: the next I/O call reports them.
WaitResult waitFd(int fd, short events, int wakeFd, Clock::time_point deadline);

// A deadline slot shared by the two I/O threads; "none" is the far future.
class Deadline {
 public:
  void set(Clock::time_point t) { rep_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point get() const {
    return Clock::time_point(Clock::duration(rep_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> rep_{Clock::time_point::max().time_since_epoch().count()};
};

// What the kernel holds of a TCP socket's sent bytes that the peer has not acknowledged yet
// (SIOCOUTQ); an end of stream sent counts as one byte until it is acknowledged.
Result<size_t> unacknowledgedBytes(int fd);

// Text of errno values, as "connect: Connection refused".
Error errnoError(const char* op, int err);

// The error of any I/O after close().
const Error& closedError();

}  // namespace cb::tls::detail
