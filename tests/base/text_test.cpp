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

TEST(Quote, PrintableStaysTheRestIsEscaped) {
  struct Case {
    std::string in, quoted;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c ~", R"("a\"b\\c ~")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Letters, marks, numbers, punctuation and symbols beyond ASCII stand for themselves.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},                      // e and a combining acute accent
      {"\xd9\xa4\xc2\xbd", "\"\xd9\xa4\xc2\xbd\""},            // Arabic-Indic four, one half
      {"\xc2\xab\xe2\x82\xac\xef\xbf\xbd", "\"\xc2\xab\xe2\x82\xac\xef\xbf\xbd\""},  // guillemet, euro, U+FFFD
      {"\xf0\x9f\x98\x80\xf0\xa0\x80\x80", "\"\xf0\x9f\x98\x80\xf0\xa0\x80\x80\""},  // emoji, CJK ext. B
      // Bytes that begin no valid sequence, one escape each.
      {"\xc3", R"("\xc3")"},                      // truncated
      {"\xe2\x82" "A", R"("\xe2\x82A")"},          // truncated before another character
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xff\x80", R"("\xff\x80")"},
      // Characters that cannot be printed: controls, spaces but U+0020, format characters,
      // separators, private use, unassigned.
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"\xe2\x80\x8b\xe2\x80\xa8\xe2\x81\xa6\xe3\x80\x80\xef\xbb\xbf", R"("\u200b\u2028\u2066\u3000\ufeff")"},
      {"\xee\x80\x80\xcd\xb8\xef\xbf\xbf", R"("\ue000\u0378\uffff")"},
      {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf\xf0\x9f\xbf\xbf", R"("\U000e0001\U0010ffff\U0001ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteText(c.in), c.quoted) << c.quoted;
}

TEST(Quote, PrintableTableEdges) {
  // The first and last code points of a few ranges, and their neighbours.
  struct Case {
    uint32_t cp;
    bool printable;
  } cases[] = {
      {0x1F, false}, {0x20, true}, {0x7E, true}, {0x7F, false}, {0x9F, false}, {0xA0, false},
      {0xA1, true}, {0xAC, true}, {0xAD, false}, {0xAE, true}, {0x377, true}, {0x378, false},
      {0xFFFD, true}, {0xFFFE, false}, {0x10000, true}, {0x1F600, true}, {0x2A6DF, true},
      {0xE0001, false}, {0xE0100, true}, {0xE01EF, true}, {0xE01F0, false}, {0x10FFFF, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPrintable(c.cp), c.printable) << std::hex << c.cp;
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
