/*
 * Decodes DER elements and the values inside them: integers, object identifiers, times and
 * character strings. parseHeader checks an element's tag and length against the bytes left,
 * readAny cuts the element off the front of the cursor, and the typed reads reach it through read.
 * Those that check contents after the cursor has moved keep a copy of the Reader and put it back
 * on failure. Failure texts go to the shared Context, which keeps the first. The free functions
 * work on content spans and move no cursor.
 */
#include "x509/der.h"

#include <algorithm>
#include <vector>

#include "base/civil_time.h"
#include "base/utf8.h"

namespace cb::x509::der {

namespace {
constexpr std::string_view kTruncated = "asn1: syntax error: data truncated";
constexpr std::string_view kTagMismatch = "asn1: structure error: tags don't match";

// A first octet that only repeats the sign bit of the second adds nothing: 00 7f is 127 and ff 80
// is -128, and both fit one octet. 00 80 must keep its zero, since 80 alone would read as -128.
bool redundantSignOctet(Span c) {
  return c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)));
}
}  // namespace

// Writes the out parameters only on success and leaves the cursor where it is. With report false
// nothing is recorded in the Context, so a peek that finds no element can't take the place of the
// first real error.
bool Reader::parseHeader(Tag* tag, size_t* headerLen, size_t* contentLen, bool report) const {
  auto bad = [&](std::string_view text) { return report ? fail(text) : false; };
  if (data_.empty()) return bad(kTruncated);
  size_t pos = 0;
  uint8_t id = data_[pos++];
  Tag t = id;
  if ((id & 0x1f) == 0x1f) {
    // High tag number: base 128, minimal, at least 31, at most four octets.
    uint32_t number = 0;
    for (int i = 0;; ++i) {
      if (pos >= data_.size()) return bad(kTruncated);
      uint8_t b = data_[pos++];
      if (i == 0 && b == 0x80) return bad("asn1: structure error: non-minimal tag");
      // A fifth octet is refused, so the number has at most 4 * 7 = 28 bits and stays below
      // kHighTagForm.
      if (i == 4) return bad("asn1: structure error: tag number too large");
      number = (number << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    if (number < 31) return bad("asn1: structure error: non-minimal tag");
    // Puts the top three identifier bits above the number: bf 1f becomes a0000000 | 10000000 | 1f
    // = b000001f.
    t = (static_cast<Tag>(id & 0xe0) << 24) | kHighTagForm | number;
  }
  if (pos >= data_.size()) return bad(kTruncated);
  uint8_t lb = data_[pos++];
  size_t len = 0;
  if (lb < 0x80) {
    len = lb;
  } else if (lb == 0x80) {
    return bad("asn1: syntax error: indefinite length found (not DER)");
  } else {
    size_t n = lb & 0x7f;
    if (n > 4) return bad("asn1: structure error: length too large");
    // Comparing with the bytes left, instead of adding to pos, keeps the check free of overflow.
    // pos can't exceed the size here, so the subtraction doesn't wrap.
    if (data_.size() - pos < n) return bad(kTruncated);
    if (data_[pos] == 0) return bad("asn1: structure error: superfluous leading zeros in length");
    for (size_t i = 0; i < n; ++i) len = (len << 8) | data_[pos++];
    if (len < 0x80) return bad("asn1: structure error: non-minimal length");
  }
  if (data_.size() - pos < len) return bad(kTruncated);
  *tag = t;
  *headerLen = pos;
  *contentLen = len;
  return true;
}

std::optional<Tag> Reader::peekTag() const {
  Tag t{};
  size_t h = 0, n = 0;
  if (!parseHeader(&t, &h, &n, false)) return std::nullopt;
  return t;
}

bool Reader::peekIs(Tag tag) const {
  auto t = peekTag();
  return t && *t == tag;
}

// The header check comes first, so a failure changes neither the cursor nor the outputs. contents
// must be another Reader than this one, because data_ is still needed after contents is assigned.
bool Reader::readAny(Tag* tag, Reader* contents, Span* element) {
  Tag t{};
  size_t h = 0, n = 0;
  if (!parseHeader(&t, &h, &n, true)) return false;
  *tag = t;
  *contents = Reader(data_.subspan(h, n), ctx_);
  if (element) *element = data_.subspan(0, h + n);
  data_ = data_.subspan(h + n);
  return true;
}

bool Reader::read(Tag tag, Reader* contents, Span* element) {
  Tag t{};
  size_t h = 0, n = 0;
  if (!parseHeader(&t, &h, &n, true)) return false;
  if (t != tag) return fail(kTagMismatch);
  return readAny(&t, contents, element);
}

bool Reader::readOptional(Tag tag, Reader* contents, bool* present, Span* element) {
  *present = false;
  // A header that can't be parsed counts as absent and gives true without an error; it comes to
  // light when the caller reads on or checks that the reader is empty.
  if (!peekIs(tag)) return true;
  if (!read(tag, contents, element)) return false;
  *present = true;
  return true;
}

bool Reader::readInteger(Span* content, Tag tag) {
  Reader save = *this;
  Reader r;
  if (!read(tag, &r)) return false;
  Span c = r.rest();
  if (c.empty()) {
    *this = save;
    return fail("asn1: syntax error: empty integer");
  }
  if (!lax() && redundantSignOctet(c)) {
    *this = save;
    return fail("asn1: structure error: integer not minimally-encoded");
  }
  *content = c;
  return true;
}

bool Reader::readInt64(int64_t* value, Tag tag) {
  Reader save = *this;
  Span c;
  if (!readInteger(&c, tag)) return false;
  while (redundantSignOctet(c)) c = c.subspan(1);
  // Redundant sign octets, possible in lax mode, are gone by now, so the size is the true width.
  // 2^63 takes nine octets, 00 80 and seven zeros, and is refused.
  if (c.size() > 8) {
    *this = save;
    return fail("asn1: structure error: integer too large");
  }
  // Starts from all ones for a negative value so that short contents are sign-extended: all ones
  // shifted by 8 and joined with fe gives -2. readInteger has refused empty contents, so c[0]
  // exists.
  uint64_t v = (c[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : c) v = (v << 8) | b;
  *value = static_cast<int64_t>(v);
  return true;
}

bool Reader::readBoolean(bool* value, Tag tag) {
  Reader save = *this;
  Reader r;
  if (!read(tag, &r)) return false;
  Span c = r.rest();
  if (c.size() != 1 || (c[0] != 0x00 && c[0] != 0xff)) {
    *this = save;
    return fail("asn1: syntax error: invalid boolean");
  }
  *value = c[0] == 0xff;
  return true;
}

bool Reader::readOid(Span* content) {
  Reader save = *this;
  Reader r;
  if (!read(kOid, &r)) return false;
  Span c = r.rest();
  auto bad = [&](std::string_view text) {
    *this = save;
    return fail(text);
  };
  if (c.empty() && !lax()) return bad("asn1: syntax error: zero length OBJECT IDENTIFIER");
  uint64_t arc = 0;
  bool arcStart = true;
  for (uint8_t b : c) {
    if (arcStart && b == 0x80) return bad("asn1: structure error: base 128 integer not minimally encoded");
    if (arc > (~uint64_t{0} >> 7)) return bad("asn1: structure error: base 128 integer too large");
    arc = (arc << 7) | (b & 0x7f);
    arcStart = !(b & 0x80);
    if (arcStart) arc = 0;
  }
  if (!arcStart) return bad(kTruncated);
  *content = c;
  return true;
}

bool Reader::readBitString(Span* bits, int* unusedBits, Tag tag) {
  Reader save = *this;
  Reader r;
  if (!read(tag, &r)) return false;
  Span c = r.rest();
  if (c.empty()) {
    *this = save;
    return fail("asn1: syntax error: zero length BIT STRING");
  }
  // The first octet counts the unused low bits of the last one. In 05 a0 the mask is 1f and a0 &
  // 1f is 0, so it passes; 05 a1 fails.
  int unused = c[0];
  if (unused > 7 || (c.size() == 1 && unused > 0) ||
      (unused > 0 && (c.back() & ((1u << unused) - 1)) != 0)) {
    *this = save;
    return fail("asn1: syntax error: invalid padding bits in BIT STRING");
  }
  *bits = c.subspan(1);
  *unusedBits = unused;
  return true;
}

bool Reader::readOctetString(Span* content, Tag tag) {
  Reader r;
  if (!read(tag, &r)) return false;
  *content = r.rest();
  return true;
}

bool Reader::readNull() {
  Reader save = *this;
  Reader r;
  if (!read(kNull, &r)) return false;
  if (!r.empty()) {
    *this = save;
    return fail("asn1: syntax error: invalid NULL");
  }
  return true;
}

bool isNegative(Span integer) { return !integer.empty() && (integer[0] & 0x80); }

bool isZero(Span integer) {
  return std::all_of(integer.begin(), integer.end(), [](uint8_t b) { return b == 0; });
}

Span magnitude(Span integer) {
  while (!integer.empty() && integer[0] == 0) integer = integer.subspan(1);
  return integer;
}

int bitLength(Span mag) {
  // Leading zeros must go first, as __builtin_clz is undefined for 0. 01 00 gives 8 + 1 = 9 bits.
  mag = magnitude(mag);
  if (mag.empty()) return 0;
  int top = 32 - __builtin_clz(static_cast<unsigned>(mag[0]));
  return static_cast<int>((mag.size() - 1) * 8) + top;
}

std::string toDecimal(Span integer) {
  if (integer.empty()) return "0";
  const bool neg = isNegative(integer);
  std::vector<uint8_t> mag(integer.begin(), integer.end());
  if (neg) {  // two's complement negation
    for (auto& b : mag) b = static_cast<uint8_t>(~b);
    // Adds 1, carrying on only while an octet wraps to 0: ff 7f inverts to 00 80 and becomes 00
    // 81, so the text is -129.
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  // Big-endian 32-bit limbs, divided by 10^9 per pass: nine digits at a time.
  size_t start = 0;
  while (start < mag.size() && mag[start] == 0) ++start;
  const size_t n = mag.size() - start;
  std::vector<uint32_t> limbs((n + 3) / 4, 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t fromEnd = n - 1 - i;
    limbs[limbs.size() - 1 - fromEnd / 4] |= uint32_t{mag[start + i]} << (8 * (fromEnd % 4));
  }
  std::string digits;  // least significant first
  size_t top = 0;
  while (top < limbs.size()) {
    uint64_t rem = 0;
    for (size_t i = top; i < limbs.size(); ++i) {
      // rem is below 10^9, so the quotient stays below 2^32 and fits the limb it replaces.
      const uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    while (top < limbs.size() && limbs[top] == 0) ++top;
    // A pass writes nine digits while higher limbs remain, zeros included; the final pass stops
    // after the last nonzero remainder. For 10^9 the first pass writes nine zeros and the second a
    // single 1.
    for (int k = 0; k < 9 && (rem != 0 || top < limbs.size()); ++k) {
      digits.push_back(static_cast<char>('0' + rem % 10));
      rem /= 10;
    }
  }
  if (digits.empty()) digits = "0";
  if (neg) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string oidToString(Span oid) {
  std::string out;
  uint64_t arc = 0;
  bool first = true;
  for (uint8_t b : oid) {
    arc = (arc << 7) | (b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      // The first encoded value holds two arcs as 40 * x + y, with y below 40 when x is 0 or 1: 55
      // hex is 85, which gives 2.5.
      uint64_t x = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out += std::to_string(x) + "." + std::to_string(arc - 40 * x);
      first = false;
    } else {
      out += "." + std::to_string(arc);
    }
    arc = 0;
  }
  return out;
}

namespace {
bool digits(Span s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int daysInMonth(int y, int m) {
  static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : dim[m - 1];
}
}  // namespace

bool parseTime(Tag tag, Span s, int64_t* out, Context* ctx) {
  const bool utc = tag == kUtcTime;
  const std::string_view err =
      utc ? "asn1: syntax error: invalid UTCTime" : "asn1: syntax error: invalid GeneralizedTime";
  auto bad = [&] { return ctx ? ctx->fail(err) : false; };
  if (tag != kUtcTime && tag != kGeneralizedTime) return bad();
  int year, mon, day, hour, min, sec = 0;
  size_t pos = 0;
  if (utc) {
    if (!digits(s, 0, 2, &year)) return bad();
    year += year < 50 ? 2000 : 1900;
    pos = 2;
  } else {
    if (!digits(s, 0, 4, &year)) return bad();
    pos = 4;
  }
  if (!digits(s, pos, 2, &mon) || !digits(s, pos + 2, 2, &day) || !digits(s, pos + 4, 2, &hour) ||
      !digits(s, pos + 6, 2, &min))
    return bad();
  pos += 8;
  // Seconds are optional in UTCTime only, as found in old certificates.
  if (!utc || (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')) {
    if (!digits(s, pos, 2, &sec)) return bad();
    pos += 2;
  }
  // The month test must come before daysInMonth, which indexes its table with m - 1. A leap
  // second, written as 60, is refused.
  if (mon < 1 || mon > 12 || day < 1 || day > daysInMonth(year, mon) || hour > 23 || min > 59 ||
      sec > 59)
    return bad();
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || !digits(s, pos + 3, 2, &om) || oh > 23 || om > 59)
      return bad();
    // Local time with a positive offset is ahead of UTC, so the offset is subtracted below: 12:00
    // with +0100 is 11:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 5;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  *out = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + min * 60 + sec - offset;
  return true;
}

bool isPrintableChar(uint8_t c) {
  // '*' and '&' are outside the set but common in deployed certificates; accept them strictly.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(" '()+,-./:=?*&").find(static_cast<char>(c)) != std::string_view::npos;
}

// Builds the result in out and hands it over at the end, so a failure leaves *text as it was. A
// null text checks the value without returning it, and a null ctx means strict checks without a
// recorded reason.
bool decodeString(Tag tag, Span c, std::string* text, Context* ctx) {
  auto bad = [&](std::string_view e) { return ctx ? ctx->fail(e) : false; };
  const bool lax = ctx && ctx->mode == Mode::lax;
  std::string out;
  switch (tag) {
    case kPrintableString:
      if (!lax && !std::all_of(c.begin(), c.end(), isPrintableChar))
        return bad("asn1: syntax error: PrintableString contains invalid character");
      out.assign(c.begin(), c.end());
      break;
    case kIa5String:
      if (!std::all_of(c.begin(), c.end(), [](uint8_t b) { return b < 0x80; }))
        return bad("asn1: syntax error: IA5String contains invalid character");
      out.assign(c.begin(), c.end());
      break;
    case kNumericString:
      if (!std::all_of(c.begin(), c.end(), [](uint8_t b) { return (b >= '0' && b <= '9') || b == ' '; }))
        return bad("asn1: syntax error: NumericString contains invalid character");
      out.assign(c.begin(), c.end());
      break;
    case kUtf8String:
      if (!validUtf8({reinterpret_cast<const char*>(c.data()), c.size()}))
        return bad("asn1: syntax error: invalid UTF-8 string");
      out.assign(c.begin(), c.end());
      break;
    case kT61String:
    case kVisibleString:
      out.assign(c.begin(), c.end());
      break;
    case kBmpString: {
      if (c.size() % 2) return bad("asn1: syntax error: invalid BMPString");
      size_t n = c.size();
      if (n >= 2 && c[n - 1] == 0 && c[n - 2] == 0) n -= 2;  // optional terminator
      for (size_t i = 0; i < n; i += 2) {
        uint32_t u = (c[i] << 8) | c[i + 1];
        // A high surrogate followed by a low one forms a single code point: d83d de00 gives 10000
        // + (3d << 10) + 200 = 1f600. An unpaired one goes to appendUtf8 as it stands.
        if (u >= 0xd800 && u < 0xdc00 && i + 3 < n) {
          uint32_t lo = (c[i + 2] << 8) | c[i + 3];
          if (lo >= 0xdc00 && lo < 0xe000) {
            appendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00));
            i += 2;
            continue;
          }
        }
        appendUtf8(out, u);
      }
      break;
    }
    case kUniversalString:
      if (c.size() % 4) return bad("asn1: syntax error: invalid UniversalString");
      for (size_t i = 0; i < c.size(); i += 4)
        appendUtf8(out, (uint32_t{c[i]} << 24) | (c[i + 1] << 16) | (c[i + 2] << 8) | c[i + 3]);
      break;
    // Other tags succeed without setting *text, so a true result doesn't prove that there is text.
    default:
      return true;
  }
  if (text) *text = std::move(out);
  return true;
}

}  // namespace cb::x509::der
