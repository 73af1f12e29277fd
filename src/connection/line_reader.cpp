/*
 * Cuts lines out of one growing buffer and reads the handle only when no whole line is left in it.
 * Three offsets drive this: the bytes from start_ to end_ are not yet handed out, and those before
 * scanned_ are known to hold no line feed. Returned views point into the buffer, which a later
 * call may shift or replace.
 */
#include "connection/line_reader.h"

#include <cstring>
#include <span>
#include <string>

#include "platform/stdio.h"

namespace cb {

LineReader::LineReader(platform::NativeHandle handle, size_t start, size_t limit)
    : handle_(handle), limit_(limit), cap_(start < limit ? start : limit), buf_(new char[cap_]) {}

bool LineReader::ready() const {
  return eof_ || !failed_ || std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_) != nullptr;
}

Result<std::optional<std::string_view>> LineReader::next() {
  using Line = std::optional<std::string_view>;
  if (!failed_) return failed_.error();
  for (;;) {
    if (const void* lf = std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
      std::string_view line(buf_.get() + start_, at - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Nothing is moved here, so the view just cut stays intact until the next call.
      start_ = scanned_ = at + 1;
      return Line(line);
    }
    // After a read only the new bytes are searched, which keeps a long line from being rescanned
    // each time.
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return Line();
      std::string_view line(buf_.get() + start_, end_ - start_);
      // With both offsets at the end, the following call finds start_ == end_ and reports the end
      // of input.
      start_ = scanned_ = end_;
      return Line(line);
    }
    if (end_ == cap_) {
      if (start_ > 0) {
        // Earlier lines are done with: move the partial line to the front.
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        scanned_ = end_;
        start_ = 0;
      } else if (cap_ >= limit_) {
        failed_ = Error("line too long");
        return failed_.error();
      } else {
        // With the defaults 4096 doubles eight times to reach 1048576.
        size_t bigger = cap_ * 2 < limit_ ? cap_ * 2 : limit_;
        std::unique_ptr<char[]> grown(new char[bigger]);
        std::memcpy(grown.get(), buf_.get(), end_);
        buf_ = std::move(grown);
        cap_ = bigger;
      }
    }
    Result<size_t> n = platform::readSome(handle_, std::span(buf_.get() + end_, cap_ - end_));
    if (!n) {
      // "read: MESSAGE" from the system, told as what was being read.
      const std::string& text = n.error().text();
      const size_t colon = text.find(": ");
      // The text from the colon on is kept, so "read: X" becomes "read standard input: X".
      failed_ = Error("read standard input" + (colon == std::string::npos ? ": " + text : text.substr(colon)));
      return failed_.error();
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace cb
