// DNS messages for tests and benchmarks: decoded into a fresh Message (the browser decodes into
// one it reuses), and built byte by byte so that each shows exactly what is on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dns/message.h"

namespace cb::dns {

Result<Message> decode(std::span<const uint8_t> datagram);

// Appends the presentation of one label (without the joining "."), as writeLabel writes it.
void appendLabel(std::string& out, std::string_view labelBytes);

struct Wire {
  std::vector<uint8_t> b;
  Wire& u8(uint8_t v) { b.push_back(v); return *this; }
  Wire& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
  Wire& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  Wire& raw(std::initializer_list<uint8_t> v) { b.insert(b.end(), v); return *this; }
  Wire& str(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  // One length-prefixed label (or character string).
  Wire& label(std::string_view s) { return u8(static_cast<uint8_t>(s.size())).str(s); }
  Wire& header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    return u16(0).u16(0x8400).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // Uncompressed name from dot-separated plain labels ("" is the root).
  Wire& name(std::string_view dotted) {
    while (!dotted.empty()) {
      size_t dot = dotted.find('.');
      label(dotted.substr(0, dot));
      dotted = dot == std::string_view::npos ? "" : dotted.substr(dot + 1);
    }
    return u8(0);
  }
  Wire& ptr(size_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
  Wire& rr(uint16_t type, uint16_t klass, uint32_t ttl) { return u16(type).u16(klass).u32(ttl); }
  // RDLENGTH placeholder; returns its offset for fix().
  size_t mark() { size_t at = b.size(); u16(0); return at; }
  void fix(size_t at) {
    size_t len = b.size() - at - 2;
    b[at] = static_cast<uint8_t>(len >> 8);
    b[at + 1] = static_cast<uint8_t>(len);
  }
  uint16_t here() const { return static_cast<uint16_t>(b.size()); }
};

}  // namespace cb::dns
