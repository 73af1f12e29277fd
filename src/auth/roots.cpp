#include "auth/roots.h"

#include "base/output.h"
#include "platform/process.h"

namespace cb::auth {

Result<x509::CertPool> rootsFromPEM(std::string_view pem) {
  x509::CertPool pool;
  for (const x509::PemBlock& block : x509::decodePem(pem)) {
    if (block.label != "CERTIFICATE" || block.hasHeaders) continue;
    Result<x509::ParsedCertificate> parsed = x509::parseCertificate(block.bytes);
    if (!parsed) continue;  // deviations are tolerated, fatal faults skip the block
    pool.add(parsed->cert);
  }
  if (pool.size() == 0) return Error("no usable certificate in the roots PEM");
  return pool;
}

x509::CertPool castRoots() { return detail::rootsOrExit(castRootsPEM()); }

x509::CertPool detail::rootsOrExit(std::string_view pem) {
  Result<x509::CertPool> pool = rootsFromPEM(pem);
  if (!pool) {
    // An internal fault of the build, not an outcome to report as an event.
    (void)standardError().write("invalid packaged Cast roots\n");
    platform::exitProcess(1);
  }
  return std::move(*pool);
}

}  // namespace cb::auth
