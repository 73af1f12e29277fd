/*
 * Decides whether a decoded response proves the peer's identity, in steps that each return at the
 * first failure. The plain field checks come before any certificate is parsed; the chain then ties
 * the device key to the given roots, and the signature ties that key to this TLS certificate. The
 * error kind tells the outcomes apart: invalid, untrusted or audio-only.
 */
#include "auth/verify.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cb::auth {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An absent signature_algorithm passes but a present 0 does not, whereas hash_algorithm may be
// absent, 0 or 1.
bool answersChallenge(const AuthResponse& r, std::string_view nonce) {
  if (!r.sender_nonce.empty() && r.sender_nonce != nonce) return false;
  if (r.hash_algorithm && *r.hash_algorithm > 1) return false;
  if (r.signature_algorithm && *r.signature_algorithm != 1) return false;
  return true;
}

// A certificate without basic constraints counts as no CA, but one without a key usage extension
// is refused.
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

}  // namespace

Status verifyReceiver(const AuthResponse& response, std::string_view nonce,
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
  // Refers into the certificate that `device` holds, so `device` must stay in scope until the
  // signature check.
  const x509::Certificate& deviceCert = *device->cert;
  if (!isSigningCertificate(deviceCert)) {
    return Error::wrap("%w: device signing certificate", errInvalidAuthentication());
  }

  x509::CertPool intermediates;
  // One intermediate that fails to parse ends the check, unlike rootsFromPEM, which passes over
  // bad blocks.
  for (const std::string& der : response.intermediate_certificate) {
    Result<x509::ParsedCertificate> parsed = x509::parseCertificate(bytesOf(der));
    if (!parsed) {
      return Error::wrap("%w: intermediate certificate: %w", errInvalidAuthentication(),
                         parsed.error());
    }
    intermediates.add(parsed->cert);
  }

  x509::VerifyOptions options;
  // The options keep plain pointers, so both pools must outlive the verify call.
  options.roots = &roots;
  options.intermediates = &intermediates;
  options.setTime(verificationTime);
  Result<std::vector<x509::Chain>> chains = x509::verify(device->cert, options);
  if (!chains) return Error::wrap("%w: %w", errUntrustedCertificate(), chains.error());
  // Only the first chain decides: the one a device is normally shipped with.
  if (!chains->empty() && carriesAudioOnly(chains->front())) return errAudioOnly();

  // The order is fixed: nonce first, then the certificate bytes as received. The response's own
  // nonce is used, so when it is empty the signature covers the certificate alone.
  std::string signedData;
  signedData.reserve(response.sender_nonce.size() + tlsCertificateDER.size());
  signedData.append(response.sender_nonce).append(tlsCertificateDER);
  // Absent and 0 both select SHA-1. Any other value is 1 here, because answersChallenge has
  // refused larger ones.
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
