// Received datagrams through decoding, assembly and the delivered set, as the message task
// runs them: nothing may crash, every delivered instance must have an IPv4 address and a
// non-zero TTL, the reception filter must agree with assembly, a summary must describe what
// its take gives, and each entry is handed out once.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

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
    const bool ok = delivered.deliver(assembled, [](cb::mdns::ServiceInstance&& s) {
      if (s.ipv4Addresses.empty() || s.ttl == 0) std::abort();
      return true;
    });
    if (!ok) std::abort();
    // What delivery left behind: each summary matches its entry, and nothing comes out twice.
    for (size_t i = 0; i <= assembled.size(); ++i) {
      std::optional<cb::mdns::EntrySummary> summary = assembled.summary(i);
      if (summary && summary->hash != delivered.hasher()(summary->key)) std::abort();
      std::optional<std::string> key;
      if (summary) key = std::string(summary->key);
      const uint32_t ttl = summary ? summary->ttl : 0;
      const bool hasIPv4 = summary && summary->hasIPv4;
      std::optional<cb::mdns::AssembledInstance> e = assembled.take(i);
      if (summary.has_value() != e.has_value() || assembled.take(i) || assembled.summary(i)) {
        std::abort();
      }
      if (e && (e->key != *key || e->instance.ttl != ttl ||
                e->instance.ipv4Addresses.empty() == hasIPv4)) {
        std::abort();
      }
    }
  }
  return 0;
}
