// Output streams for whole lines.
//
// Standard output is written by several threads (the relay's reader and the entry's error
// event), and lines can be far larger than what the kernel writes atomically to a pipe. Every
// write request therefore takes one process-wide lock and loops over write(2) until the whole
// request is out, so requests never interleave.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/handle.h"

namespace cb {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes every byte of `bytes` or fails; one call is one indivisible write request.
  virtual Status write(std::string_view bytes) = 0;
};

// Writes to a handle under the process-wide output lock (platform::writeAll: a non-blocking
// pipe that is full is waited for, never taken for a failure).
class HandleOutput final : public OutputStream {
 public:
  explicit HandleOutput(platform::NativeHandle handle) : handle_(handle) {}
  Status write(std::string_view bytes) override;

 private:
  platform::NativeHandle handle_;
};

OutputStream& standardOutput();
OutputStream& standardError();

}  // namespace cb
