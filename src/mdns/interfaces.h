// The interfaces the browser queries on, and their text in its join errors.
//
// multicastInterfaces() lists every interface that is up and has the multicast flag, in the
// order the system lists them (loopback included when it has the flag). When the list cannot be
// read it is empty, which the browser then reports as a failed join on every interface.
#pragma once

#include <string>
#include <vector>

#include "platform/interfaces.h"

namespace cb::mdns {

using platform::NetworkInterface;

// The interfaces that are up and multicast-capable, in the system's order.
std::vector<NetworkInterface> multicastInterfaces();

// "[{index mtu name hwaddr flags} ...]": hwaddr as lower-case hex pairs joined by ":" (nothing
// when absent), flags among up|broadcast|loopback|pointtopoint|multicast|running.
std::string formatInterfaces(const std::vector<NetworkInterface>& list);

}  // namespace cb::mdns
