// The writing conventions: compact values, sorted maps, escaped strings, shortest doubles, and
// the byte-for-byte compaction of raw values.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hex.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/small_stack.h"

namespace cb::json {

namespace {

// ASCII bytes written as they are inside a string.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<int>('"')] = plain[static_cast<int>('\\')] = false;
    plain[static_cast<int>('<')] = plain[static_cast<int>('>')] = plain[static_cast<int>('&')] = false;
  }
};
constexpr PlainTable kPlain;

// A flag in the high bit of every byte of `w` that a string does not hold as it is: below 0x20,
// above 0x7F, or one of '"', '\\', '<', '>', '&'. A false flag can only appear above a true one,
// so the lowest flag marks the first such byte exactly.
inline uint64_t specialBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  auto hasZeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t stop = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasZeroByte(w ^ (kOnes * '"')) |
                  hasZeroByte(w ^ (kOnes * '\\')) | hasZeroByte(w ^ (kOnes * '<')) |
                  hasZeroByte(w ^ (kOnes * '>')) | hasZeroByte(w ^ (kOnes * '&'));
  return stop;
}

inline bool plainWord(uint64_t w) { return specialBytes(w) == 0; }

// JSON's own escapes (\b, \f, \u00XX), not the quoting of error texts in base/quote.h.
void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\u00";
      appendHexByte(out, c);
  }
}

bool isLineSeparator(const unsigned char* p, const unsigned char* end) {
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
  return end - p >= 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// The first byte at or after `p` that a string does not hold as it is.
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (uint64_t stop = specialBytes(w)) {
      if constexpr (std::endian::native == std::endian::little) return p + (std::countr_zero(stop) >> 3);
      break;
    }
    p += 8;
  }
  while (p < end && kPlain.plain[*p]) ++p;
  return p;
}

// Writes `s` as a JSON string; with `key`, the ':' of an object member follows it.
void appendString(std::string& out, std::string_view s, bool key = false) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  const unsigned char* plainEnd = skipPlain(p, end);
  if (plainEnd == end) {
    // Nothing to escape, the usual case: one copy. A short string goes through a buffer on the
    // stack, one append instead of a resize that zero-fills first.
    if (s.size() <= 61) {
      char buf[64];
      buf[0] = '"';
      std::memcpy(buf + 1, s.data(), s.size());
      buf[s.size() + 1] = '"';
      buf[s.size() + 2] = ':';
      out.append(buf, s.size() + (key ? 3 : 2));
      return;
    }
    size_t at = out.size();
    out.resize(at + s.size() + (key ? 3 : 2));
    char* w = out.data() + at;
    *w++ = '"';
    std::memcpy(w, s.data(), s.size());
    w += s.size();
    *w++ = '"';
    if (key) *w = ':';
    return;
  }
  // A large string usually dominates its line: size the buffer once, with room for what follows
  // it, instead of letting it double past the string's size.
  out.reserve(out.size() + s.size() + 64);
  out += '"';
  auto run = p;
  p = plainEnd;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    // Whole words of plain ASCII first: most strings are mostly that.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (!plainWord(w)) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      if (kPlain.plain[c]) {
        ++p;
        continue;
      }
      flush();
      appendEscapedAscii(out, c);
      run = ++p;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Length(p, end, &cp);
    if (n == 0) {
      flush();
      out += kReplacement;
      run = ++p;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      run = p += n;
    } else {
      p += n;
    }
  }
  flush();
  out += '"';
  if (key) out += ':';
}

void appendInteger(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

Status appendDouble(std::string& out, double d) {
  if (std::isnan(d)) return Error("json: unsupported value: NaN");
  if (std::isinf(d)) return Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return ok();
  }
  // A whole number below 1e15 is exact, and its shortest form is its plain decimal digits.
  if (std::fabs(d) < 1e15 && std::trunc(d) == d) {
    appendInteger(out, static_cast<int64_t>(d));
    return ok();
  }
  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)dd, then laid out our way.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  char digitBuf[32];
  size_t ndigits = 0;
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digitBuf[ndigits++] = c;
  }
  std::string_view digits(digitBuf, ndigits);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (d < 0) out += '-';
  double a = std::fabs(d);
  int n = static_cast<int>(digits.size());
  if (a >= 1e-6 && a < 1e21) {
    int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return ok();
}

// One open container while writing.
struct Frame {
  const Value* value;
  size_t index;                 // arrays and records
  Object::const_iterator next;  // objects
  Object::const_iterator end;   // objects
};

Status encodeInto(std::string& out, const Value& root) {
  detail::SmallStack<Frame, 32> stack;
  // Room for a typical command payload or event, so that the line is not regrown piecemeal.
  if (out.capacity() - out.size() < 128) out.reserve(out.size() + 256);
  const Value* cur = &root;
  for (;;) {
    switch (cur->kind()) {
      case Value::Kind::kNull: out += "null"; break;
      case Value::Kind::kBool: out += cur->asBool() ? "true" : "false"; break;
      case Value::Kind::kNumber: {
        Status s = appendDouble(out, cur->asNumber());
        if (!s) return s;
        break;
      }
      case Value::Kind::kInteger: appendInteger(out, cur->asInteger()); break;
      case Value::Kind::kString: appendString(out, cur->asString()); break;
      case Value::Kind::kArray:
      case Value::Kind::kRecord:
      case Value::Kind::kObject: {
        bool isObject = cur->kind() == Value::Kind::kObject;
        bool empty = isObject ? cur->asObject().empty()
                              : cur->kind() == Value::Kind::kArray ? cur->asArray().empty()
                                                                   : cur->asRecord().empty();
        if (empty) {
          out += isObject || cur->kind() == Value::Kind::kRecord ? "{}" : "[]";
          break;
        }
        if (stack.size() >= static_cast<size_t>(kMaxDepth)) return Error("json: exceeded max depth");
        if (cur->kind() == Value::Kind::kArray) {
          out += '[';
          stack.push({cur, 0, {}, {}});
          cur = &cur->asArray()[0];
        } else if (isObject) {
          out += '{';
          const Object& o = cur->asObject();
          auto it = o.begin();
          appendString(out, it->first, true);
          stack.push({cur, 0, std::next(it), o.end()});
          cur = &it->second;
        } else {
          out += '{';
          const auto& m = cur->asRecord()[0];
          appendString(out, m.first, true);
          stack.push({cur, 0, {}, {}});
          cur = &m.second;
        }
        continue;
      }
    }
    // The current value is written: close finished containers, move to the next element.
    for (;;) {
      if (stack.empty()) return ok();
      Frame& f = stack.back();
      Value::Kind k = f.value->kind();
      if (k == Value::Kind::kArray) {
        const Array& a = f.value->asArray();
        if (++f.index < a.size()) {
          out += ',';
          cur = &a[f.index];
          break;
        }
        out += ']';
      } else if (k == Value::Kind::kObject) {
        if (f.next != f.end) {
          out += ',';
          appendString(out, f.next->first, true);
          cur = &f.next->second;
          ++f.next;
          break;
        }
        out += '}';
      } else {
        const Members& m = f.value->asRecord();
        if (++f.index < m.size()) {
          out += ',';
          appendString(out, m[f.index].first, true);
          cur = &m[f.index].second;
          break;
        }
        out += '}';
      }
      stack.pop();
    }
  }
}

// Byte classes of the raw compaction. Outside strings: white space is dropped and a quote opens
// a string. Inside strings: a quote closes it, a backslash protects the next byte, "<", ">",
// "&" are escaped and 0xE2 may begin U+2028 or U+2029. Everything else is copied.
enum : unsigned char { kCopy = 0, kSpace = 1, kQuote = 2, kBackslash = 3, kHtml = 4, kE2 = 5 };

struct RawTables {
  unsigned char outside[256];
  unsigned char inside[256];
  constexpr RawTables() : outside(), inside() {
    outside[static_cast<int>(' ')] = outside[static_cast<int>('\t')] = kSpace;
    outside[static_cast<int>('\n')] = outside[static_cast<int>('\r')] = kSpace;
    outside[static_cast<int>('"')] = kQuote;
    inside[static_cast<int>('"')] = kQuote;
    inside[static_cast<int>('\\')] = kBackslash;
    inside[static_cast<int>('<')] = inside[static_cast<int>('>')] = inside[static_cast<int>('&')] = kHtml;
    inside[0xE2] = kE2;
  }
};
constexpr RawTables kRaw;

}  // namespace

void appendText(std::string& out, std::string_view s) { appendString(out, s); }

Status appendEncoded(std::string& out, const Value& value) {
  size_t start = out.size();
  Status s = encodeInto(out, value);
  if (!s) out.resize(start);  // nothing of a failed value is left behind
  return s;
}

void appendCompactRaw(std::string& out, std::string_view text) {
  // The output is written in place into a buffer as long as the rest of the input; only the
  // escapes, which are longer than what they replace, may need it to grow.
  size_t base = out.size();
  // Room for the tokens that usually follow a payload (the event's closing brace, the line feed),
  // so that a payload that was already compact does not double the buffer at the end.
  out.reserve(base + text.size() + 64);
  out.resize(base + text.size());
  char* w = out.data() + base;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  auto room = [&](size_t extra) {
    size_t at = static_cast<size_t>(w - out.data());
    size_t need = at + static_cast<size_t>(end - p) + extra;
    if (need > out.size()) {
      out.resize(std::max(need, out.size() * 2));
      w = out.data() + at;
    }
  };
  auto escapeTo = [&w](const char* e) {
    std::memcpy(w, e, 6);
    w += 6;
  };
  while (p < end) {
    // Outside strings.
    unsigned char k = kCopy;
    while (p < end && (k = kRaw.outside[*p]) != kQuote) {
      if (k == kCopy) *w++ = static_cast<char>(*p);
      ++p;
    }
    if (p == end) break;
    *w++ = static_cast<char>(*p++);  // opening quote
    // Inside a string.
    for (;;) {
#if defined(__SSE2__)
      // 16 bytes at a time while none of them is special; w + 16 stays within the buffer
      // because at least 16 input bytes remain.
      while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
          int n = __builtin_ctz(static_cast<unsigned>(mask));
          w += n;
          p += n;
          break;
        }
        w += 16;
        p += 16;
      }
#endif
      while (p < end && (k = kRaw.inside[*p]) == kCopy) *w++ = static_cast<char>(*p++);
      if (p == end) break;
      if (k == kQuote) {
        *w++ = static_cast<char>(*p++);
        break;
      }
      if (k == kBackslash) {
        // The escaped byte is copied with it, so an escaped quote does not end the string.
        *w++ = static_cast<char>(*p++);
        if (p < end) *w++ = static_cast<char>(*p++);
      } else if (k == kHtml) {
        room(5);
        escapeTo(*p == '<' ? "\\u003c" : *p == '>' ? "\\u003e" : "\\u0026");
        ++p;
      } else if (isLineSeparator(p, end)) {
        room(3);
        escapeTo(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        *w++ = static_cast<char>(*p++);
      }
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

}  // namespace cb::json
