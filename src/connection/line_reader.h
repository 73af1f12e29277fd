// Splits standard input (or any pipe or file handle) into lines for the relay.
//
// A line ends at a line feed, which is not part of it; one carriage return right before the line
// feed is dropped too. Bytes after the last line feed form one more line at the end of input.
// Lines are cut from one buffer that starts at `start` bytes and doubles up to `limit` bytes; a
// line must fit into it together with its line feed, so with the defaults a line of 1048575
// bytes passes and one of 1048576 bytes fails ("line too long"), also at the end of input.
// EINTR is retried; any other read error fails. After a failure the reader stays failed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/handle.h"

namespace cb {

inline constexpr size_t lineBufferStart = 4096;
inline constexpr size_t lineBufferLimit = 1048576;

class LineReader {
 public:
  explicit LineReader(platform::NativeHandle handle, size_t start = lineBufferStart, size_t limit = lineBufferLimit);

  // The next line, or nullopt at the end of input. The view stays valid until the next call.
  Result<std::optional<std::string_view>> next();
  // True when next() can answer without reading: a whole line is buffered, the input has
  // ended, or the reader has failed.
  bool ready() const;

 private:
  friend struct LineReaderProbe;  // tests/support: reads the buffer size

  platform::NativeHandle handle_;
  size_t limit_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;    // first byte of the line being cut
  size_t scanned_ = 0;  // bytes before this hold no line feed (from start_ on)
  size_t end_ = 0;      // end of the bytes read
  bool eof_ = false;
  Status failed_ = ok();  // the first failure, kept
};

}  // namespace cb
