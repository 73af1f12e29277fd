// X.509 for receiver authentication: PEM decoding, lenient certificate parsing, trust pools,
// chain verification and the RSA PKCS#1 v1.5 check of the device signature.
//
// Everything here is our own DER code; OpenSSL is used only for digests and signature checks.
// Parsed certificates are immutable owned copies, shared by pointer between pools and chains.
// All functions are safe to call from several threads on shared const data.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace cb::x509 {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// PEM

struct PemBlock {
  std::string label;        // text between "-----BEGIN " and "-----", e.g. "CERTIFICATE"
  bool hasHeaders = false;  // "Key: value" lines stood between the begin line and the body
  Bytes bytes;              // the decoded body
};

// Every well-formed PEM block of `text`, in order. A malformed block (bad base64, missing or
// mismatched end line) is skipped and the search resumes after its begin line. Never fails.
[[nodiscard]] std::vector<PemBlock> decodePem(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Certificates

enum class SignatureAlgorithm {
  unknown,
  md2WithRsa, md5WithRsa,
  sha1WithRsa, sha256WithRsa, sha384WithRsa, sha512WithRsa,
  sha256WithRsaPss, sha384WithRsaPss, sha512WithRsaPss,
  dsaWithSha1, dsaWithSha256,
  ecdsaWithSha1, ecdsaWithSha256, ecdsaWithSha384, ecdsaWithSha512,
  ed25519,
};
// Conventional name: "SHA1-RSA", "MD5-RSA", "SHA256-RSAPSS", "ECDSA-SHA256", "Ed25519", ...
// ("0" for unknown).
std::string_view signatureAlgorithmName(SignatureAlgorithm alg);

enum class PublicKeyKind { unknown, rsa, ec, dsa, ed25519 };

struct PublicKey {
  PublicKeyKind kind = PublicKeyKind::unknown;
  std::string algorithmOid;  // dotted, e.g. "1.2.840.113549.1.1.1"
  Bytes spki;                // the whole SubjectPublicKeyInfo as encoded
  // RSA (rsaEncryption or RSAES-OAEP): big-endian magnitudes without leading zeros.
  Bytes rsaModulus, rsaExponent;
  int rsaModulusBits = 0;    // position of the highest set bit; 0 for a non-positive modulus
  int dsaPrimeBits = 0;      // DSA: bit length of the prime p
};

struct Name {
  Bytes der;                 // the whole Name (SEQUENCE OF RDN) as encoded; compare with this
  std::vector<Bytes> rdns;   // each RelativeDistinguishedName (SET) as encoded, in order
  std::string commonName;    // the last CN as UTF-8, empty when none
  std::string organization;  // the first O as UTF-8, empty when none
};

struct BasicConstraints {
  bool present = false;
  bool isCA = false;
  std::optional<int> maxPathLen;  // absent: no limit
};

// Key usage bits: bit i of the KeyUsage BIT STRING is (1 << i).
namespace keyUsage {
inline constexpr uint16_t digitalSignature = 1 << 0;
inline constexpr uint16_t contentCommitment = 1 << 1;
inline constexpr uint16_t keyEncipherment = 1 << 2;
inline constexpr uint16_t dataEncipherment = 1 << 3;
inline constexpr uint16_t keyAgreement = 1 << 4;
inline constexpr uint16_t keyCertSign = 1 << 5;
inline constexpr uint16_t cRLSign = 1 << 6;
inline constexpr uint16_t encipherOnly = 1 << 7;
inline constexpr uint16_t decipherOnly = 1 << 8;
}  // namespace keyUsage

struct IpNet {
  Bytes ip, mask;  // both 4 or both 16 bytes; mask is a contiguous prefix
};

struct NameConstraints {
  bool present = false;
  std::vector<std::string> permittedDns, excludedDns;      // "example.com" or ".example.com"
  std::vector<std::string> permittedEmail, excludedEmail;  // mailbox, domain or ".domain"
  std::vector<std::string> permittedUri, excludedUri;      // host domain constraints
  std::vector<IpNet> permittedIp, excludedIp;
  std::vector<Name> permittedDirectory, excludedDirectory;  // RDN-prefix constraints
};

struct Certificate {
  Bytes der;                       // the whole certificate as received
  std::array<uint8_t, 32> fingerprint{};  // SHA-256 of der
  size_t tbsOffset = 0, tbsSize = 0;
  std::span<const uint8_t> tbs() const { return {der.data() + tbsOffset, tbsSize}; }

  int version = 1;                 // 1, 2 or 3
  Bytes serial;                    // INTEGER content as encoded (two's complement)
  // The serial as text, e.g. "2", "-5"; hexadecimal "0x..." beyond 1024 octets. Made on demand:
  // its cost grows with the square of the length.
  std::string serialDecimal() const;
  SignatureAlgorithm signatureAlgorithm = SignatureAlgorithm::unknown;
  Bytes signature;                 // the signature BIT STRING's octets

  Name issuer, subject;
  int64_t notBefore = 0, notAfter = 0;  // unix seconds, UTC
  PublicKey publicKey;

  // Extensions (interpreted for version 3 only).
  BasicConstraints basicConstraints;
  bool keyUsagePresent = false;
  uint16_t keyUsage = 0;           // keyUsage:: bits
  Bytes subjectKeyId, authorityKeyId;  // empty when absent
  std::vector<std::string> policies;   // certificate policy OIDs, dotted, in extension order
  std::vector<std::string> dnsNames, emailAddresses, uris;  // subject alternative names
  std::vector<Bytes> ipAddresses;  // 4 or 16 bytes each
  bool sanHasBadIp = false;        // a SAN IP of another length was dropped
  std::vector<Name> directoryNames;  // directoryName SANs
  bool sanHasBadDirectoryName = false;  // an undecodable directoryName SAN was dropped
  NameConstraints nameConstraints;
  // Critical extensions this parser does not understand, dotted, in order. The verifier
  // rejects a certificate that has any.
  std::vector<std::string> unhandledCriticalExtensions;
};

struct ParsedCertificate {
  std::shared_ptr<const Certificate> cert;
  std::vector<std::string> deviations;  // non-fatal faults, in the order found
};

// Lenient parse of one DER certificate: strict DER first, then lax (non-minimal INTEGERs,
// PrintableStrings with characters outside the set, empty OIDs), the strict failure recorded
// as a deviation. Fatal faults return an error ("trailing data", "x509: ..."). Does not check
// notBefore <= notAfter, nor any signature.
[[nodiscard]] Result<ParsedCertificate> parseCertificate(std::span<const uint8_t> der);

// ---------------------------------------------------------------------------------------------
// Pools and verification

// A set of certificates indexed by subject key identifier and by subject DER, each index in
// insertion order. Adding a certificate whose DER equals one already present does nothing; the
// test costs the same however many certificates share a subject.
class CertPool {
 public:
  void add(std::shared_ptr<const Certificate> cert);
  size_t size() const { return certs_.size(); }
  const std::vector<std::shared_ptr<const Certificate>>& certificates() const { return certs_; }
  // Indexes into certificates() of the candidate issuers of `child`: those whose SKI equals
  // its AKI, else (no AKI, or no match) those whose subject equals its issuer; in insertion
  // order.
  const std::vector<size_t>& candidates(const Certificate& child) const;

 private:
  std::vector<std::shared_ptr<const Certificate>> certs_;
  std::unordered_map<std::string, std::vector<size_t>> bySki_, bySubject_;
  std::unordered_map<std::string, size_t> byFingerprint_;
};

// The verification instant is `time` + `nanoseconds` / 1e9 (unix, UTC). Certificate bounds are
// whole seconds and inclusive: a certificate whose notAfter is `time` has expired once
// `nanoseconds` is positive. Error texts show the instant rounded down to the second.
struct VerifyOptions {
  const CertPool* roots = nullptr;
  const CertPool* intermediates = nullptr;  // may be null
  int64_t time = 0;                         // unix seconds
  uint32_t nanoseconds = 0;                 // fraction of the second, below 1000000000

  // Sets time and nanoseconds from a wall-clock instant (rounded towards the past).
  void setTime(std::chrono::system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    time = whole.count();
    nanoseconds = static_cast<uint32_t>((since - whole).count());
  }
};

using Chain = std::vector<std::shared_ptr<const Certificate>>;  // leaf first, root last

// Every chain from `leaf` to a root, in the order found (depth first, roots before
// intermediates), or the verifier's error ("x509: certificate signed by unknown authority",
// "x509: certificate has expired or is not yet valid: ...", ...). Extended key usage is never
// tested; roots are trusted without checking their own signature. At most 100 signature checks.
[[nodiscard]] Result<std::vector<Chain>> verify(const std::shared_ptr<const Certificate>& leaf,
                                                const VerifyOptions& options);

// Whether `parent` may sign `child` and its signature over child's TBS verifies. Errors:
// "x509: invalid signature: parent certificate cannot sign this kind of certificate",
// "x509: cannot verify signature: insecure algorithm MD5-RSA",
// "x509: cannot verify signature: algorithm unimplemented", or the key's mismatch text.
[[nodiscard]] Status checkSignatureFrom(const Certificate& child, const Certificate& parent);

enum class Hash { sha1, sha256, sha384, sha512 };

// RSASSA-PKCS1-v1_5 check of `signature` over `message` (hashed here with `hash`) under the
// certificate's RSA key. Errors: "crypto/rsa: verification error" on mismatch,
// "x509: certificate has no RSA public key" when the key is not RSA.
[[nodiscard]] Status verifyPkcs1(const Certificate& cert, Hash hash,
                                 std::span<const uint8_t> message,
                                 std::span<const uint8_t> signature);

// "2025-03-09T16:44:39Z".
std::string rfc3339(int64_t unixSeconds);

}  // namespace cb::x509
