/*
 * Converts IP addresses between text and bytes. parseIpAddress chooses a parser by family, or by
 * the presence of a colon when none is given, and the parser must accept the whole text. An IPv4
 * address occupies the first four bytes of the array, where formatIpAddress reads it back.
 * formatHost builds on that formatter, adding the zone of an IPv6 address and showing a mapped one
 * as plain IPv4.
 */
#include "platform/address.h"

#include <algorithm>

namespace cb::platform {
namespace {

const Error& invalidAddress() {
  static const Error e("invalid IP address");
  return e;
}

// Four dotted decimal fields into out[0..3]; false on anything else.
bool parseDotted(std::string_view text, uint8_t* out) {
  size_t field = 0;
  size_t digits = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // A value of 0 after a digit means the field began with 0: "0" alone passes, "01" and "00"
      // do not.
      if (digits > 0 && value == 0) return false;  // a leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after every digit, so value never exceeds 2559 and cannot overflow, however long
      // the text is.
      if (value > 255) return false;
      ++digits;
    } else if (c == '.' && digits > 0 && field < 3) {
      out[field++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // field counts the full stops: "1.2.3" ends with 2 of them and "1.2.3." with no digits after the
  // last, so both fail.
  if (field != 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 section 2.2 text into 16 bytes.
bool parseColonHex(std::string_view text, uint8_t* out) {
  // Filled locally so that `out` stays untouched when the text is refused.
  uint8_t bytes[16] = {};
  size_t pos = 0;      // next byte of `bytes` to fill
  size_t gap = SIZE_MAX;  // where "::" stands, as a byte position
  size_t i = 0;
  const size_t n = text.size();
  if (n >= 1 && text[0] == ':') {
    if (n < 2 || text[1] != ':') return false;
    i = 1;  // the second colon is read as a separator below
  }
  bool sawGroup = false;  // a group has begun since the last colon
  unsigned value = 0;
  size_t digits = 0;
  size_t groupStart = i;
  for (; i < n; ++i) {
    const char c = text[i];
    if (int h = hexValue(c); h >= 0) {
      // Four hex digits at most keep the group within 16 bits.
      if (++digits > 4) return false;
      value = value << 4 | static_cast<unsigned>(h);
      sawGroup = true;
      continue;
    }
    if (c == ':') {
      // A colon with no group before it is the second one of "::". In "1::2" the first colon
      // stores the group 1 and the second sets gap to 2.
      if (!sawGroup) {
        if (gap != SIZE_MAX) return false;  // a second "::", or ":::"
        gap = pos;
        groupStart = i + 1;
        continue;
      }
      // Refuses "1:" but not "1::", whose last colon is handled by the branch above.
      if (i + 1 == n) return false;  // a trailing single colon
      if (pos + 2 > 16) return false;
      bytes[pos++] = static_cast<uint8_t>(value >> 8);
      bytes[pos++] = static_cast<uint8_t>(value);
      sawGroup = false;
      value = 0;
      digits = 0;
      groupStart = i + 1;
      continue;
    }
    if (c == '.' && pos + 4 <= 16) {
      // The IPv4 tail: from the start of this group to the end of the text.
      if (!parseDotted(text.substr(groupStart), bytes + pos)) return false;
      pos += 4;
      // Keeps the hex value left from those digits from being stored as one more group after the
      // loop.
      sawGroup = false;
      break;
    }
    return false;
  }
  // The last group has no colon after it, so it is stored here.
  if (sawGroup) {
    if (pos + 2 > 16) return false;
    bytes[pos++] = static_cast<uint8_t>(value >> 8);
    bytes[pos++] = static_cast<uint8_t>(value);
  }
  if (gap != SIZE_MAX) {
    if (pos == 16) return false;  // "::" must stand for at least one group
    const size_t moved = pos - gap;
    // Moves the bytes behind the gap to the end. For "1::2", gap is 2 and pos is 4: bytes 2 and 3
    // go to 14 and 15, then bytes 2 to 13 become zero. Source and target can overlap, hence the
    // copy from the back.
    std::copy_backward(bytes + gap, bytes + pos, bytes + 16);
    std::fill(bytes + gap, bytes + 16 - moved, uint8_t{0});
    pos = 16;
  }
  // Without "::" the text must fill all sixteen bytes, so fewer than eight groups fail here.
  if (pos != 16) return false;
  std::copy(bytes, bytes + 16, out);
  return true;
}

void appendDotted(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
}

void appendHex(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    // Skips leading zeros but never the last digit: 0x00a0 gives "a0" and 0 gives "0".
    if (d == 0 && !started && shift > 0) continue;
    out += kDigits[d];
    started = true;
  }
}

}  // namespace

IpAddress IpAddress::v4(const std::array<uint8_t, 4>& b) {
  IpAddress a;
  a.family = IpFamily::v4;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& b, uint32_t zone) {
  IpAddress a;
  a.family = IpFamily::v6;
  a.bytes = b;
  a.zone = zone;
  return a;
}

bool IpAddress::isV4Mapped() const {
  if (family != IpFamily::v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

Result<IpAddress> parseIpAddress(std::string_view text) {
  return parseIpAddress(text, text.find(':') == std::string_view::npos ? IpFamily::v4 : IpFamily::v6);
}

// A zone suffix is not accepted: "%" is refused by both parsers, so text from formatHost with a
// zone does not parse back.
Result<IpAddress> parseIpAddress(std::string_view text, IpFamily family) {
  IpAddress a;
  a.family = family;
  const bool parsed = family == IpFamily::v4 ? parseDotted(text, a.bytes.data())
                                             : parseColonHex(text, a.bytes.data());
  if (!parsed) return invalidAddress();
  return a;
}

std::string formatIpAddress(const IpAddress& a) {
  std::string out;
  if (a.family == IpFamily::v4) {
    appendDotted(out, a.bytes.data());
    return out;
  }
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  // The first longest run of two or more zero groups.
  int bestBase = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 1:0:0:2:0:0:3:4 becomes
    // "1::2:0:0:3:4".
    if (j - i > bestLen) {
      bestBase = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0". With bestBase at -1, bestBase + bestLen is at most 0,
  // so the separator test below still puts a colon before every later group.
  if (bestLen < 2) bestBase = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == bestBase) {
      out += "::";
      // The loop's own ++i then steps past the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // The group right after the run gets no colon, since "::" already separates it.
    if (i > 0 && i != bestBase + bestLen) out += ':';
    // A mapped (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d) address keeps its dotted tail.
    if (i == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xffff))) {
      // The last four bytes are groups 6 and 7, so nothing remains to be written. "::1" does not
      // come here: its zero run has seven groups.
      appendDotted(out, a.bytes.data() + 12);
      break;
    }
    appendHex(out, words[i]);
  }
  return out;
}

std::string formatHost(const IpAddress& a) {
  // Tested first, so a mapped address is written without its prefix and without a zone.
  if (a.isV4Mapped()) {
    std::string out;
    appendDotted(out, a.bytes.data() + 12);
    return out;
  }
  std::string out = formatIpAddress(a);
  if (a.family == IpFamily::v6 && a.zone != 0) {
    out += '%';
    out += interfaceName(a.zone);
  }
  return out;
}

}  // namespace cb::platform
