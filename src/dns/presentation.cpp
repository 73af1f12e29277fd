/*
 * Turns raw DNS bytes into printable text with two 256-entry tables built at compile time, one
 * lookup per byte. writeLabel writes through a bare pointer with no bounds check, relying on the
 * caller's room of four characters per byte. TXT strings go through append, which copies unescaped
 * stretches whole.
 */
#include "dns/presentation.h"

#include <array>
#include <cstdint>

namespace cb::dns {
namespace {

enum Kind : uint8_t { kPlain, kBackslash, kDecimal };

// One table per context: the two differ only in which printable bytes need a backslash.
constexpr std::array<Kind, 256> makeTable(std::string_view backslashed) {
  std::array<Kind, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = (b < 0x20 || b > 0x7E) ? kDecimal : kPlain;
  // Must follow the range pass, which would otherwise reset these bytes to kPlain.
  for (char c : backslashed) t[static_cast<uint8_t>(c)] = kBackslash;
  return t;
}
constexpr auto kLabelTable = makeTable(". '@;()\"\\");
constexpr auto kTxtTable = makeTable("\"\\");

void append(std::string& out, std::string_view bytes, const std::array<Kind, 256>& table) {
  size_t plainStart = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    Kind k = table[b];
    if (k == kPlain) continue;
    // Flushes the plain run before the escape: for a"b, the quote at i = 1 copies a and moves
    // plainStart to 2.
    out.append(bytes.data() + plainStart, i - plainStart);
    plainStart = i + 1;
    out.push_back('\\');
    if (k == kBackslash) {
      out.push_back(static_cast<char>(b));
    } else {
      // Leading zeros stay, so byte 7 gives \007.
      out.push_back(static_cast<char>('0' + b / 100));
      out.push_back(static_cast<char>('0' + b / 10 % 10));
      out.push_back(static_cast<char>('0' + b % 10));
    }
  }
  out.append(bytes.data() + plainStart, bytes.size() - plainStart);
}

}  // namespace

char* writeLabel(char* out, std::string_view labelBytes) {
  for (char c : labelBytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    switch (kLabelTable[b]) {
      case kPlain:
        *out++ = c;
        break;
      case kBackslash:
        *out++ = '\\';
        *out++ = c;
        break;
      case kDecimal:
        *out++ = '\\';
        *out++ = static_cast<char>('0' + b / 100);
        *out++ = static_cast<char>('0' + b / 10 % 10);
        *out++ = static_cast<char>('0' + b % 10);
        break;
    }
  }
  return out;
}

void appendTxtString(std::string& out, std::string_view bytes) { append(out, bytes, kTxtTable); }

}  // namespace cb::dns
