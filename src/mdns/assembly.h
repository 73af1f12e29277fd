// Turning received DNS messages into service instances, one datagram at a time.
//
// AssembledMessage builds the instances that one message describes: PTR records owned by the service
// name, SRV and TXT records whose owner ends with it, then A/AAAA records whose owner equals an
// instance's SRV target. Names are compared byte for byte in presentation form, so letter case
// matters. Nothing carries over between messages except what DeliveryFilter remembers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns/message.h"
#include "mdns/service_instance.h"

namespace cb::mdns {

// "%s.%s." of the service type and the domain, each without leading and trailing full stops.
std::string serviceName(std::string_view serviceType, std::string_view domain);

// One assembled instance and its key, the full instance name.
struct AssembledInstance {
  std::string key;
  ServiceInstance instance;
};

// The instances of one message in the order their first record appeared, each handed out once
// by take(). The addresses of a host name are gathered once and copied into an instance only
// when it is taken, so a message whose many instances name one host with many addresses costs
// memory linear in its size rather than the product of the two.
class AssembledMessage {
 public:
  AssembledMessage(const dns::Message& message, std::string_view service);
  size_t size() const { return entries_.size(); }
  // Entry i with the addresses of its host name; nothing when i is out of range or the entry
  // has been taken already (its data has moved out with the first take).
  [[nodiscard]] std::optional<AssembledInstance> take(size_t i);

 private:
  struct HostAddresses {
    std::vector<std::array<uint8_t, 4>> ipv4;
    std::vector<std::array<uint8_t, 16>> ipv6;
    size_t untaken = 0;  // entries naming this host not taken yet; the last one gets the lists
  };
  std::vector<AssembledInstance> entries_;  // addresses still empty
  std::vector<size_t> hostOf_;              // entry -> index into hosts_, kTaken once taken
  std::vector<HostAddresses> hosts_;
};

// True when an AssembledMessage of `message` would hold at least one entry; lets the reception
// tasks pass on only what concerns the service.
bool concernsService(const dns::Message& message, std::string_view service);

// The delivered set of one browse: decides which assembled instances are handed over.
class DeliveryFilter {
 public:
  // True when `entry` is to be handed over now (and remembers it as delivered). A TTL of 0 is a
  // goodbye: it forgets the instance so that a later announcement is delivered again. An
  // instance without any address is not delivered yet.
  bool admit(const AssembledInstance& entry);

 private:
  std::set<std::string, std::less<>> delivered_;
};

}  // namespace cb::mdns
