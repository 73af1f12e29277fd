#include "base/quote.h"

#include <cstdint>

#include "base/hex.h"
#include "base/utf8.h"

namespace cb {

void appendQuotedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
    return;
  }
  out += "\\x";
  appendHexByte(out, c);
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    appendQuotedByte(out, c);
  }
  out += '"';
  return out;
}

namespace {

// Characters that print as nothing, or move text around, and so would hide what a text holds.
bool hidden(uint32_t cp) {
  return (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::string quoteUnicodeText(std::string_view text) {
  std::string out = "\"";
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default: appendQuotedByte(out, b);
      }
      ++p;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8Length(p, end, &cp);
    if (n == 0) {
      out += "\\x";
      appendHexByte(out, b);
      ++p;
    } else if (hidden(cp)) {  // every hidden character lies below U+10000
      out += "\\u";
      appendHexByte(out, static_cast<uint8_t>(cp >> 8));
      appendHexByte(out, static_cast<uint8_t>(cp));
      p += n;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out += '"';
  return out;
}

}  // namespace cb
