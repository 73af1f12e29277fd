// The host's network interfaces as the browser uses them.
//
// multicastInterfaces() lists every interface that is up and has the multicast flag, in the
// order the kernel lists them (loopback included when it has the flag). When the list cannot be
// read it is empty, which the browser then reports as a failed join on every interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cb::mdns {

struct NetworkInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddress;  // empty when the link has none (or only zeros)
  unsigned flags = 0;                    // IFF_* bits as the kernel reports them
};

// Every interface of the host in the kernel's order; empty when the list cannot be read.
std::vector<NetworkInterface> allInterfaces();

// The interfaces that are up and multicast-capable, in the same order.
std::vector<NetworkInterface> multicastInterfaces();

// "[{index mtu name hwaddr flags} ...]": hwaddr as lower-case hex pairs joined by ":" (nothing
// when absent), flags among up|broadcast|loopback|pointtopoint|multicast|running.
std::string formatInterfaces(const std::vector<NetworkInterface>& list);

}  // namespace cb::mdns
