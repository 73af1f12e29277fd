// Throughput of 304-byte records over TLS on loopback, one writer and one reader thread on the
// same connection, as the framed transport uses it.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "support/tls.h"
#include "test_peer.h"
#include "tls/client.h"
#include "support/socket_stream.h"

namespace cb::tls {
namespace {

constexpr size_t recordSize = 304;
constexpr int batch = 20000;

bool writeRecords(Stream& s, int count) {
  std::vector<uint8_t> rec(recordSize, 0x5a);
  for (int i = 0; i < count; ++i) {
    auto r = s.write(rec.data(), rec.size());
    if (!r || *r != rec.size()) return false;
  }
  return true;
}

bool readRecords(Stream& s, int count) {
  std::vector<uint8_t> rec(recordSize);
  for (int i = 0; i < count; ++i) {
    size_t got = 0;
    while (got < rec.size()) {
      auto r = s.read(rec.data() + got, rec.size() - got);
      if (!r || *r == 0) return false;
      got += *r;
    }
  }
  return true;
}

// Both directions at once: one thread writes records while another reads the server's flood
// of the same records; the server sinks and floods on one thread, so it is not what is measured.
void BM_BothWays(benchmark::State& state) {
  testing::TlsTestServer::Options opts;
  opts.minVersion = opts.maxVersion = static_cast<int>(state.range(0));
  const std::string flood(54 * recordSize, 0x5a);
  testing::TlsTestServer server([&flood](SSL* ssl) { testing::sinkAndFlood(ssl, flood, nullptr); }, opts);
  auto conn = cb::testing::dialTarget(server.target(), std::chrono::seconds(3));
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    bool wrote = false;
    std::thread writer([&] { wrote = writeRecords(**conn, batch); });
    bool read = readRecords(**conn, batch);
    writer.join();
    if (!wrote || !read) {
      state.SkipWithError("i/o failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);  // records/s in each direction
  state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(recordSize));
  (void)(*conn)->close(std::chrono::seconds(5));
}
BENCHMARK(BM_BothWays)->Arg(TLS1_3_VERSION)->Arg(TLS1_2_VERSION)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The server only reads: the cost of the write path alone.
void BM_WriteToSink(benchmark::State& state) {
  testing::TlsTestServer server([](SSL* ssl) { testing::sinkAndFlood(ssl, "", nullptr); });
  auto conn = cb::testing::dialTarget(server.target(), std::chrono::seconds(3));
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    if (!writeRecords(**conn, batch)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  (void)(*conn)->close(std::chrono::seconds(5));
}
BENCHMARK(BM_WriteToSink)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same records over a plain socket pair, one system call per record.
void BM_PlainSocketPair(benchmark::State& state) {
  auto pair = socketStreamPair();
  if (!pair) {
    state.SkipWithError(pair.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    bool wrote = false;
    std::thread writer([&] { wrote = writeRecords(*pair->first, batch); });
    bool read = readRecords(*pair->second, batch);
    writer.join();
    if (!wrote || !read) {
      state.SkipWithError("i/o failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PlainSocketPair)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cb::tls
