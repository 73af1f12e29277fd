#include "discovery/records.h"

#include <cstdint>

#include "base/decimal.h"
#include "base/utf8.h"

namespace cb {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The "ca" value: a decimal integer, anything else read as 0. An out-of-range value sticks to the
// nearest int64 limit, which keeps its parity test meaningful (max is odd, min even).
int64_t parseCA(std::string_view s) { return parseDecimal(s).value; }

std::string dottedDecimal(const std::array<uint8_t, 4>& a) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(a[i]);
  }
  return out;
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
  if (label.empty() || !validUtf8(label) || s.port <= 0) return {Device{}, false};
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
