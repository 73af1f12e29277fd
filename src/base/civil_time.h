// Calendar dates to days, for the times of certificates (proleptic Gregorian, UTC, no time_t
// range limits).
#pragma once

#include <cstdint>

namespace cb {

// Days since 1970-01-01 of year `y`, month `m` (1 to 12), day `d`.
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace cb
