// Test helpers for the Cast channel: hex bytes and a scripted in-memory stream.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tls/stream.h"

namespace cb::cast::test {

// "08 00 1a" -> the three bytes; spaces are ignored.
inline std::string bytesOf(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    i += 2;
  }
  return out;
}

inline std::string hexOf(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::string frameOf(std::string_view body) {
  size_t n = body.size();
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  return f.append(body);
}

// Reads come from `input` in pieces of at most `readChunk` bytes; after the input, reads return
// `endError` if set, else 0 (end of stream). Writes are collected in `written`, at most
// `writeChunk` bytes per call; `writeError` fails every write, `writeZero` makes writes accept
// nothing.
class ScriptedStream final : public tls::Stream {
 public:
  explicit ScriptedStream(std::string in = {}) : input(std::move(in)) {}

  Result<size_t> read(uint8_t* buf, size_t n) override {
    ++reads;
    if (pos == input.size()) {
      if (endError) return *endError;
      return size_t{0};
    }
    size_t k = std::min({n, readChunk, input.size() - pos});
    std::memcpy(buf, input.data() + pos, k);
    pos += k;
    return k;
  }
  Result<size_t> write(const uint8_t* buf, size_t n) override {
    ++writes;
    if (writeError) return *writeError;
    if (writeZero) return size_t{0};
    size_t k = std::min(n, writeChunk);
    written.append(reinterpret_cast<const char*>(buf), k);
    return k;
  }
  Status setReadDeadline(tls::Clock::time_point d) override {
    if (deadlineError) return *deadlineError;
    readDeadline = d;
    return ok();
  }
  Status setWriteDeadline(tls::Clock::time_point d) override {
    if (deadlineError) return *deadlineError;
    writeDeadline = d;
    return ok();
  }

  std::string input;
  size_t pos = 0;
  size_t readChunk = SIZE_MAX;
  size_t writeChunk = SIZE_MAX;
  std::optional<Error> endError, writeError, deadlineError;
  bool writeZero = false;
  std::string written;
  int reads = 0, writes = 0;
  std::optional<tls::Clock::time_point> readDeadline, writeDeadline;
};

}  // namespace cb::cast::test
