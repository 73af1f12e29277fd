// The address and port test that the relay mode applies before it touches the network, and the
// socket address it then dials.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "platform/address.h"

namespace cb {

// The endpoint of an IPv4 address in dotted-decimal form (four fields 0 to 255, no
// leading zeros) or an IPv6 address in an RFC 4291 text form (an IPv4 tail allowed), without a
// zone, with a port from 1 to 65535. Anything else fails with "invalid Cast address".
Result<platform::Endpoint> castTarget(std::string_view address, int64_t port);

}  // namespace cb
