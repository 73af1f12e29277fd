// The waits between repeated queries while nothing has been found yet.
//
// Each wait is drawn uniformly within ±50 % of the current interval, which starts at 4 s and
// grows by 1.5 per draw: 4, 6, 9, ... A browse lasts three seconds, so it sends at most one
// query after a wait; the interval's ceiling (60 s) and the give-up after 15 minutes of
// querying lie far beyond it and are not modelled.
#pragma once

#include <chrono>

namespace cb::mdns {

class QueryBackoff {
 public:
  // The next wait for `uniform` in [0, 1): 0 gives half the interval, 1 one and a half times it.
  std::chrono::nanoseconds next(double uniform);

 private:
  friend struct QueryBackoffProbe;  // tests/support: reads the current interval

  static constexpr double kMultiplier = 1.5;
  double interval_ = 4.0;  // the interval the next draw uses, in seconds
};

}  // namespace cb::mdns
