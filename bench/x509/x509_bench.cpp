// Parse, verify and pool-building costs on the real gen1 chain, and the worst cases of a
// hostile pool whose intermediates all accept each other, with and without name constraints.
#include <benchmark/benchmark.h>

#include "testpki.h"

namespace {

using namespace testpki;
using cb::x509::CertPool;

// Certificates come back in file order, and BM_VerifyGen1 relies on it: entry 0 must be the leaf
// and entry 1 its intermediate. Blocks with another PEM label are skipped.
std::vector<Bytes> gen1Der() {
  std::vector<Bytes> out;
  for (const auto& b : cb::x509::decodePem(readFile(dataPath("chromecast_gen1.pem"))))
    if (b.label == "CERTIFICATE") out.push_back(b.bytes);
  return out;
}

// Called ahead of the timed loops, so loading the roots stays out of the verify figures;
// BM_RootsPoolFromPem times that work by itself.
CertPool roots() {
  CertPool p;
  for (const auto& b : cb::x509::decodePem(readFile(dataPath("cast-roots.pem"))))
    p.add(cb::x509::parseCertificate(b.bytes)->cert);
  return p;
}

void BM_ParseGen1Chain(benchmark::State& state) {
  auto ders = gen1Der();
  for (auto _ : state) {
    for (const auto& d : ders) benchmark::DoNotOptimize(cb::x509::parseCertificate(d));
  }
}
BENCHMARK(BM_ParseGen1Chain)->Unit(benchmark::kMicrosecond);

// What the device check does per connection: pool of the received intermediate, then verify.
void BM_VerifyGen1(benchmark::State& state) {
  auto ders = gen1Der();
  CertPool r = roots();
  auto leaf = cb::x509::parseCertificate(ders[0])->cert;
  auto ica = cb::x509::parseCertificate(ders[1])->cert;
  // A fixed date keeps the outcome the same whenever the benchmark runs, since certificates
  // expire.
  const int64_t now = unixTime(2024, 6, 1);
  for (auto _ : state) {
    CertPool inter;
    inter.add(ica);
    auto chains = cb::x509::verify(leaf, {&r, &inter, now});
    if (!chains) state.SkipWithError(chains.error().text().c_str());
    benchmark::DoNotOptimize(chains);
  }
}
BENCHMARK(BM_VerifyGen1)->Unit(benchmark::kMicrosecond);

void BM_RootsPoolFromPem(benchmark::State& state) {
  std::string pem = readFile(dataPath("cast-roots.pem"));
  for (auto _ : state) {
    CertPool p;
    for (const auto& b : cb::x509::decodePem(pem)) {
      auto c = cb::x509::parseCertificate(b.bytes);
      if (c) p.add(c->cert);
    }
    // A certificate that fails to parse is passed over above, so only this count reveals it.
    if (p.size() != 2) state.SkipWithError("roots did not parse");
  }
}
BENCHMARK(BM_RootsPoolFromPem)->Unit(benchmark::kMicrosecond);

// The intermediates share the seed's name and key, so each can be the issuer of any other by name
// and by signature, and the leaf fits under each. That leaves many paths to try, none of which
// reaches the roots, so a verified chain is the error here.
void BM_HostileIntermediates(benchmark::State& state) {
  Issued seed = issue("Hostile", rsaKey(1), nullptr);
  CertPool hostile;
  for (int i = 0; i < state.range(0); ++i) hostile.add(issue("Hostile", rsaKey(1), &seed).cert);
  Options leafOptions;
  leafOptions.ca = false;
  Issued leaf = issue("Leaf", rsaKey(0), &seed, leafOptions);
  CertPool r = roots();
  for (auto _ : state) {
    auto chains = cb::x509::verify(leaf.cert, {&r, &hostile, unixTime(2024, 6, 1)});
    if (chains) state.SkipWithError("hostile pool verified");
    benchmark::DoNotOptimize(chains);
  }
}
BENCHMARK(BM_HostileIntermediates)->Arg(200)->Unit(benchmark::kMillisecond);

// The same, each intermediate excluding 500 DNS subtrees and the leaf naming 500 hosts: each of
// the 12 intermediates meets a name-constraint check that counts 250000 comparisons.
void BM_HostileNameConstraints(benchmark::State& state) {
  auto dns = [](const std::string& s) { return ia5(s, 0x82); };
  Bytes subtrees, names;
  // No name under .example lies within a .test subtree, so no exclusion matches and ends the check
  // early: 500 names times 500 subtrees give the 250000.
  for (int i = 0; i < 500; ++i) {
    Bytes st = seq({dns("x" + std::to_string(i) + ".test")});
    subtrees.insert(subtrees.end(), st.begin(), st.end());
    Bytes n = dns("n" + std::to_string(i) + ".example");
    names.insert(names.end(), n.begin(), n.end());
  }
  Options ca;
  ca.extensions = {ext("2.5.29.30", false, tlv(0x30, explicitTag(1, subtrees)))};
  Issued seed = issue("Hostile", rsaKey(1), nullptr, ca);
  CertPool hostile;
  for (int i = 0; i < 12; ++i) {
    Options distinct = ca;
    // Shifting notBefore by i makes the certificates differ although name, key and issuer are the
    // same.
    distinct.notBefore += i;
    hostile.add(issue("Hostile", rsaKey(1), &seed, distinct).cert);
  }
  Options leafOptions;
  leafOptions.ca = false;
  leafOptions.extensions = {ext("2.5.29.17", false, tlv(0x30, names))};
  Issued leaf = issue("Leaf", rsaKey(0), &seed, leafOptions);
  CertPool r = roots();
  for (auto _ : state) {
    auto chains = cb::x509::verify(leaf.cert, {&r, &hostile, unixTime(2024, 6, 1)});
    if (chains) state.SkipWithError("hostile pool verified");
    benchmark::DoNotOptimize(chains);
  }
}
BENCHMARK(BM_HostileNameConstraints)->Unit(benchmark::kMillisecond);

}  // namespace
