// What the message task spends on one large answer: 1200 FCast instances on one host with 1900
// A records (about 60 KB, names compressed), decoded into a reused message, assembled and run
// through the delivered set. "Repeat" is the steady state of a responder that sends the same
// answer again and again once everything in it has been delivered; discover_bench.sh measures
// the whole browse under that traffic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message.h"
#include "mdns/assembly.h"
#include "support/dns.h"

namespace {

constexpr std::string_view kService = "_fcast._tcp.local.";

std::vector<uint8_t> crowdedAnswer(int instances, int addresses) {
  using namespace cb::dns;
  Wire w;
  for (int v : {0, 0x8400, 0, instances + addresses, 0, 0}) w.u16(static_cast<uint16_t>(v));
  size_t service = 0, host = 0;
  for (int i = 0; i < instances; ++i) {
    w.label("i" + std::to_string(i));
    if (service == 0) {
      service = w.b.size();
      w.label("_fcast");
      w.label("_tcp");
      w.label("local");
      w.u8(0);
    } else {
      w.ptr(service);
    }
    w.u16(SRV), w.u16(kClassIN | kCacheFlush), w.u32(120);
    const bool first = host == 0;
    w.u16(first ? 6 + 6 + 2 : 6 + 2);  // the target: "crowd" and a pointer, or a pointer
    w.u16(0), w.u16(0), w.u16(static_cast<uint16_t>(8000 + i % 1000));
    if (first) {
      host = w.b.size();
      w.label("crowd");
      w.ptr(service + 12);  // "local" inside the service name
    } else {
      w.ptr(host);
    }
  }
  for (int i = 0; i < addresses; ++i) {
    w.ptr(host);
    w.u16(A), w.u16(kClassIN | kCacheFlush), w.u32(120), w.u16(4);
    w.u8(10), w.u8(78), w.u8(static_cast<uint8_t>(i / 250)), w.u8(static_cast<uint8_t>(1 + i % 250));
  }
  return w.b;
}

size_t deliverOnce(std::span<const uint8_t> datagram, cb::dns::Message& m, cb::mdns::DeliveryFilter& f) {
  if (!cb::dns::decodeInto(datagram, m)) std::abort();
  cb::mdns::AssembledMessage assembled(m, kService);
  size_t handed = 0;
  (void)f.deliver(assembled, [&](cb::mdns::ServiceInstance&& s) {
    benchmark::DoNotOptimize(s);
    ++handed;
    return true;
  });
  return handed;
}

void BM_CrowdedAnswerFirst(benchmark::State& state) {
  const std::vector<uint8_t> datagram = crowdedAnswer(1200, 1900);
  cb::dns::Message m;
  for (auto _ : state) {
    cb::mdns::DeliveryFilter f;
    if (deliverOnce(datagram, m, f) != 1200) std::abort();
  }
  state.counters["bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_CrowdedAnswerFirst)->Unit(benchmark::kMicrosecond);

void BM_CrowdedAnswerRepeat(benchmark::State& state) {
  const std::vector<uint8_t> datagram = crowdedAnswer(1200, 1900);
  cb::dns::Message m;
  cb::mdns::DeliveryFilter f;
  if (deliverOnce(datagram, m, f) != 1200) std::abort();
  for (auto _ : state) {
    if (deliverOnce(datagram, m, f) != 0) std::abort();
  }
  state.counters["bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_CrowdedAnswerRepeat)->Unit(benchmark::kMicrosecond);

}  // namespace
