/*
 * Builds the quoted form in a single pass over the bytes. ASCII goes through appendQuotedByte;
 * anything higher is measured by utf8Length, then copied if isPrintable accepts it and escaped if
 * not. Each turn of the loop consumes at least one byte, so malformed input ends too.
 */
#include "base/quote.h"

#include <algorithm>
#include <iterator>

#include "base/hex.h"
#include "base/utf8.h"

namespace cb {
namespace {

struct PrintableRange {
  uint32_t first, last;
};

// Ranges must ascend without overlapping, because isPrintable finds its candidate by binary
// search.
constexpr PrintableRange kPrintable[] = {
#include "base/printable_table.inc"
};

void appendEscape(std::string& out, char kind, uint32_t cp, int digits) {
  out += '\\';
  out += kind;
  // Highest byte first: with 4 digits the shifts are 8 and 0, so U+200B gives 20, then 0b.
  for (int shift = (digits - 2) * 4; shift >= 0; shift -= 8) {
    appendHexByte(out, static_cast<uint8_t>(cp >> shift));
  }
}

}  // namespace

bool isPrintable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // The last range that starts at or below cp.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                             [](uint32_t c, const PrintableRange& r) { return c < r.first; });
  // At begin, cp lies below the first range and there is no predecessor to read.
  return it != std::begin(kPrintable) && cp <= std::prev(it)->last;
}

void appendQuotedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    appendEscape(out, 'x', c, 2);
  }
}

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      if (*p == '"' || *p == '\\') out += '\\';
      appendQuotedByte(out, *p++);
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8Length(p, end, &cp);
    if (n == 0) {
      // Only one byte is consumed, so the next is judged afresh: E2 82 41 becomes \xe2\x82A.
      appendEscape(out, 'x', *p++, 2);
    } else if (isPrintable(cp)) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      if (cp < 0x10000) {
        appendEscape(out, 'u', cp, 4);
      } else {
        appendEscape(out, 'U', cp, 8);
      }
      p += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace cb
