// Received datagrams through decoding, assembly and the delivered set, as the message task
// runs them: nothing may crash, every delivered instance must have an address and a non-zero
// TTL, the reception filter must agree with assembly, and each entry is handed out once.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "dns/message.h"
#include "mdns/assembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string service = cb::mdns::serviceName("_googlecast._tcp", "local.");
  cb::mdns::DeliveryFilter delivered;
  // Two passes over the same bytes: the second one sees the delivered set of the first.
  for (int pass = 0; pass < 2; ++pass) {
    cb::dns::Message m;
    if (!cb::dns::decodeInto(std::span<const uint8_t>(data, size), m)) return 0;
    const bool concerns = cb::mdns::concernsService(m, service);
    cb::mdns::AssembledMessage assembled(m, service);
    if (concerns != (assembled.size() > 0)) std::abort();
    for (size_t i = 0; i < assembled.size(); ++i) {
      std::optional<cb::mdns::AssembledInstance> e = assembled.take(i);
      if (!e || assembled.take(i)) std::abort();
      if (!delivered.admit(*e)) continue;
      if (e->instance.ipv4Addresses.empty() && e->instance.ipv6Addresses.empty()) std::abort();
      if (e->instance.ttl == 0) std::abort();
    }
  }
  return 0;
}
