/*
 * Multiplies the interval by 0.5 plus the draw, then grows it: with uniform 0.25, 3 s and then 4.5
 * s.
 */
#include "mdns/backoff.h"

namespace cb::mdns {

std::chrono::nanoseconds QueryBackoff::next(double uniform) {
  const double seconds = interval_ * (0.5 + uniform);
  interval_ *= kMultiplier;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace cb::mdns
