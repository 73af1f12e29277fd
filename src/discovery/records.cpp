#include "discovery/records.h"

#include <cstdint>
#include <limits>

namespace cb {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Optional sign and one or more digits; anything else reads as 0. Out-of-range values stick to
// the nearest int64 limit, which keeps their parity test meaningful (max is odd, min even).
int64_t parseCA(std::string_view s) {
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (!isDigit(s[k])) return 0;
  }
  // Accumulate the magnitude negatively: the int64 range is one wider on that side.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    int d = s[i] - '0';
    if (v < (kMin + d) / 10) return negative ? kMin : std::numeric_limits<int64_t>::max();
    v = v * 10 - d;
  }
  if (negative) return v;
  return v == kMin ? std::numeric_limits<int64_t>::max() : -v;
}

std::string dottedDecimal(const std::array<uint8_t, 4>& a) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(a[i]);
  }
  return out;
}

// Well-formed UTF-8: shortest form only, no surrogates, nothing above U+10FFFF.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp, minimum;
    if ((b & 0xE0) == 0xC0) {
      n = 2, cp = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, cp = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, cp = b & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

json::Value toJSON(const Device& d) {
  return json::Value::record({{"id", d.id}, {"name", d.name}, {"address", d.address}, {"port", d.port}});
}

std::pair<Device, bool> googleCastDevice(const mdns::ServiceInstance& s) {
  // Only three keys matter; tracking them directly gives the same result as a full table in
  // which later strings replace earlier ones.
  std::string_view id, fn, ca;
  for (const std::string& t : s.txt) {
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(t.data(), eq);
    std::string_view value(t.data() + eq + 1, t.size() - eq - 1);
    if (key == "id") id = value;
    else if (key == "fn") fn = value;
    else if (key == "ca") ca = value;
  }
  // Callers promise an IPv4 address; without one the instance is rejected rather than read past.
  if (s.ipv4Addresses.empty() || id.empty() || fn.empty() || (static_cast<uint64_t>(parseCA(ca)) & 1) == 0) {
    return {Device{}, false};
  }
  return {Device{std::string(id), std::string(fn), dottedDecimal(s.ipv4Addresses.front()), s.port}, true};
}

std::pair<Device, bool> fcastDevice(const mdns::ServiceInstance& s) {
  if (s.ipv4Addresses.empty()) return {Device{}, false};
  std::string label = unescapeDNSLabel(s.instance);
  if (label.empty() || !validUTF8(label) || s.port <= 0) return {Device{}, false};
  return {Device{label, label, dottedDecimal(s.ipv4Addresses.front()), s.port}, true};
}

std::string unescapeDNSLabel(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (s[i] == '\\' && i + 1 < n) {
      if (i + 3 < n && isDigit(s[i + 1]) && isDigit(s[i + 2]) && isDigit(s[i + 3])) {
        int v = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
        if (v < 256) {
          out.push_back(static_cast<char>(v));
          i += 4;
          continue;
        }
      }
      out.push_back(s[i + 1]);
      i += 2;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace cb
