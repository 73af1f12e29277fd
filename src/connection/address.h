// The address and port test that the relay mode applies before it touches the network.
#pragma once

#include <cstdint>
#include <string_view>

namespace cb {

// True for an IPv4 address in dotted-decimal form (four fields 0 to 255, no leading zeros) or
// an IPv6 address in an RFC 4291 text form (an IPv4 tail allowed), without a zone.
bool isIPAddress(std::string_view address);

// True when the address passes isIPAddress and the port lies from 1 to 65535.
bool isCastTarget(std::string_view address, int64_t port);

}  // namespace cb
