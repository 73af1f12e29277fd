// The hostile replies of hostile.h through the real binary: castbridge-testroots (the relay with
// the test root as its trust anchor) against the fake receiver on loopback, which answers the
// challenge with the hostile chain. Prints, per case, the CPU time of the castbridge process
// (from start to exit, so it includes start-up and the TLS handshake), its exit status and the
// code of its error event; first, the same for a small trusted chain. Measures only.
//
//   auth_hostile_binary [CASE...]     (default: every case)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hostile.h"
#include "tools/child_process.h"
#include "tools/fake_receiver.h"
#include "tools/product_binary.h"

namespace {

using namespace std::chrono_literals;

double childrenCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

std::string codeOf(const std::string& out) {
  const std::string key = "\"code\":\"";
  size_t at = out.find(key);
  if (at == std::string::npos) return "-";
  at += key.size();
  return out.substr(at, out.find('"', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cb::testing;
  const std::string roots = "/tmp/castbridge-hostile-roots-" + std::to_string(getpid()) + ".pem";
  std::ofstream(roots) << testPki().rootPem();
  std::printf("%-28s %9s %12s  %s\n", "case", "KB", "cpu ms", "exit, code");
  // The same run with the fake receiver's own small, trusted chain: what any connection costs,
  // start-up, handshake and a verification that succeeds (standard input then ends the relay).
  {
    FakeReceiver rx;
    const double before = childrenCpuMs();
    ChildProcess child(productCommand("castbridge-testroots", {roots, rx.host(), std::to_string(rx.port())}));
    const bool answered = rx.authenticate();
    child.closeStdin();
    ChildProcess::Outcome outcome = child.finish(60s);
    std::printf("%-28s %9s %12.1f  %d%s\n", "baseline (trusted chain)", "-", childrenCpuMs() - before, outcome.status,
                answered ? "" : " (challenge not answered)");
  }
  for (const auto& c : hostile::cases()) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted = wanted || c.name == std::string(argv[i]);
    if (!wanted) continue;
    const hostile::Reply reply = c.build();
    FakeReceiver::Options options;
    options.device = Credential{reply.deviceKey.pkey, nullptr, reply.device};
    options.intermediates = reply.intermediates;
    FakeReceiver rx(options);
    const double before = childrenCpuMs();
    ChildProcess child(productCommand("castbridge-testroots", {roots, rx.host(), std::to_string(rx.port())}));
    const bool answered = rx.authenticate();
    ChildProcess::Outcome outcome = child.finish(600s);
    const double cpu = childrenCpuMs() - before;
    std::printf("%-28s %9.1f %12.1f  %d, %s%s\n", c.name, static_cast<double>(reply.bytes()) / 1000, cpu,
                outcome.status, codeOf(outcome.out).c_str(), answered ? "" : " (challenge not answered)");
    std::fflush(stdout);
  }
  std::remove(roots.c_str());
  return 0;
}
