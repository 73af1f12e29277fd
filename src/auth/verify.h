// verifyReceiver: does this AuthResponse prove that the TLS peer is a genuine Cast device?
//
// In order, the first failure ending the check:
//   1. the response's sender_nonce is empty or equals `nonce`; hash_algorithm absent, 0 or 1;
//      signature_algorithm absent or 1                      "%w challenge response"
//   2. the device certificate parses (leniently)           "%w: device certificate: %w"
//   3. it has an RSA key of >= 2048 bits, is no CA and allows digital signatures
//                                                          "%w: device signing certificate"
//   4. every intermediate parses                           "%w: intermediate certificate: %w"
//   5. it chains to `roots` at `verificationTime`         "%w: %w" (untrusted, verifier's error)
//   6. no certificate of the first chain carries the audio-only policy   errAudioOnly, bare
//   7. the signature over sender_nonce || TLS certificate verifies with SHA-256 (hash_algorithm
//      present and not 0) or SHA-1                         "%w signature: %w"
// Errors wrap errInvalidAuthentication unless said otherwise. Inputs are not changed. A
// certificate is valid from its notBefore to its notAfter second, both included, at the full
// precision of the verification time (half a second after notAfter it has expired); the
// verifier's texts show times in whole seconds, rounded down.
#pragma once

#include <chrono>
#include <string_view>

#include "auth/records.h"
#include "base/result.h"
#include "events/error_kinds.h"
#include "x509/x509.h"

namespace cb::auth {

// Restricts a device to audio; such receivers are refused.
inline constexpr std::string_view audioOnlyPolicy = "1.3.6.1.4.1.11129.2.5.2";

Status verifyReceiver(const AuthResponse& response, std::string_view nonce,
                      std::string_view tlsCertificateDER, const x509::CertPool& roots,
                      std::chrono::system_clock::time_point verificationTime);

}  // namespace cb::auth
