/*
 * Selects the interfaces that multicast queries can use and writes a list of interfaces as one
 * line of text.
 */
#include "mdns/interfaces.h"

#include "base/hex.h"

namespace cb::mdns {

std::vector<NetworkInterface> multicastInterfaces() {
  Result<std::vector<NetworkInterface>> all = platform::listInterfaces();
  if (!all) return {};
  std::vector<NetworkInterface> list = std::move(*all);
  std::erase_if(list, [](const NetworkInterface& i) {
    // Either missing flag removes the interface, so one that supports multicast but is down is
    // dropped as well.
    return (i.flags & platform::kInterfaceUp) == 0 || (i.flags & platform::kInterfaceMulticast) == 0;
  });
  return list;
}

std::string formatInterfaces(const std::vector<NetworkInterface>& list) {
  // The order of this table is the order of the names in the text, and flags outside it are not
  // shown.
  static constexpr struct {
    unsigned bit;
    const char* name;
  } kFlags[] = {{platform::kInterfaceUp, "up"},
                {platform::kInterfaceBroadcast, "broadcast"},
                {platform::kInterfaceLoopback, "loopback"},
                {platform::kInterfacePointToPoint, "pointtopoint"},
                {platform::kInterfaceMulticast, "multicast"},
                {platform::kInterfaceRunning, "running"}};
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const NetworkInterface& ifi = list[i];
    if (i > 0) out += ' ';
    out += '{';
    out += std::to_string(ifi.index);
    out += ' ';
    out += std::to_string(ifi.mtu);
    out += ' ';
    out += ifi.name;
    out += ' ';
    // Without a hardware address nothing is written here, and two spaces stand between the name
    // and the flags.
    for (size_t b = 0; b < ifi.hardwareAddress.size(); ++b) {
      if (b > 0) out += ':';
      appendHexByte(out, ifi.hardwareAddress[b]);
    }
    out += ' ';
    // Tracks whether a name has been written, not the table position, so skipped flags leave no
    // stray "|": "up|multicast".
    bool first = true;
    for (const auto& f : kFlags) {
      if ((ifi.flags & f.bit) == 0) continue;
      if (!first) out += '|';
      out += f.name;
      first = false;
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace cb::mdns
