// Any bytes through quoteText: the result is valid UTF-8 in double quotes, every character it
// leaves as it is can be printed, every escape stands for something that cannot, and reading
// the escapes back gives the input again byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The value of `digits` hex digits at q[i], which must be there.
uint32_t hexAt(std::string_view q, size_t i, size_t digits) {
  check(i + digits <= q.size());
  uint32_t v = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int d = cb::hexValue(static_cast<unsigned char>(q[i + k]));
    check(d >= 0 && !(q[i + k] >= 'A' && q[i + k] <= 'F'));  // lower case only
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// Reads a quoted text back, checking each piece on the way; `rawBytes` gets the output offset
// of every byte from 0x80 up that was written as \xNN.
std::string unquote(std::string_view q, std::vector<size_t>& rawBytes) {
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  auto p = reinterpret_cast<const unsigned char*>(q.data());
  const auto begin = p;
  const auto end = p + q.size();
  while (p < end) {
    const size_t i = static_cast<size_t>(p - begin);
    if (*p != '\\') {
      check(*p != '"');
      uint32_t cp = 0;
      const size_t n = cb::utf8Length(p, end, &cp);
      check(n > 0 && cb::isPrintable(cp));
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    check(i + 1 < q.size());
    const char kind = q[i + 1];
    size_t used = 2;
    switch (kind) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        const uint32_t b = hexAt(q, i + 2, 2);
        // Named controls and printable ASCII never take this form.
        check(b >= 0x80 || ((b < 0x20 || b == 0x7F) && b != '\a' && b != '\b' && b != '\f' &&
                            b != '\n' && b != '\r' && b != '\t' && b != '\v'));
        if (b >= 0x80) rawBytes.push_back(out.size());
        out += static_cast<char>(b);
        used = 4;
        break;
      }
      case 'u':
      case 'U': {
        const size_t digits = kind == 'u' ? 4 : 8;
        const uint32_t cp = hexAt(q, i + 2, digits);
        check(cp >= 0x80 && !cb::isPrintable(cp) && (kind == 'u') == (cp < 0x10000));
        check(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
        cb::appendUtf8(out, cp);
        used = 2 + digits;
        break;
      }
      default:
        check(false);
    }
    p += used;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = cb::quoteText(in);
  check(cb::validUtf8(q));
  std::vector<size_t> rawBytes;
  check(unquote(q, rawBytes) == in);
  // A byte written as \xNN must not begin a valid sequence: the character would have been kept
  // or escaped whole.
  uint32_t cp = 0;
  for (size_t at : rawBytes) check(cb::utf8Length(data + at, data + size, &cp) == 0);
  if (size == 1 && data[0] != '"' && data[0] != '\\') {
    std::string one;
    cb::appendQuotedByte(one, data[0]);
    check(q == "\"" + one + "\"");
  }
  return 0;
}
