// The schedule of repeated queries while nothing has been found yet.
//
// Each wait is drawn uniformly within ±50 % of the current interval, which starts at 4 s and
// grows by 1.5 per draw; once it is at least 40 s (60 / 1.5) it becomes 60 s for good, so the
// intervals are 4, 6, 9, 13.5, 20.25, 30.375, 45.5625, 60, 60, ... The browser gives up after
// 15 minutes of querying.
#pragma once

#include <chrono>

namespace cb::mdns {

class QueryBackoff {
 public:
  static constexpr std::chrono::minutes kGiveUp{15};

  // The next wait for `uniform` in [0, 1): 0 gives half the interval, 1 one and a half times it.
  std::chrono::nanoseconds next(double uniform);

 private:
  friend struct QueryBackoffProbe;  // tests/support: reads the current interval

  static constexpr double kMultiplier = 1.5;
  static constexpr double kCeiling = 60.0;
  double interval_ = 4.0;  // the interval the next draw uses, in seconds
};

}  // namespace cb::mdns
