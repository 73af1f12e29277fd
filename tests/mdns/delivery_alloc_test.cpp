// What delivery copies: the address lists of a host go only into instances that are handed
// over. A responder that repeats one large answer (many instances on one host with many
// addresses) must not cost a copy of the list per instance and datagram once all are delivered.
#include <gtest/gtest.h>

#include <string>

#include "mdns/assembly.h"
#include "support/allocations.h"

namespace cb::mdns {
namespace {

constexpr std::string_view kService = "_fcast._tcp.local.";
constexpr size_t kInstances = 1200, kAddresses = 1900;
constexpr size_t kListBytes = kAddresses * sizeof(std::array<uint8_t, 4>);

dns::Message crowded() {
  dns::Message m;
  for (size_t i = 0; i < kInstances; ++i) {
    dns::Record r;
    r.name = "i" + std::to_string(i) + "._fcast._tcp.local.";
    r.type = dns::SRV;
    r.ttl = 120;
    r.target = "crowd.local.";
    r.port = 8000;
    m.answers.push_back(std::move(r));
  }
  for (size_t i = 0; i < kAddresses; ++i) {
    dns::Record r;
    r.name = "crowd.local.";
    r.type = dns::A;
    r.ttl = 120;
    r.a = {10, 78, uint8_t(i / 250), uint8_t(1 + i % 250)};
    m.answers.push_back(std::move(r));
  }
  return m;
}

// Bytes allocated by assembling `m` and, when `filter` is given, delivering it through it.
size_t bytesFor(const dns::Message& m, DeliveryFilter* filter, size_t* handedOver) {
  cb::test::AllocationRecorder recorder;
  {
    AssembledMessage assembled(m, kService);
    if (filter) {
      (void)filter->deliver(assembled, [&](ServiceInstance&& s) {
        *handedOver += s.ipv4Addresses.size() == kAddresses;
        return true;
      });
    }
  }
  return recorder.total();
}

TEST(DeliveryAllocations, AddressesAreCopiedOnlyIntoWhatIsHandedOver) {
  const dns::Message m = crowded();
  size_t handedOver = 0;
  const size_t assembly = bytesFor(m, nullptr, &handedOver);
  DeliveryFilter filter;
  const size_t first = bytesFor(m, &filter, &handedOver);
  EXPECT_EQ(handedOver, kInstances);
  // Every instance but the last takes a copy of the list; the last one takes the list itself.
  EXPECT_GE(first - assembly, (kInstances - 1) * kListBytes);
  handedOver = 0;
  for (int repeat = 0; repeat < 3; ++repeat) {
    const size_t again = bytesFor(m, &filter, &handedOver);
    // Nothing is handed over again, so nothing beyond the assembly (and the filter's lookups,
    // which allocate nothing) may be spent; one copy per instance would be 9 MB.
    EXPECT_LT(again - std::min(again, assembly), kListBytes) << "repeat " << repeat;
  }
  EXPECT_EQ(handedOver, 0u);
}

}  // namespace
}  // namespace cb::mdns
