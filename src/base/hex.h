// Hexadecimal digits: writing bytes as lower-case pairs, reading one digit of either case.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace cb {

inline void appendHexByte(std::string& out, uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

inline void appendHex(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) appendHexByte(out, b);
}

// The value of one hexadecimal digit, -1 for any other byte.
inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace cb
