// Browser pieces for tests: every instance of one message at once, and the back-off's interval.
#pragma once

#include <string_view>
#include <vector>

#include "dns/message.h"
#include "mdns/assembly.h"
#include "mdns/backoff.h"

namespace cb::mdns {

// Every instance of one message, taken in order.
std::vector<AssembledInstance> assemble(const dns::Message& message, std::string_view service);

struct QueryBackoffProbe {
  // The interval the next draw uses, in seconds.
  static double interval(const QueryBackoff& b) { return b.interval_; }
};

}  // namespace cb::mdns
