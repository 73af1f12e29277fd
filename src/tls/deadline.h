// Internal to cb_tls and the plain socket stream of tests/support: the deadline slot the two
// I/O threads share, and the errors every stream of this module reports alike.
#pragma once

#include <atomic>
#include <string_view>

#include "tls/stream.h"

namespace cb::tls::detail {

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

// A system error "CALL: MESSAGE" told as the stream's own operation: a socket's failed send is
// "write: MESSAGE" to the reader of a connection's errors, whatever call the system offers.
Error asOperation(const Error& systemError, std::string_view operation);

// The error of any I/O after close().
const Error& closedError();

}  // namespace cb::tls::detail
