// Test-time certificates and signatures made with OpenSSL (keys of exact sizes, device and CA
// certificates with chosen extensions, PKCS#1 signatures) and the PEM fixtures of tests/data/auth.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cb::testpki {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key rsaKey(int bits);
Key ecKey();  // P-256
Key keyFromPem(std::string_view pem);

struct CertTemplate {
  std::string commonName;
  int64_t notBefore = 0;  // seconds since 1970, UTC
  int64_t notAfter = 0;
  bool ca = false;
  int pathLen = -1;      // for a CA; -1 leaves it unlimited
  std::string keyUsage;  // OpenSSL's text form, e.g. "critical,digitalSignature"; empty: none
  std::vector<std::string> policies;  // dotted identifiers
  long serial = 1;
  const EVP_MD* digest = nullptr;  // SHA-256 when null
};

// DER of a certificate for `subject`'s public key, signed with `issuerKey`. With an empty
// `issuerDer` the certificate is self-issued.
std::string makeCert(const CertTemplate& tmpl, EVP_PKEY* subject, EVP_PKEY* issuerKey,
                     const std::string& issuerDer);

// RSASSA-PKCS1-v1_5 signature of `data` with the digest `md`.
std::string sign(EVP_PKEY* key, std::string_view data, const EVP_MD* md);

struct PemBlock {
  std::string label;
  std::string data;
};
std::string readFile(const std::string& path);
std::vector<PemBlock> pemBlocks(std::string_view text);
// DER of every CERTIFICATE block of a fixture, in file order.
std::vector<std::string> certificates(const std::string& path);

// Validity bounds of a DER certificate, unix seconds.
int64_t notBefore(const std::string& der);
int64_t notAfter(const std::string& der);
// "2025-03-09T16:44:39Z"
std::string utcText(int64_t unixSeconds);
// Whether `child` names `parent`'s subject as its issuer.
bool issuerIs(const std::string& child, const std::string& parent);
// A CERTIFICATE PEM block around `der`.
std::string toPem(const std::string& der);

// Path of a fixture under tests/data/auth/.
std::string fixture(const std::string& name);

}  // namespace cb::testpki
