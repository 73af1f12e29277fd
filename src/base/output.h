// Output streams for whole lines.
//
// Standard output is written by several threads (the relay's reader and the entry's error
// event), and lines can be far larger than what the kernel writes atomically to a pipe. Every
// write request therefore takes one process-wide lock and loops over write(2) until the whole
// request is out, so requests never interleave.
#pragma once

#include <string_view>

#include "base/result.h"

namespace cb {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes every byte of `bytes` or fails; one call is one indivisible write request.
  virtual Status write(std::string_view bytes) = 0;
};

// Writes to a file descriptor under the process-wide output lock; EINTR is retried, and a
// non-blocking descriptor that is full is waited for (poll), never taken for a failure.
class FdOutput final : public OutputStream {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Status write(std::string_view bytes) override;

 private:
  int fd_;
};

OutputStream& standardOutput();
OutputStream& standardError();

// Called once at start-up: a closed pipe must become an error value, not a death by signal.
void ignoreSigpipe();

// Called once at start-up. A host may start us with standard input, output or error closed; a
// socket opened later would then take that number, and lines would be read from it or written
// into it. Each missing descriptor gets a placeholder that fails reads and writes just as a
// closed one does.
void reserveStandardDescriptors();

}  // namespace cb
