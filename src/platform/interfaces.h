// The host's network interfaces, in the order the system lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace cb::platform {

// Interface state bits, named as Linux names its IFF_* flags. Windows sets the nearest meaning
// (up = operational status up; multicast unless the adapter refuses it).
enum InterfaceFlag : unsigned {
  kInterfaceUp = 1u << 0,
  kInterfaceBroadcast = 1u << 1,
  kInterfaceLoopback = 1u << 2,
  kInterfacePointToPoint = 1u << 3,
  kInterfaceMulticast = 1u << 4,
  kInterfaceRunning = 1u << 5,
};

struct NetworkInterface {
  uint32_t index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddress;  // empty when the link has none (or only zeros)
  unsigned flags = 0;                    // InterfaceFlag bits
};

// Every interface of the host (one rtnetlink link dump on Linux). Fails when the list cannot
// be read whole.
[[nodiscard]] Result<std::vector<NetworkInterface>> listInterfaces();

}  // namespace cb::platform
