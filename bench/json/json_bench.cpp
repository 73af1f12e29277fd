// The JSON costs on the relay's hot paths: compacting a received payload into a message event,
// and reading a command line and writing its payload back.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.h"

namespace {

using namespace cb::json;

// About 64 KiB of indented JSON, as a receiver's media status might look.
std::string payload64K() {
  std::string s = "{\n  \"type\": \"MEDIA_STATUS\",\n  \"requestId\": 12,\n  \"status\": [\n";
  for (int i = 0; s.size() < 65536 - 200; ++i) {
    s += "    {\n      \"mediaSessionId\": " + std::to_string(i) +
         ",\n      \"title\": \"Episode <" + std::to_string(i) + "> & more \\u00e9\",\n" +
         "      \"currentTime\": 12.50,\n      \"playerState\": \"PLAYING\",\n" +
         "      \"tracks\": [1, 2, 3],\n      \"live\": false\n    },\n";
  }
  s += "    null\n  ]\n}\n";
  return s;
}

void BM_CompactRaw64K(benchmark::State& state) {
  std::string in = payload64K();
  std::string out;
  for (auto _ : state) {
    out.clear();
    appendCompactRaw(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CompactRaw64K);

// The reader task's whole cost per message: the validity test, then the compacted line.
void BM_ValidThenCompact64K(benchmark::State& state) {
  std::string in = payload64K();
  std::string out;
  for (auto _ : state) {
    out.clear();
    bool ok = valid(in);
    // The message event's line as the events module builds it around the payload.
    out += R"({"event":"message","namespace":"urn:x-cast:com.google.cast.media","payload":)";
    appendCompactRaw(out, in);
    out += "}\n";
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ValidThenCompact64K);

// A typical command line of about 300 bytes: read into the command record, set requestId,
// write the payload.
void BM_ReadCommandWritePayload(benchmark::State& state) {
  const std::string line =
      R"({"id":42,"namespace":"urn:x-cast:com.google.cast.media","destination":"web-5",)"
      R"("payload":{"type":"LOAD","autoplay":true,"currentTime":0,"media":{"contentId":)"
      R"("https://example.com/videos/episode-12.mp4","streamType":"BUFFERED","contentType":)"
      R"("video/mp4","metadata":{"type":0,"metadataType":0,"title":"Episode 12"}}}})";
  std::string out;
  for (auto _ : state) {
    int64_t id = 0;
    std::string ns, destination;
    std::optional<Object> payload;
    auto s = decodeRecord(line, {{"id", &id}, {"namespace", &ns}, {"destination", &destination},
                                 {"payload", &payload}});
    (*payload)["requestId"] = Value(id);
    out.clear();
    auto w = appendEncoded(out, Value(std::move(*payload)));
    benchmark::DoNotOptimize(s.ok() && w.ok());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(line.size()) + " bytes");
}
BENCHMARK(BM_ReadCommandWritePayload);

}  // namespace
