// verifyReceiver on the hostile replies of hostile.h, one benchmark each: the CPU time of one
// verification, which should stay within 100 ms for anything that fits a frame. Counters: the
// reply's size and whether the outcome was the untrusted-certificate refusal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "auth/roots.h"
#include "auth/verify.h"
#include "base/error.h"
#include "hostile.h"

namespace {

void verifyHostile(benchmark::State& state, const hostile::Case& c) {
  const hostile::Reply reply = c.build();
  if (reply.bytes() > hostile::kFrameBudget) {
    state.SkipWithError("the reply does not fit a frame");
    return;
  }
  cb::auth::AuthResponse response;
  response.client_auth_certificate = reply.device;
  response.intermediate_certificate = reply.intermediates;
  response.signature = std::string(256, '\x01');
  const cb::x509::CertPool roots = cb::auth::castRoots();
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1717200000));
  const std::string nonce(16, 'n');
  bool untrusted = false;
  for (auto _ : state) {
    cb::Status s = cb::auth::verifyReceiver(response, nonce, "TLS", roots, when);
    if (s.ok()) {
      state.SkipWithError("a hostile reply was accepted");
      return;
    }
    untrusted = s.error().is(cb::errUntrustedCertificate());
    benchmark::DoNotOptimize(s);
  }
  state.counters["KB"] = static_cast<double>(reply.bytes()) / 1000;
  state.counters["untrusted"] = untrusted;
}

const bool registered = [] {
  for (const auto& c : hostile::cases())
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& s) { verifyHostile(s, c); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2);
  return true;
}();

}  // namespace
