// verifyReceiver on the real first-generation device (its SHA-1 signature over "STRING"), and
// castRoots(), which every connection pays for.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "auth/roots.h"
#include "auth/verify.h"

namespace {

std::string readFile(const std::string& name) {
  // A file that cannot be opened gives an empty string, with no error raised here; the check ahead
  // of the timed loop in BM_VerifyReceiverGen1 is what would catch it.
  std::ifstream in(std::string(CB_SOURCE_DIR) + "/tests/data/auth/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text(const cb::x509::Bytes& b) { return std::string(b.begin(), b.end()); }

void BM_VerifyReceiverGen1(benchmark::State& state) {
  cb::auth::AuthResponse r;
  bool first = true;
  for (const auto& block : cb::x509::decodePem(readFile("chromecast_gen1.pem"))) {
    if (block.label != "CERTIFICATE") continue;
    // The first certificate in the file is taken as the device's own, and those after it become
    // intermediates in file order.
    if (first) {
      r.client_auth_certificate = text(block.bytes);
      first = false;
    } else {
      r.intermediate_certificate.push_back(text(block.bytes));
    }
  }
  std::string message;
  for (const auto& block : cb::x509::decodePem(readFile("2ZZBG9_FA8FCA3EF91A.pem"))) {
    if (block.label == "MESSAGE") message = text(block.bytes);
    if (block.label == "SIGNATURE SHA1") r.signature = text(block.bytes);
  }
  const cb::x509::CertPool roots = cb::auth::castRoots();
  // 2025-01-01 00:00 UTC. A fixed time keeps certificate expiry from changing the result as the
  // calendar moves on.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1735689600));
  const std::string nonce(16, 'n');
  // One untimed run comes first, so that the loop below cannot quietly time an early refusal.
  if (!cb::auth::verifyReceiver(r, nonce, message, roots, when).ok()) {
    state.SkipWithError("the gen1 response does not verify");
    return;
  }
  for (auto _ : state) {
    cb::Status s = cb::auth::verifyReceiver(r, nonce, message, roots, when);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_VerifyReceiverGen1)->Unit(benchmark::kMicrosecond);

void BM_CastRoots(benchmark::State& state) {
  for (auto _ : state) {
    // The pool is destroyed at the end of each pass, so the figure covers freeing it as well as
    // building it.
    cb::x509::CertPool pool = cb::auth::castRoots();
    benchmark::DoNotOptimize(pool);
  }
}
BENCHMARK(BM_CastRoots)->Unit(benchmark::kMicrosecond);

}  // namespace
