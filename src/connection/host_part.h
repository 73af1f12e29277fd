// The host part of a connection's local address as the "connected" event reports it: dotted decimal for
// IPv4; for IPv6 the RFC 5952 form (lower case, the longest run of two or more zero groups as
// "::") with "%" and the interface name (or its index when it has none) for a scoped address;
// an IPv4-mapped address (an IPv4 connection through an IPv6 socket) as its IPv4 address.
// No brackets, no port.
#pragma once

#include <string>

#include "platform/address.h"

namespace cb {

std::string hostPart(const platform::Endpoint& address);

}  // namespace cb
