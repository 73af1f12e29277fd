// Received datagrams through decoding, assembly and the delivered set, as the message task
// runs them: nothing may crash, and every delivered instance must have an address and a
// non-zero TTL, and the reception filter must agree with assembly.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/message.h"
#include "mdns/assembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string service = cb::mdns::serviceName("_googlecast._tcp", "local.");
  cb::mdns::DeliveryFilter delivered;
  // Two passes over the same bytes: the second one sees the delivered set of the first.
  for (int pass = 0; pass < 2; ++pass) {
    cb::Result<cb::dns::Message> m = cb::dns::decode(std::span<const uint8_t>(data, size));
    if (!m) return 0;
    const bool concerns = cb::mdns::concernsService(*m, service);
    std::vector<cb::mdns::AssembledInstance> entries = cb::mdns::assemble(*m, service);
    if (concerns != !entries.empty()) std::abort();
    for (const cb::mdns::AssembledInstance& e : entries) {
      if (!delivered.admit(e)) continue;
      if (e.instance.ipv4Addresses.empty() && e.instance.ipv6Addresses.empty()) std::abort();
      if (e.instance.ttl == 0) std::abort();
    }
  }
  return 0;
}
