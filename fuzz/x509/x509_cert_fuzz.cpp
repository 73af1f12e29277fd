// Arbitrary bytes as one or more concatenated DER certificates: the first is the leaf, the
// rest intermediates (with the real gen1 intermediate), verified against the packaged roots.
#include <fstream>
#include <sstream>

#include "x509/der.h"
#include "x509/x509.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Self-issued certificates, those whose subject and issuer match byte for byte, become roots and
// the rest intermediates; blocks that do not parse are skipped.
struct Fixture {
  cb::x509::CertPool roots;
  std::vector<std::shared_ptr<const cb::x509::Certificate>> extra;
  Fixture() {
    for (const char* f : {CB_SOURCE_DIR "/tests/data/x509/cast-roots.pem", CB_SOURCE_DIR "/tests/data/x509/chromecast_gen1.pem"}) {
      for (const auto& b : cb::x509::decodePem(readFile(f))) {
        auto c = cb::x509::parseCertificate(b.bytes);
        if (!c) continue;
        if (c->cert->subject.der == c->cert->issuer.der) roots.add(c->cert);
        else extra.push_back(c->cert);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and shared by all later inputs, so the PEM files are read once.
  static const Fixture fixture;
  std::span<const uint8_t> in(data, size);
  (void)cb::x509::parseCertificate(in);  // the whole input, trailing bytes included

  std::vector<std::shared_ptr<const cb::x509::Certificate>> certs;
  cb::x509::der::Context ctx;
  cb::x509::der::Reader r(in, &ctx);
  // The cap of 8 counts parsed certificates only: elements that parse as DER but not as a
  // certificate are passed over.
  while (!r.empty() && certs.size() < 8) {
    cb::x509::der::Tag tag;
    cb::x509::der::Reader contents;
    std::span<const uint8_t> element;
    // A malformed element ends the splitting, but certificates already collected are still
    // verified.
    if (!r.readAny(&tag, &contents, &element)) break;
    auto c = cb::x509::parseCertificate(element);
    if (c) certs.push_back(c->cert);
  }
  // The leaf is the first element that parsed, which need not be the first in the input.
  if (certs.empty()) return 0;
  cb::x509::CertPool intermediates;
  for (size_t i = 1; i < certs.size(); ++i) intermediates.add(certs[i]);
  for (const auto& c : fixture.extra) intermediates.add(c);
  // Both ends of the leaf's own validity are tried, so its dates alone need not stop every run.
  for (int64_t t : {int64_t{1717200000}, certs[0]->notBefore, certs[0]->notAfter}) {
    auto chains = cb::x509::verify(certs[0], {&fixture.roots, &intermediates, t});
    if (chains) {
      for (const auto& chain : *chains)
        if (chain.empty() || chain.front() != certs[0]) __builtin_trap();
    }
  }
  return 0;
}
