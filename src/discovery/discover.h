// The discovery modes: browse multicast DNS for one service type for three seconds and write
// the receivers found as one JSON array line on standard output.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "discovery/records.h"

namespace cb {

Result<std::vector<Device>> browse(std::string_view serviceType, RecordFunction fn);
Status discover(std::string_view serviceType, RecordFunction fn);

}  // namespace cb
