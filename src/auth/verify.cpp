#include "auth/verify.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cb::auth {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool answersChallenge(const authResponse& r, std::string_view nonce) {
  if (!r.sender_nonce.empty() && r.sender_nonce != nonce) return false;
  if (r.hash_algorithm && *r.hash_algorithm > 1) return false;
  if (r.signature_algorithm && *r.signature_algorithm != 1) return false;
  return true;
}

bool isSigningCertificate(const x509::Certificate& c) {
  return c.publicKey.kind == x509::PublicKeyKind::rsa && c.publicKey.rsaModulusBits >= 2048 &&
         !(c.basicConstraints.present && c.basicConstraints.isCA) && c.keyUsagePresent &&
         (c.keyUsage & x509::keyUsage::digitalSignature) != 0;
}

bool carriesAudioOnly(const x509::Chain& chain) {
  for (const auto& cert : chain) {
    for (const auto& policy : cert->policies) {
      if (policy == audioOnlyPolicy) return true;
    }
  }
  return false;
}

using CertPtr = std::shared_ptr<const x509::Certificate>;

int64_t oneSecondEarlier(int64_t t) {
  return t > std::numeric_limits<int64_t>::min() ? t - 1 : t;
}

CertPtr endingEarlier(const CertPtr& c) {
  auto copy = std::make_shared<x509::Certificate>(*c);
  copy->notAfter = oneSecondEarlier(copy->notAfter);
  return copy;
}

x509::CertPool endingEarlier(const x509::CertPool& pool) {
  x509::CertPool out;
  for (const CertPtr& c : pool.certificates()) out.add(endingEarlier(c));
  return out;
}

// The chain verifier counts in whole seconds, as certificate bounds do. At an instant t with
// s < t < s + 1, "not before" decides as at s, but a certificate whose notAfter is s has already
// expired. When such a certificate takes part, the search runs at s over copies whose notAfter
// lies one second earlier, which decides exactly as the originals at t; the verifier's one text
// that shows a notAfter then gets the original bound back.
Result<std::vector<x509::Chain>> findChains(const CertPtr& leaf, const x509::CertPool& roots,
                                            const x509::CertPool& intermediates,
                                            std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const auto whole = floor<seconds>(since);
  x509::VerifyOptions options;
  options.time = whole.count();
  auto endsAtS = [&](const CertPtr& c) { return c->notAfter == options.time; };
  auto poolEndsAtS = [&](const x509::CertPool& p) {
    return std::any_of(p.certificates().begin(), p.certificates().end(), endsAtS);
  };
  if (since == whole || !(endsAtS(leaf) || poolEndsAtS(roots) || poolEndsAtS(intermediates))) {
    options.roots = &roots;
    options.intermediates = &intermediates;
    return x509::verify(leaf, options);
  }

  const x509::CertPool earlierRoots = endingEarlier(roots);
  const x509::CertPool earlierIntermediates = endingEarlier(intermediates);
  options.roots = &earlierRoots;
  options.intermediates = &earlierIntermediates;
  Result<std::vector<x509::Chain>> chains = x509::verify(endingEarlier(leaf), options);
  if (chains) return chains;

  const std::string prefix =
      "x509: certificate has expired or is not yet valid: current time " +
      x509::rfc3339(options.time) + " is after ";
  const std::string& text = chains.error().text();
  if (text.rfind(prefix, 0) != 0) return chains;
  const std::string_view shown = std::string_view(text).substr(prefix.size());
  auto restore = [&](const CertPtr& c) -> std::optional<Error> {
    if (x509::rfc3339(oneSecondEarlier(c->notAfter)) != shown) return std::nullopt;
    return Error(prefix + x509::rfc3339(c->notAfter));
  };
  if (auto e = restore(leaf)) return *e;
  for (const x509::CertPool* pool : {&roots, &intermediates}) {
    for (const CertPtr& c : pool->certificates()) {
      if (auto e = restore(c)) return *e;
    }
  }
  return chains;
}

}  // namespace

Status verifyReceiver(const authResponse& response, std::string_view nonce,
                      std::string_view tlsCertificateDER, const x509::CertPool& roots,
                      std::chrono::system_clock::time_point verificationTime) {
  if (!answersChallenge(response, nonce)) {
    return Error::wrap("%w challenge response", errInvalidAuthentication());
  }

  Result<x509::ParsedCertificate> device =
      x509::parseCertificate(bytesOf(response.client_auth_certificate));
  if (!device) {
    return Error::wrap("%w: device certificate: %w", errInvalidAuthentication(), device.error());
  }
  const x509::Certificate& deviceCert = *device->cert;
  if (!isSigningCertificate(deviceCert)) {
    return Error::wrap("%w: device signing certificate", errInvalidAuthentication());
  }

  x509::CertPool intermediates;
  for (const std::string& der : response.intermediate_certificate) {
    Result<x509::ParsedCertificate> parsed = x509::parseCertificate(bytesOf(der));
    if (!parsed) {
      return Error::wrap("%w: intermediate certificate: %w", errInvalidAuthentication(),
                         parsed.error());
    }
    intermediates.add(parsed->cert);
  }

  Result<std::vector<x509::Chain>> chains =
      findChains(device->cert, roots, intermediates, verificationTime);
  if (!chains) return Error::wrap("%w: %w", errUntrustedCertificate(), chains.error());
  // Only the first chain decides: the one a device is normally shipped with.
  if (!chains->empty() && carriesAudioOnly(chains->front())) return errAudioOnly();

  std::string signedData;
  signedData.reserve(response.sender_nonce.size() + tlsCertificateDER.size());
  signedData.append(response.sender_nonce).append(tlsCertificateDER);
  const x509::Hash hash =
      response.hash_algorithm.value_or(0) != 0 ? x509::Hash::sha256 : x509::Hash::sha1;
  if (Status s =
          x509::verifyPkcs1(deviceCert, hash, bytesOf(signedData), bytesOf(response.signature));
      !s) {
    return Error::wrap("%w signature: %w", errInvalidAuthentication(), s.error());
  }
  return ok();
}

}  // namespace cb::auth
