// The reading cursor over one JSON text (internal to cb_json). The record reader and the validity
// test are built on it; tests read generic values with it (tests/support).
//
// A failing method returns the reader's error ("unexpected end of JSON input", "invalid
// character 'x' ..."); nesting is tracked with explicit stacks, never recursion, and bounded by
// kMaxDepth.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/result.h"
#include "base/utf8.h"
#include "json/json.h"

namespace cb::json::detail {

// One byte as the reader's error texts quote it, e.g. 'x' or '\n'.
std::string quoteChar(unsigned char c);

// Bytes that a string holds as they are: when only checking (any byte from 0x20 except the
// quote and the backslash), and when decoding (ASCII only; the rest is checked as UTF-8).
struct StringTables {
  bool skipPlain[256];
  bool decodePlain[256];
  constexpr StringTables() : skipPlain(), decodePlain() {
    for (int c = 0x20; c < 256; ++c) skipPlain[c] = c != '"' && c != '\\';
    for (int c = 0x20; c < 0x80; ++c) decodePlain[c] = skipPlain[c];
  }
};
inline constexpr StringTables kStringTables;

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool atEnd() const { return p_ == end_; }
  unsigned char peek() const { return *p_; }

  void skipSpace() {
    if (p_ < end_ && *p_ > ' ') return;  // compact text: nothing to skip
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  Error unexpectedEnd() const { return Error("unexpected end of JSON input"); }
  Error invalid(const char* context) const {
    return Error("invalid character " + quoteChar(*p_) + " " + context);
  }

  // After the value: only white space may follow.
  Status finish() {
    skipSpace();
    if (!atEnd()) return invalid("after top-level value");
    return ok();
  }

  // A string at the current quote. With `out`, its decoded text is appended (escapes undone,
  // invalid UTF-8 and lone surrogate escapes as U+FFFD); without, it is only checked.
  Status string(std::string* out) {
    ++p_;  // opening quote
    const bool* plain = out ? kStringTables.decodePlain : kStringTables.skipPlain;
    for (;;) {
      const unsigned char* run = p_;
      skipPlainWords();
      while (p_ < end_ && plain[*p_]) ++p_;
      if (out) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_) return unexpectedEnd();
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return ok();
      }
      if (c == '\\') {
        Status s = escape(out);
        if (!s) return s;
        continue;
      }
      if (c < 0x20) return invalid("in string literal");
      // A byte of 0x80 or above, while decoding.
      uint32_t cp = 0;
      size_t n = utf8Length(p_, end_, &cp);
      if (n == 0) {
        *out += kReplacement;
        ++p_;
      } else {
        out->append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
      }
    }
  }

  // A number token, checked for the JSON number form.
  Result<std::string_view> number() {
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return unexpectedEnd();
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      skipDigits();
    } else {
      return invalid("in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return unexpectedEnd();
      if (!isDigit(*p_)) return invalid("after decimal point in numeric literal");
      skipDigits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return unexpectedEnd();
      if (!isDigit(*p_)) return invalid("in exponent of numeric literal");
      skipDigits();
    }
    return std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
  }

  Status literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return unexpectedEnd();
      if (*p_ != static_cast<unsigned char>(word[i])) {
        return Error("invalid character " + quoteChar(*p_) + " in literal " + std::string(word) +
                     " (expecting " + quoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    return ok();
  }

  void advance() { ++p_; }
  void back() { --p_; }

  // The value of a record member that matched `f`, stored by the reading rules. A value of the
  // wrong kind is passed over and noted in `kindError` unless an earlier one is there.
  Status member(const Field& f, Status& kindError);

  // Any one value, checked and passed over. `depth` containers are already open around it.
  Status skip(int depth);

  // Any one value as a generic value, into `out` (null on entry). `depth` containers are
  // already open around it.
  Status value(int depth, Value& out);

  // At "{" or "[" with `open` containers around it: steps inside, up to the next token.
  Status enter(int open) {
    if (open >= kMaxDepth) return Error("exceeded max depth");
    ++p_;
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    return ok();
  }

  // The key and colon of an object member, at the byte after "{" or ",".
  Status memberKey(std::string* key) {
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    if (*p_ != '"') return invalid("looking for beginning of object key string");
    Status s = string(key);
    if (!s) return s;
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    if (*p_ != ':') return invalid("after object key");
    ++p_;
    skipSpace();
    return ok();
  }

 private:
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Passes over whole 8-byte words of printable ASCII other than the quote and the backslash,
  // the bulk of most strings; the byte loop after it handles the rest.
  void skipPlainWords() {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    auto hasZeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      uint64_t stop = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasZeroByte(w ^ (kOnes * '"')) |
                      hasZeroByte(w ^ (kOnes * '\\'));
      if (stop) {
        // The lowest flagged byte is the first one to stop at: a false flag can only appear
        // above a true one. Later bytes are left to the byte loop either way.
        if constexpr (std::endian::native == std::endian::little) p_ += std::countr_zero(stop) >> 3;
        return;
      }
      p_ += 8;
    }
  }
  void skipDigits() {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }

  // Four hex digits after "\u".
  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return unexpectedEnd();
      int h = hexValue(*p_);
      if (h < 0) return invalid("in \\u hexadecimal character escape");
      v = v << 4 | static_cast<uint32_t>(h);
    }
    return v;
  }

  Status escape(std::string* out) {
    ++p_;  // backslash
    if (p_ == end_) return unexpectedEnd();
    char c = 0;
    switch (*p_) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        ++p_;
        auto unit = hex4();
        if (!unit) return unit.error();
        uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;
          // A high surrogate joins a low one that follows at once; anything else leaves it
          // alone as U+FFFD, and the next escape is read on its own.
          if (*unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            uint32_t low = 0;
            bool ok4 = true;
            for (int i = 2; i < 6; ++i) {
              int h = hexValue(p_[i]);
              if (h < 0) ok4 = false;
              low = low << 4 | static_cast<uint32_t>(h < 0 ? 0 : h);
            }
            if (ok4 && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((*unit - 0xD800) << 10) + (low - 0xDC00);
              p_ += 6;
            }
          }
        }
        if (out) appendUtf8(*out, cp);
        return ok();
      }
      default: return invalid("in string escape code");
    }
    ++p_;
    if (out) *out += c;
    return ok();
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace cb::json::detail
