// The relay mode: connect to one Cast receiver, authenticate it, and relay JSON both ways
// between standard input and output and the Cast channel until standard input ends.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace cb {

// Returns success when standard input has ended; the connection is closed on every way out.
Status connect(std::string_view address, int64_t port);

}  // namespace cb
