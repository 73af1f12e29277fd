// A byte stream with absolute read and write deadlines, as the framed transport needs it.
//
// One reader and one writer may use a stream at the same time from two threads. Deadlines are
// points on the monotonic clock; an operation still waiting when its deadline passes fails
// with an error whose text is "i/o timeout". A deadline stays set until it is replaced; the
// default is no deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace cb::tls {

using Clock = std::chrono::steady_clock;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most `n` (> 0) bytes; 0 means the stream has ended.
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
  // Writes at most `n` bytes and returns how many were accepted.
  virtual Result<size_t> write(const uint8_t* buf, size_t n) = 0;
  virtual Status setReadDeadline(Clock::time_point deadline) = 0;
  virtual Status setWriteDeadline(Clock::time_point deadline) = 0;
  // Bytes the next read returns without waiting, valid until that read; may take in what has
  // already arrived, never waits. Empty when unknown: a stream that cannot tell says nothing.
  // For the reading thread only.
  virtual std::span<const uint8_t> atHand() { return {}; }
};

// The one "i/o timeout" error of a passed deadline, compared by identity (wrapping keeps it
// findable). Fake streams in tests may return it too.
const Error& timeoutError();

}  // namespace cb::tls
