// The DER reader's strict and lax rules, times, PEM, and the text helpers.
#include <gtest/gtest.h>

#include "base/quote.h"
#include "testpki.h"
#include "x509/der.h"
#include "x509/internal.h"

namespace {

using namespace cb::x509;
using testpki::Bytes;

enum class Kind { integer, oid, boolean, bits, octets };

// Reads one element of `kind`; returns "" on success, else the failure text.
std::string readOne(Kind kind, const Bytes& in, der::Mode mode) {
  der::Context ctx{mode, {}};
  der::Reader r(in, &ctx);
  der::Span s;
  bool b;
  int unused;
  bool ok = false;
  switch (kind) {
    case Kind::integer: ok = r.readInteger(&s); break;
    case Kind::oid: ok = r.readOid(&s); break;
    case Kind::boolean: ok = r.readBoolean(&b); break;
    case Kind::bits: ok = r.readBitString(&s, &unused); break;
    case Kind::octets: ok = r.readOctetString(&s); break;
  }
  if (ok && !r.empty()) return "left over";
  if (!ok && r.rest().size() != in.size()) return "consumed on failure";
  return ok ? "" : ctx.error;
}

TEST(Der, StrictAndLaxRules) {
  const std::string truncated = "asn1: syntax error: data truncated";
  struct {
    const char* what;
    Kind kind;
    Bytes in;
    std::string strict, lax;  // "" means accepted
  } cases[] = {
      {"minimal integer", Kind::integer, {0x02, 0x01, 0x05}, "", ""},
      {"integer needing its zero octet", Kind::integer, {0x02, 0x02, 0x00, 0x80}, "", ""},
      {"leading zero", Kind::integer, {0x02, 0x02, 0x00, 0x05}, "asn1: structure error: integer not minimally-encoded", ""},
      {"leading ones", Kind::integer, {0x02, 0x02, 0xff, 0x80}, "asn1: structure error: integer not minimally-encoded", ""},
      {"empty integer", Kind::integer, {0x02, 0x00}, "asn1: syntax error: empty integer", "asn1: syntax error: empty integer"},
      {"wrong tag", Kind::integer, {0x04, 0x01, 0x05}, "asn1: structure error: tags don't match",
       "asn1: structure error: tags don't match"},
      {"empty OID", Kind::oid, {0x06, 0x00}, "asn1: syntax error: zero length OBJECT IDENTIFIER", ""},
      {"OID arc with a leading 0x80", Kind::oid, {0x06, 0x02, 0x80, 0x01},
       "asn1: structure error: base 128 integer not minimally encoded",
       "asn1: structure error: base 128 integer not minimally encoded"},
      {"OID ending inside an arc", Kind::oid, {0x06, 0x02, 0x2a, 0x86}, truncated, truncated},
      {"OID arc over 64 bits", Kind::oid, {0x06, 0x0b, 0x2a, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "asn1: structure error: base 128 integer too large", "asn1: structure error: base 128 integer too large"},
      {"BOOLEAN true", Kind::boolean, {0x01, 0x01, 0xff}, "", ""},
      {"BOOLEAN not 0 or 0xff", Kind::boolean, {0x01, 0x01, 0x01}, "asn1: syntax error: invalid boolean",
       "asn1: syntax error: invalid boolean"},
      {"BIT STRING with clear padding", Kind::bits, {0x03, 0x02, 0x01, 0x02}, "", ""},
      {"BIT STRING with a set padding bit", Kind::bits, {0x03, 0x02, 0x01, 0x01},
       "asn1: syntax error: invalid padding bits in BIT STRING", "asn1: syntax error: invalid padding bits in BIT STRING"},
      {"BIT STRING without its count", Kind::bits, {0x03, 0x00}, "asn1: syntax error: zero length BIT STRING",
       "asn1: syntax error: zero length BIT STRING"},
      {"long-form length of a short value", Kind::octets, {0x04, 0x81, 0x01, 0x00}, "asn1: structure error: non-minimal length",
       "asn1: structure error: non-minimal length"},
      {"length with a leading zero", Kind::octets, {0x04, 0x82, 0x00, 0x81}, "asn1: structure error: superfluous leading zeros in length",
       "asn1: structure error: superfluous leading zeros in length"},
      {"five length octets", Kind::octets, {0x04, 0x85, 1, 0, 0, 0, 0}, "asn1: structure error: length too large",
       "asn1: structure error: length too large"},
      {"indefinite length", Kind::octets, {0x04, 0x80, 0x00, 0x00}, "asn1: syntax error: indefinite length found (not DER)",
       "asn1: syntax error: indefinite length found (not DER)"},
      {"length past the end", Kind::octets, {0x04, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x00}, truncated, truncated},
      {"no input", Kind::octets, {}, truncated, truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readOne(c.kind, c.in, der::Mode::strict), c.strict);
    EXPECT_EQ(readOne(c.kind, c.in, der::Mode::lax), c.lax);
  }
}

TEST(Der, HighTagNumbers) {
  der::Context ctx;
  Bytes ok{0x9f, 0x81, 0x00, 0x00};  // [128] primitive, empty
  der::Reader r(ok, &ctx);
  EXPECT_EQ(r.peekTag(), (der::Tag{0x80u << 24 | der::kHighTagForm | 128}));
  // The high form of a universal number never reads as the low-form tag of the same value.
  for (const auto& [in, lowTag] : {std::pair{Bytes{0x1f, 0x30, 0x00}, der::kSequence},
                                   {Bytes{0x1f, 0x81, 0x23, 0x00}, der::contextConstructed(3)}}) {
    der::Context c;
    der::Reader high(in, &c), inner;
    EXPECT_FALSE(high.peekIs(lowTag));
    EXPECT_FALSE(high.read(lowTag, &inner));
    EXPECT_EQ(c.error, "asn1: structure error: tags don't match");
  }
  Bytes small{0x9f, 0x1e, 0x00};  // 30 must use the short form
  der::Reader s(small, &ctx);
  der::Tag t;
  der::Reader contents;
  EXPECT_FALSE(s.readAny(&t, &contents));
  EXPECT_EQ(ctx.error, "asn1: structure error: non-minimal tag");
}

TEST(Der, Strings) {
  struct {
    der::Tag tag;
    Bytes in;
    der::Mode mode;
    bool ok;
    std::string text;
  } cases[] = {
      {der::kPrintableString, testpki::bytesOf("A b*&"), der::Mode::strict, true, "A b*&"},
      {der::kPrintableString, testpki::bytesOf("a_b"), der::Mode::strict, false, ""},
      {der::kPrintableString, testpki::bytesOf("a_b"), der::Mode::lax, true, "a_b"},
      {der::kIa5String, {0x61, 0x80}, der::Mode::lax, false, ""},
      {der::kUtf8String, {0xc3, 0xa9}, der::Mode::strict, true, "\xc3\xa9"},
      {der::kUtf8String, {0xc0, 0x80}, der::Mode::strict, false, ""},  // overlong
      {der::kUtf8String, {0xed, 0xa0, 0x80}, der::Mode::strict, false, ""},  // surrogate
      {der::kBmpString, {0x00, 0x41, 0xd8, 0x3d, 0xde, 0x00, 0x00, 0x00}, der::Mode::strict, true, "A\xf0\x9f\x98\x80"},
      {der::kBmpString, {0x00}, der::Mode::strict, false, ""},
      {der::kNumericString, testpki::bytesOf("12 3"), der::Mode::strict, true, "12 3"},
      {der::kNumericString, testpki::bytesOf("1a"), der::Mode::strict, false, ""},
  };
  for (const auto& c : cases) {
    der::Context ctx{c.mode, {}};
    std::string text;
    EXPECT_EQ(der::decodeString(c.tag, c.in, &text, &ctx), c.ok) << c.tag << " " << text;
    if (c.ok) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(Der, OidAndIntegerText) {
  EXPECT_EQ(der::oidToString(Bytes{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d}), "1.2.840.113549");
  EXPECT_EQ(der::oidToString(Bytes{0x88, 0x37, 0x03}), "2.999.3");
  EXPECT_EQ(der::oidToString(Bytes{0x00}), "0.0");
  EXPECT_EQ(der::toDecimal(Bytes{0x00}), "0");
  EXPECT_EQ(der::toDecimal(Bytes{0xff}), "-1");
  EXPECT_EQ(der::toDecimal(Bytes{0x80, 0x00}), "-32768");
  EXPECT_EQ(der::toDecimal(Bytes{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "4722366482869645213695");
  // Across 32-bit limbs and nine-digit groups, inner zero groups kept.
  EXPECT_EQ(der::toDecimal(Bytes{0x0d, 0xe0, 0xb6, 0xb3, 0xa7, 0x64, 0x00, 0x00}), "1000000000000000000");
  Bytes twoTo128(17, 0x00);
  twoTo128[0] = 0x01;
  EXPECT_EQ(der::toDecimal(twoTo128), "340282366920938463463374607431768211456");
  Bytes minus2To127(16, 0x00);
  minus2To127[0] = 0x80;
  EXPECT_EQ(der::toDecimal(minus2To127), "-170141183460469231731687303715884105728");
  EXPECT_EQ(der::bitLength(Bytes{0x00, 0x01, 0x00}), 9);
}

TEST(Der, Times) {
  const int64_t base = testpki::unixTime(2015, 1, 1, 12);
  struct {
    der::Tag tag;
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {der::kUtcTime, "150101120000Z", base},
      {der::kUtcTime, "1501011200Z", base},
      {der::kUtcTime, "150101130000+0100", base},
      {der::kUtcTime, "150101110000-0100", base},
      {der::kUtcTime, "491231235959Z", testpki::unixTime(2049, 12, 31, 23, 59, 59)},
      {der::kUtcTime, "500101000000Z", testpki::unixTime(1950, 1, 1)},
      {der::kGeneralizedTime, "20500101000000Z", testpki::unixTime(2050, 1, 1)},
      {der::kGeneralizedTime, "20000229000000Z", testpki::unixTime(2000, 2, 29)},
      {der::kGeneralizedTime, "19000229000000Z", std::nullopt},
      {der::kUtcTime, "150230000000Z", std::nullopt},
      {der::kUtcTime, "150101120060Z", std::nullopt},
      {der::kUtcTime, "150101240000Z", std::nullopt},
      {der::kUtcTime, "150101120000", std::nullopt},
      {der::kUtcTime, "150101120000.5Z", std::nullopt},
      {der::kUtcTime, "150101120000Z ", std::nullopt},
      {der::kGeneralizedTime, "201501011200Z", std::nullopt},
      {der::kUtcTime, "15010112000+Z", std::nullopt},
      {der::kOctetString, "150101120000Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    der::Context ctx;
    Bytes in = testpki::bytesOf(c.text);
    EXPECT_EQ(der::parseTime(c.tag, in, &v, &ctx), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(v, *c.value);
    }
  }
}

TEST(Pem, BlocksAreFoundInOrderAndBrokenOnesSkipped) {
  const std::string text =
      "leading text\n"
      "-----BEGIN CERTIFICATE-----\r\n"
      "AQID\r\n"
      "-----END CERTIFICATE-----\r\n"
      "-----BEGIN BROKEN-----\n"
      "A!!!\n"
      "-----END BROKEN-----\n"
      "-----BEGIN MISMATCH-----\n"
      "AQID\n"
      "-----END OTHER-----\n"
      "x -----BEGIN NOT AT LINE START-----\n"
      "-----BEGIN PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "\n"
      "BAUG\n"
      "-----END PRIVATE KEY-----\n"
      "-----BEGIN EMPTY-----\n"
      "-----END EMPTY-----\n"
      "-----BEGIN PADDED-----\n"
      "AQ==\n"
      "-----END PADDED-----\n"
      "-----BEGIN UNTERMINATED-----\n"
      "AQID\n";
  auto blocks = decodePem(text);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].label, "CERTIFICATE");
  EXPECT_FALSE(blocks[0].hasHeaders);
  EXPECT_EQ(blocks[0].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(blocks[1].label, "PRIVATE KEY");
  EXPECT_TRUE(blocks[1].hasHeaders);
  EXPECT_EQ(blocks[1].bytes, (Bytes{4, 5, 6}));
  EXPECT_EQ(blocks[2].label, "EMPTY");
  EXPECT_TRUE(blocks[2].bytes.empty());
  EXPECT_EQ(blocks[3].bytes, (Bytes{1}));
  EXPECT_TRUE(decodePem("").empty());
  EXPECT_TRUE(decodePem("-----BEGIN X-----").empty());
}

TEST(Text, QuoteAndRfc3339) {
  EXPECT_EQ(cb::quoteText("plain"), "\"plain\"");
  EXPECT_EQ(cb::quoteText("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(cb::quoteText("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\"");
  EXPECT_EQ(cb::quoteText("\xe2\x80\x8b"), "\"\\u200b\"");
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(rfc3339(1741538679), "2025-03-09T16:44:39Z");
  EXPECT_EQ(rfc3339(253402300799), "9999-12-31T23:59:59Z");
}

}  // namespace
