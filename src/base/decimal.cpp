/*
 * Parses in two passes: the first checks every character, so bad syntax is found before the second
 * can report a range fault.
 */
#include "base/decimal.h"

#include <limits>

namespace cb {

ParsedDecimal parseDecimal(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return {0, DecimalFault::syntax};
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return {0, DecimalFault::syntax};
  }
  // The magnitude is accumulated negatively: the int64 range is one wider on that side.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const ParsedDecimal overflow{negative ? kMin : kMax, DecimalFault::range};
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const int d = text[i] - '0';
    // Division truncates toward zero, which makes the bound exact: at v = -922337203685477580 a
    // digit 8 still fits and gives kMin, while 9 overflows.
    if (v < (kMin + d) / 10) return overflow;
    v = v * 10 - d;
  }
  if (negative) return {v};
  // 9223372036854775808 fits only with a minus sign; negating kMin would overflow.
  if (v == kMin) return overflow;
  return {-v};
}

}  // namespace cb
