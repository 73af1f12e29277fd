// Relay throughput, memory and start-up, measured on the real castbridge-testroots binary
// against the fake receiver over loopback: the build's own, or another build's (the static
// release) when CB_TEST_BINARIES names its directory (tools/product_binary.h). Each benchmark
// runs one whole scenario; the counters carry the figures (events/s, frames/s, peak RSS of the
// relay process in KiB). The two throughput scenarios run the raw TLS pump (tls_pump.c) on
// the same traffic in turn with the relay and give the ratio relay / pump.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/child_process.h"
#include "tools/fake_receiver.h"
#include "tools/product_binary.h"

namespace cb::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string& rootsFile() {
  static const std::string path = [] {
    std::string p = "/tmp/castbridge-bench-roots-" + std::to_string(getpid()) + ".pem";
    std::ofstream(p) << testPki().rootPem();
    std::atexit([] { std::remove(rootsFile().c_str()); });
    return p;
  }();
  return path;
}

std::vector<std::string> relayArgs(const FakeReceiver& rx) {
  return productCommand("castbridge-testroots", {rootsFile(), rx.host(), std::to_string(rx.port())});
}

// VmHWM of a running process, in KiB.
long peakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User plus system CPU time of a running process, in seconds: the relay's own cost, which the
// machine's load does not change much.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; i++)
    if (i >= 14) ticks += std::stod(f);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A JSON object of exactly `size` bytes.
std::string jsonOfSize(size_t size, const std::string& head = "{\"type\":\"STATUS\",\"pad\":\"") {
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// VmRSS of a running process, in KiB: what it holds now, not its peak.
long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The program under test and its receiver: the relay, authenticated, or the raw TLS pump in C
// (tls_pump.c), only accepted. Both get the same fake receiver and the same traffic.
enum class Peer { kRelay, kPump };

struct Session {
  FakeReceiver rx;
  ChildProcess child;
  explicit Session(Peer peer = Peer::kRelay, const char* pumpMode = "")
      : child(peer == Peer::kRelay
                  ? relayArgs(rx)
                  : std::vector<std::string>{CB_TLS_PUMP, pumpMode, rx.host(), std::to_string(rx.port())}) {
    if (peer == Peer::kRelay ? !rx.authenticate() || !child.readLine(5s) : !rx.accept()) std::abort();
    rx.setRecording(false);
  }
};

constexpr int kTotal = 200000, kBatch = 500, kRounds = 5;

struct Run {
  double perSecond = 0, cpuMicros = 0;
  long peakRss = 0;
  bool complete = false;
};

Run receiverToHost(Peer peer) {
  Session s(peer, "to-host");
  std::string raw;
  for (int i = 0; i < kBatch; i++)
    raw += encodeFrame(stringFrame(kReceiverId, kSenderId, "urn:x-cast:bench", jsonOfSize(300)));
  auto start = Clock::now();
  std::thread sender([&] {
    for (int sent = 0; sent < kTotal; sent += kBatch) s.rx.sendRaw(raw);
  });
  size_t events = s.child.skipLines(kTotal, 20s);
  Run r;
  r.perSecond = static_cast<double>(events) / std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  r.cpuMicros = cpuSeconds(s.child.pid()) * 1e6 / static_cast<double>(events);
  r.peakRss = peakRssKiB(s.child.pid());
  r.complete = events == static_cast<size_t>(kTotal);
  s.child.closeStdin();
  s.rx.close();
  (void)s.child.finish(10s);
  return r;
}

Run hostToReceiver(Peer peer) {
  Session s(peer, "to-receiver");
  std::string lines;
  for (int i = 0; i < kBatch; i++)
    lines +=
        "{\"id\":1,\"namespace\":\"urn:x-cast:bench\",\"destination\":\"receiver-0\","
        "\"payload\":" +
        jsonOfSize(300 - 75) + "}\n";
  auto start = Clock::now();
  std::thread host([&] {
    for (int sent = 0; sent < kTotal; sent += kBatch) s.child.write(lines);
  });
  int frames = 0;
  CastFrame f;
  while (frames < kTotal && s.rx.read(f, 10s) == ReadStatus::kFrame) frames++;
  Run r;
  r.perSecond = frames / std::chrono::duration<double>(Clock::now() - start).count();
  host.join();
  r.cpuMicros = cpuSeconds(s.child.pid()) * 1e6 / frames;
  r.peakRss = peakRssKiB(s.child.pid());
  r.complete = frames == kTotal;
  s.child.closeStdin();
  (void)s.child.finish(10s);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The relay and the pump take turns, kRounds each, so that the machine's load falls on both
// alike; the counters are medians, the ratio the median of the rounds' ratios.
void sideBySide(benchmark::State& state, Run (*scenario)(Peer), const std::string& unit) {
  for (auto _ : state) {
    std::vector<double> relay, pump, ratio, cpu;
    long rss = 0;
    for (int round = 0; round < kRounds; round++) {
      Run p = scenario(Peer::kPump);
      Run r = scenario(Peer::kRelay);
      if (!p.complete || !r.complete) state.SkipWithError("traffic lost");
      pump.push_back(p.perSecond);
      relay.push_back(r.perSecond);
      ratio.push_back(r.perSecond / p.perSecond);
      cpu.push_back(r.cpuMicros);
      rss = std::max(rss, r.peakRss);
    }
    state.counters["pump_" + unit + "_per_s"] = median(pump);
    state.counters["relay_" + unit + "_per_s"] = median(relay);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["relay_cpu_us_per_" + unit] = median(cpu);
    state.counters["peak_rss_KiB"] = static_cast<double>(rss);
  }
}

void ReceiverToHost(benchmark::State& state) { sideBySide(state, receiverToHost, "event"); }
void HostToReceiver(benchmark::State& state) { sideBySide(state, hostToReceiver, "frame"); }

// 20000 PINGs while the host reads: every PONG must reach the receiver and every event the
// host; the relay's memory must not grow with the count.
void PingFlood(benchmark::State& state) {
  const int total = 20000, batch = 1000;
  for (auto _ : state) {
    Session s;
    std::string raw;
    for (int i = 0; i < batch; i++)
      raw += encodeFrame(stringFrame(kReceiverId, kSenderId, kHeartbeatNs, "{\"type\":\"PING\"}"));
    size_t events = 0;
    std::thread host([&] { events = s.child.skipLines(total, 30s); });
    auto start = Clock::now();
    int pongs = 0;
    long rssAfterFirst = 0;
    for (int sent = 0; sent < total; sent += batch) {
      if (!s.rx.sendRaw(raw)) break;
      CastFrame f;
      for (int i = 0; i < batch && s.rx.read(f, 10s) == ReadStatus::kFrame; i++)
        if (f.namespace_ == kHeartbeatNs && f.payload_utf8 == "{\"type\":\"PONG\"}") pongs++;
      if (sent == 0) rssAfterFirst = rssKiB(s.child.pid());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    host.join();
    state.counters["pings_per_s"] = total / seconds;
    state.counters["pongs"] = pongs;
    state.counters["events"] = static_cast<double>(events);
    state.counters["rss_after_1000_KiB"] = static_cast<double>(rssAfterFirst);
    state.counters["rss_after_20000_KiB"] = static_cast<double>(rssKiB(s.child.pid()));
    state.counters["peak_rss_KiB"] = static_cast<double>(peakRssKiB(s.child.pid()));
    s.child.closeStdin();
    (void)s.child.finish(10s);
    if (pongs != total || events != static_cast<size_t>(total)) state.SkipWithError("PING or event lost");
  }
}

// A 1 MiB frame towards the host and a 1 MiB line towards the receiver at the same time.
void LargestFrameAndLine(benchmark::State& state) {
  for (auto _ : state) {
    Session s;
    // The largest body the relay accepts: 1048576 bytes.
    size_t payload = 1048576 - 40;
    CastFrame big = stringFrame(kReceiverId, kSenderId, "urn:x-cast:big", jsonOfSize(payload));
    payload -= encodeBody(big).size() - 1048576;
    big.payload_utf8 = jsonOfSize(payload);
    std::string frame = encodeFrame(big);
    std::string line = "{\"payload\":" + jsonOfSize(1048575 - 12) + "}\n";
    for (int round = 0; round < 3; round++) {
      std::thread host([&] { s.child.write(line); });
      s.rx.sendRaw(frame);
      CastFrame f;
      bool got = s.rx.read(f, 10s) == ReadStatus::kFrame;
      auto event = s.child.readLine(10s);
      host.join();
      if (!got || !event) state.SkipWithError("large traffic lost");
    }
    state.counters["frame_body_bytes"] = static_cast<double>(frame.size() - 4);
    state.counters["peak_rss_KiB"] = static_cast<double>(peakRssKiB(s.child.pid()));
    s.child.closeStdin();
    (void)s.child.finish(10s);
  }
}

// From process start to the challenge frame at the receiver: castbridge itself (argument 0;
// it sends the challenge before the chain is looked at) and castbridge-testroots (1).
void StartToChallenge(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    FakeReceiver rx;
    std::vector<std::string> args = relayArgs(rx);
    if (state.range(0) == 0)
      args = productCommand("castbridge", {rx.host(), std::to_string(rx.port())});
    auto start = Clock::now();
    ChildProcess child(args);
    if (!rx.accept() || !rx.readChallenge()) state.SkipWithError("no challenge");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}

BENCHMARK(ReceiverToHost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HostToReceiver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PingFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LargestFrameAndLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StartToChallenge)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cb::testing
