// 300-byte frames over TLS on loopback through the transport: sending alone, receiving alone,
// and both at once on one connection (one sending and one receiving thread, as the relay runs),
// against a one-thread server with a certificate made at start-up that sinks what it is sent
// and floods frames back at the same time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/tls.h"
#include "cast/transport.h"
#include "messages.h"
#include "support/cast.h"
#include "test_peer.h"
#include "tls/client.h"

namespace {

using namespace cb;
using namespace cb::cast;
using tls::testing::TlsTestServer;


// 54 frames of 304 bytes: a little over one full-size TLS record per write of the server.
std::string floodOfFrames() {
  std::string frame = std::string("\x00\x00\x01\x2c", 4) + *encode(typical300());
  std::string flood;
  for (int i = 0; i < 54; ++i) flood += frame;
  return flood;
}

// A server that drops what it receives and, with a non-empty flood, sends frames meanwhile.
struct Server {
  explicit Server(std::string frames)
      : flood(std::move(frames)),
        tls([this](SSL* ssl) { tls::testing::sinkAndFlood(ssl, this->flood, &received); }) {}
  std::string flood;
  std::atomic<uint64_t> received{0};
  TlsTestServer tls;
};

std::unique_ptr<tls::TlsConnection> connectTo(const Server& server, benchmark::State& state) {
  if (!server.tls.listening()) {
    state.SkipWithError("no loopback server");
    return nullptr;
  }
  auto conn = testing::dialTarget(server.tls.target(), std::chrono::seconds(3));
  if (!conn.ok()) {
    state.SkipWithError(conn.error().text().c_str());
    return nullptr;
  }
  return std::move(*conn);
}

double perSecond(int64_t frames, std::chrono::steady_clock::duration took) {
  return static_cast<double>(frames) / std::chrono::duration<double>(took).count();
}

// The send side alone: the server only reads.
void BM_TlsSend300(benchmark::State& state) {
  Server server("");
  auto conn = connectTo(server, state);
  if (!conn) return;
  Transport t(*conn);
  CastMessage m = typical300();
  for (auto _ : state) {
    if (!t.writeMessage(m).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  (void)conn->close(std::chrono::seconds(5));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsSend300)->Iterations(300000)->UseRealTime();

// The receive side alone: the server writes frames as fast as it can.
void BM_TlsReceive300(benchmark::State& state) {
  Server server(floodOfFrames());
  auto conn = connectTo(server, state);
  if (!conn) return;
  Transport t(*conn);
  for (auto _ : state) {
    if (!t.receive().ok()) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  (void)conn->close(std::chrono::seconds(5));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsReceive300)->Iterations(300000)->UseRealTime();

// Both directions of one connection at once: one thread sends frames while another receives
// the server's flood. Each side's rate is its own count over its own time; the sender's time
// runs until the server has all of its bytes.
void BM_TlsBothWays300(benchmark::State& state) {
  Server server(floodOfFrames());
  auto conn = connectTo(server, state);
  if (!conn) return;
  Transport t(*conn);
  CastMessage m = typical300();
  if (encode(m)->size() != 300) state.SkipWithError("fixture is not 300 bytes");

  const int64_t frames = state.max_iterations;
  std::atomic<bool> failed{false};
  std::chrono::steady_clock::duration receiveTook{};
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    for (int64_t i = 0; i < frames; ++i) {
      if (!t.receive().ok()) {
        failed = true;
        return;
      }
    }
    receiveTook = std::chrono::steady_clock::now() - start;
  });
  for (auto _ : state) {
    if (!t.writeMessage(m).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  const uint64_t sentBytes = static_cast<uint64_t>(state.iterations()) * 304;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.received.load() < sentBytes && !failed && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::yield();
  }
  const auto sendTook = std::chrono::steady_clock::now() - start;
  reader.join();
  (void)conn->close(std::chrono::seconds(5));
  if (failed) state.SkipWithError("receive failed");
  state.counters["sent_per_s"] = perSecond(state.iterations(), sendTook);
  if (receiveTook.count() > 0) state.counters["received_per_s"] = perSecond(frames, receiveTook);
}
BENCHMARK(BM_TlsBothWays300)->Iterations(300000)->UseRealTime();

}  // namespace
