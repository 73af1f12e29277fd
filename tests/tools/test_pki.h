// A throw-away PKI for the fake receiver, made at run time with OpenSSL: a root CA, an
// intermediate CA and an RSA 2048 device certificate with digitalSignature usage (and a twin
// restricted to audio by its certificate policy), plus self-signed TLS certificates with any
// lifetime. None of it chains to the packaged Cast roots.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace cb::testing {

struct Credential {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string der;
};

struct TestPki {
  Credential root;
  Credential intermediate;
  Credential device;
  Credential audioOnlyDevice;  // the device's key, carrying the audio-only policy
  std::string rootPem() const;  // the root alone, as the test-roots binary reads it
};

// Made once per process: RSA key generation is slow, and every test can share one chain.
const TestPki& testPki();

// A self-signed receiver TLS certificate valid from notBefore to notAfter (whole seconds).
// All of them share one RSA 2048 key.
Credential makeTlsCredential(time_t notBefore, time_t notAfter);

// RSASSA-PKCS1-v1_5 over `data` with SHA-256 (sha256 true) or SHA-1, by the credential's key.
std::string sign(const Credential& signer, std::string_view data, bool sha256 = true);

std::string toPem(X509* cert);

// Every certificate of a PEM text, as DER, in order.
std::vector<std::string> certificatesFromPem(std::string_view pem);
// The first certificate of `certPem` with the private key of `keyPem`; aborts when unreadable.
Credential loadCredential(std::string_view certPem, std::string_view keyPem);
// The whole content of a file; aborts when unreadable.
std::string readFile(const std::string& path);

}  // namespace cb::testing
