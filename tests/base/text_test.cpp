// The text helpers every module shares: quoting, decimal integers, UTF-8 and hexadecimal.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/decimal.h"
#include "base/hex.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace cb {
namespace {

TEST(Quote, AsciiAndUnicodeForms) {
  // The two forms agree on ASCII except for the four control bytes the Unicode one names, and
  // part ways on bytes above 0x7F.
  struct Case {
    std::string in, text, unicode;
  } cases[] = {
      {"", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\t\n\r", R"("\t\n\r")", R"("\t\n\r")"},
      {"\a\b\f\v", R"("\x07\x08\x0c\x0b")", R"("\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", R"("caf\xc3\xa9")", "\"caf\xc3\xa9\""},
      {"\xc3", R"("\xc3")", R"("\xc3")"},                      // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85\xe2\x80\xa8\xef\xbb\xbf", R"("\xc2\x85\xe2\x80\xa8\xef\xbb\xbf")",
       R"("\u0085\u2028\ufeff")"},  // hidden characters
      {"\xf0\x9f\x98\x80", R"("\xf0\x9f\x98\x80")", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteText(c.in), c.text) << c.text;
    EXPECT_EQ(quoteUnicodeText(c.in), c.unicode) << c.text;
  }
}

TEST(Decimal, SignDigitsAndRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    int64_t value;
    DecimalFault fault;
  } cases[] = {
      {"0", 0, DecimalFault::none},
      {"+0443", 443, DecimalFault::none},
      {"-1", -1, DecimalFault::none},
      {"9223372036854775807", kMax, DecimalFault::none},
      {"-9223372036854775808", kMin, DecimalFault::none},
      {"9223372036854775808", kMax, DecimalFault::range},
      {"-9223372036854775809", kMin, DecimalFault::range},
      {"00000000000000000000000000001", 1, DecimalFault::none},
      {"99999999999999999999", kMax, DecimalFault::range},
      {"-99999999999999999999", kMin, DecimalFault::range},
      {"", 0, DecimalFault::syntax},
      {"+", 0, DecimalFault::syntax},
      {"+-1", 0, DecimalFault::syntax},
      {" 1", 0, DecimalFault::syntax},
      {"1 ", 0, DecimalFault::syntax},
      {"0x1", 0, DecimalFault::syntax},
      {"99999999999999999999x", 0, DecimalFault::syntax},  // syntax wins over range
  };
  for (const Case& c : cases) {
    ParsedDecimal d = parseDecimal(c.in);
    EXPECT_EQ(d.value, c.value) << c.in;
    EXPECT_EQ(d.fault, c.fault) << c.in;
  }
}

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"K\xc3\xbc" "che", true},
      {"\xe2\x82\xac\xf4\x8f\xbf\xbf", true},  // U+20AC, U+10FFFF
      {"\x80", false},
      {"\xc1\xbf", false},          // overlong two-byte
      {"\xe0\x9f\xbf", false},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
      {"\xed\xbf\xbf", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},          // truncated at the end
      {"a\xe2\x82" "b", false},     // broken in the middle
  };
  for (const Case& c : cases) EXPECT_EQ(validUtf8(c.in), c.valid) << quoteText(c.in);

  std::string out;
  for (uint32_t cp : {0x41u, 0x7FFu, 0xFFFFu, 0x10000u, 0x10FFFFu, 0xD800u, 0x110000u}) {
    appendUtf8(out, cp);
  }
  EXPECT_EQ(out, "A\xdf\xbf\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf" + std::string(kReplacement) +
                     kReplacement);
}

TEST(Hex, BytesAndDigits) {
  std::string out;
  appendHex(out, std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff});
  EXPECT_EQ(out, "000fa0ff");
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('9'), 9);
  EXPECT_EQ(hexValue('a'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  for (unsigned char c : {'g', 'G', '/', ':', '@', '`', '\0', '\xff'}) EXPECT_EQ(hexValue(c), -1) << c;
}

}  // namespace
}  // namespace cb
