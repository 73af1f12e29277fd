// Relay throughput, memory and start-up, measured on the real castbridge-testroots binary
// against the fake receiver over loopback: the build's own, or another build's (the static
// release) when CB_TEST_BINARIES names its directory (tools/product_binary.h). Each benchmark runs one whole scenario; the
// counters carry the figures (events/s, frames/s, peak RSS of the relay process in KiB).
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

struct Session {
  FakeReceiver rx;
  ChildProcess child;
  Session() : child(relayArgs(rx)) {
    if (!rx.authenticate() || !child.readLine(5s)) std::abort();
    rx.setRecording(false);
  }
};

void ReceiverToHost(benchmark::State& state) {
  const int total = 200000, batch = 500;
  for (auto _ : state) {
    Session s;
    std::string raw;
    for (int i = 0; i < batch; i++)
      raw += encodeFrame(stringFrame(kReceiverId, kSenderId, "urn:x-cast:bench", jsonOfSize(300)));
    auto start = Clock::now();
    std::thread sender([&] {
      for (int sent = 0; sent < total; sent += batch) s.rx.sendRaw(raw);
    });
    int events = 0;
    while (events < total && s.child.readLine(10s)) events++;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    state.counters["events_per_s"] = events / seconds;
    state.counters["relay_cpu_us_per_event"] = cpuSeconds(s.child.pid()) * 1e6 / events;
    state.counters["peak_rss_KiB"] = static_cast<double>(peakRssKiB(s.child.pid()));
    s.child.closeStdin();
    (void)s.child.finish(10s);
    if (events != total) state.SkipWithError("events missing");
  }
}

void HostToReceiver(benchmark::State& state) {
  const int total = 200000, batch = 500;
  for (auto _ : state) {
    Session s;
    std::string lines;
    for (int i = 0; i < batch; i++)
      lines +=
          "{\"id\":1,\"namespace\":\"urn:x-cast:bench\",\"destination\":\"receiver-0\","
          "\"payload\":" +
          jsonOfSize(300 - 75) + "}\n";
    auto start = Clock::now();
    std::thread host([&] {
      for (int sent = 0; sent < total; sent += batch) s.child.write(lines);
    });
    int frames = 0;
    CastFrame f;
    while (frames < total && s.rx.read(f, 10s) == ReadStatus::kFrame) frames++;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    host.join();
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["relay_cpu_us_per_frame"] = cpuSeconds(s.child.pid()) * 1e6 / frames;
    state.counters["line_bytes"] = static_cast<double>(lines.size() / batch);
    state.counters["peak_rss_KiB"] = static_cast<double>(peakRssKiB(s.child.pid()));
    s.child.closeStdin();
    (void)s.child.finish(10s);
    if (frames != total) state.SkipWithError("frames missing");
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
BENCHMARK(LargestFrameAndLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StartToChallenge)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cb::testing
