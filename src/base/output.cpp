/*
 * Gives the process its two standard streams, each created on first use. One lock serves both, so
 * writes from different threads do not interleave even when output and error share a console.
 */
#include "base/output.h"

#include <mutex>

#include "platform/stdio.h"

namespace cb {

namespace {
std::mutex& outputLock() {
  static std::mutex m;
  return m;
}
}  // namespace

Status HandleOutput::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(outputLock());
  return platform::writeAll(handle_, bytes);
}

OutputStream& standardOutput() {
  static HandleOutput out(platform::standardHandle(platform::StandardStream::output));
  return out;
}

OutputStream& standardError() {
  static HandleOutput err(platform::standardHandle(platform::StandardStream::error));
  return err;
}

}  // namespace cb
