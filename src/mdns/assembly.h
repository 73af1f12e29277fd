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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The hash of instance keys and host names, keyed per browse (SipHash-1-3 with a 128-bit key
// from the secure random source), so that a responder cannot precompute names that collide in
// the tables of assembly and the delivered set. Computed once per entry for both. The default
// key (zero) is for tests and fuzz targets.
class KeyHasher {
 public:
  KeyHasher() = default;
  KeyHasher(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}
  size_t operator()(std::string_view key) const;

 private:
  uint64_t k0_ = 0, k1_ = 0;
};

// What delivery decides on, without the addresses: a view into an entry not taken yet.
struct EntrySummary {
  std::string_view key;
  size_t hash = 0;  // the KeyHasher's hash of key
  uint32_t ttl = 0;
  bool hasIPv4 = false;  // the entry's host has at least one A record in the message
};

// The instances of one message in the order their first record appeared, each handed out once
// by take(). Until then an entry is only views into the message: delivery looks at summary()
// and takes only what it hands over, so a datagram whose instances were all delivered before
// copies nothing. The addresses of a host name are gathered once and copied into an instance
// only when it is taken, so a message whose many instances name one host with many addresses
// costs memory linear in its size rather than the product of the two. The message and the
// service name must outlive the AssembledMessage; `hasher` is the delivered set's.
class AssembledMessage {
 public:
  AssembledMessage(const dns::Message& message, std::string_view service,
                   const KeyHasher& hasher = KeyHasher());
  // It would keep views into the temporary.
  AssembledMessage(dns::Message&&, std::string_view, const KeyHasher& = KeyHasher()) = delete;
  size_t size() const { return entries_.size(); }
  // Entry i without its addresses; nothing when i is out of range or the entry has been taken.
  [[nodiscard]] std::optional<EntrySummary> summary(size_t i) const;
  // Entry i with the addresses of its host name; nothing when i is out of range or the entry
  // has been taken already.
  [[nodiscard]] std::optional<AssembledInstance> take(size_t i);

 private:
  static constexpr size_t kTaken = SIZE_MAX;
  struct Entry {
    std::string_view key;       // full instance name
    size_t hash = 0;            // hasher's hash of key
    bool fromPointer = false;   // made by a PTR record: its label loses every copy of the service
    std::string_view hostName;  // SRV target
    int port = 0;
    const std::vector<std::string>* txt = nullptr;  // strings of the last TXT record
    uint32_t ttl = 0;
    size_t host = kTaken;       // index into hosts_; kTaken once taken
  };
  struct HostAddresses {
    std::vector<std::array<uint8_t, 4>> ipv4;
    std::vector<std::array<uint8_t, 16>> ipv6;
    size_t untaken = 0;  // entries naming this host not taken yet; the last one gets the lists
  };
  std::string_view service_;
  std::vector<Entry> entries_;
  std::vector<HostAddresses> hosts_;
};

// True when an AssembledMessage of `message` would hold at least one entry; lets the reception
// tasks pass on only what concerns the service.
bool concernsService(const dns::Message& message, std::string_view service);

// The delivered set of one browse: decides which assembled instances are handed over.
class DeliveryFilter {
 public:
  explicit DeliveryFilter(KeyHasher hasher = KeyHasher())
      : hasher_(hasher), delivered_(0, KeyHash{hasher}) {}
  // The hasher AssembledMessage must use for the entries given to admit().
  const KeyHasher& hasher() const { return hasher_; }

  // True when the entry is to be handed over now (and remembers it as delivered). A TTL of 0 is
  // a goodbye: it forgets the instance so that a later announcement is delivered again. An
  // instance without an IPv4 address is not delivered yet: responders often answer over IPv6
  // with AAAA records alone, and the answer over IPv4 that follows must still list it.
  bool admit(const EntrySummary& entry);

  // Hands every entry of `message` that admit() lets through to `handOver`, in message order;
  // the rest are never taken, so their addresses are not copied. False as soon as `handOver`
  // (bool(ServiceInstance&&)) refuses one; the remaining entries are then dropped.
  template <typename HandOver>
  bool deliver(AssembledMessage& message, HandOver&& handOver) {
    for (size_t i = 0; i < message.size(); ++i) {
      std::optional<EntrySummary> summary = message.summary(i);
      if (!summary || !admit(*summary)) continue;
      if (!handOver(std::move(message.take(i)->instance))) return false;
    }
    return true;
  }

 private:
  // Looked up for every entry of every datagram: by view, with the hash assembly computed.
  struct HashedKey {
    std::string_view key;
    size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    KeyHasher hasher;
    size_t operator()(std::string_view key) const { return hasher(key); }
    size_t operator()(const HashedKey& k) const { return k.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const HashedKey& a, std::string_view b) const { return a.key == b; }
    bool operator()(std::string_view a, const HashedKey& b) const { return a == b.key; }
  };
  KeyHasher hasher_;
  std::unordered_set<std::string, KeyHash, KeyEqual> delivered_;
};

}  // namespace cb::mdns
