// Decoding a typical Cast receiver response: PTR answer; TXT, SRV and A additionals.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message.h"
#include "support/dns.h"

namespace {

// Names are compressed by hand: each offset is the buffer size just before its name is written, so
// a name must precede the pointers to it.
std::vector<uint8_t> typicalResponse() {
  using namespace cb::dns;
  Wire w;
  // ID 0, flags 0x8400 (authoritative response), then the section counts, which must match the
  // records written below.
  for (uint16_t v : {0, 0x8400, 0, 1, 0, 3}) w.u16(v);
  size_t service = w.b.size();
  w.label("_googlecast");
  w.label("_tcp");
  size_t local = w.b.size();
  w.label("local");
  w.u8(0);
  w.u16(PTR), w.u16(kClassIN), w.u32(120);
  size_t at = w.mark();
  // Taken after mark(), so it points at the name in the PTR data, past the length field.
  size_t instance = w.b.size();
  w.label("Chromecast-4c2a1f7d6e3b9a0c8d5f1e2b3a4c5d6e");
  w.ptr(service);
  w.fix(at);

  w.ptr(instance), w.u16(TXT), w.u16(kClassIN | kCacheFlush), w.u32(4500);
  at = w.mark();
  for (const char* s : {"id=4c2a1f7d6e3b9a0c8d5f1e2b3a4c5d6e",
                        "rm=", "ve=05", "md=Chromecast", "ic=/setup/icon.png", "fn=Living Room TV",
                        "ca=4101", "st=0", "bs=FA8FCA9E1B2C", "nf=1", "rs="}) {
    // A TXT string is encoded like a name label, a length byte and then the text.
    w.label(s);
  }
  w.fix(at);

  w.ptr(instance), w.u16(SRV), w.u16(kClassIN | kCacheFlush), w.u32(120);
  at = w.mark();
  w.u16(0), w.u16(0), w.u16(8009);
  // The SRV target follows priority, weight and port; the A record reuses it as its owner name.
  size_t host = w.b.size();
  w.label("4c2a1f7d-6e3b-9a0c-8d5f-1e2b3a4c5d6e");
  w.ptr(local);
  w.fix(at);

  w.ptr(host), w.u16(A), w.u16(kClassIN | kCacheFlush), w.u32(120);
  w.u16(4);
  for (uint8_t v : {192, 168, 1, 20}) w.u8(v);
  return w.b;
}

void BM_DecodeTypicalResponse(benchmark::State& state) {
  std::vector<uint8_t> d = typicalResponse();
  for (auto _ : state) {
    auto m = cb::dns::decode(d);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(std::to_string(d.size()) + " bytes");
}
BENCHMARK(BM_DecodeTypicalResponse);

// The browser's loop can keep one Message and decode every datagram into it.
void BM_DecodeIntoReused(benchmark::State& state) {
  std::vector<uint8_t> d = typicalResponse();
  // Declared outside the loop, so later iterations decode into an already filled message.
  cb::dns::Message m;
  for (auto _ : state) {
    auto s = cb::dns::decodeInto(d, m);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecodeIntoReused);

}  // namespace
