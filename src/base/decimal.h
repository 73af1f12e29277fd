// Decimal integers as the command line and the TXT strings write them: an optional "+" or "-"
// and one or more ASCII digits, nothing else (no spaces; leading zeros allowed).
#pragma once

#include <cstdint>
#include <string_view>

namespace cb {

enum class DecimalFault { none, syntax, range };

struct ParsedDecimal {
  int64_t value = 0;  // 0 on a syntax fault; the nearest int64 limit when out of range
  DecimalFault fault = DecimalFault::none;
};

// A syntax fault anywhere wins over the range: "99999999999999999999x" is bad syntax.
ParsedDecimal parseDecimal(std::string_view text);

}  // namespace cb
