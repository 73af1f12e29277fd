// The device-authentication records carried in the payload_binary of a BINARY CastMessage on
// the device-auth namespace: the challenge we send, the receiver's response, and the envelope.
//
// Optional numbers keep presence (absent and 0 mean different things to the verifier). Byte
// fields are plain owned byte strings: the verifier only looks at their length, so an absent
// and a present empty one are the same. A decoded record shares no storage with its input.
// Members are named as the proto2 fields they hold (`sender_nonce`).
//
// Decode failures are those of protowire ("unexpected EOF", "proto: can't skip unknown wire
// type %d") and "proto: required field %q not set" with the dotted path, e.g.
// "response.signature", "response.client_auth_certificate" (reported when both are missing) or
// "error.error_type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cast/message.h"

namespace cb::auth {

struct AuthChallenge {
  std::optional<uint32_t> signature_algorithm;  // 1
  std::string sender_nonce;                     // 2, written when not empty
  std::optional<uint32_t> hash_algorithm;       // 3
};

struct AuthResponse {
  std::string signature;                              // 1, required
  std::string client_auth_certificate;                // 2, required, DER
  std::vector<std::string> intermediate_certificate;  // 3, DER, in the order received
  std::optional<uint32_t> signature_algorithm;        // 4
  std::string sender_nonce;                           // 5
  std::optional<uint32_t> hash_algorithm;             // 6
};

struct AuthMessage {
  std::optional<AuthChallenge> challenge;  // 1
  std::optional<AuthResponse> response;    // 2
  std::optional<cast::AuthError> error;    // 3, only its presence matters
};

inline constexpr size_t kNonceSize = 16;
// 0A 16 | 08 01 | 12 10 <nonce> | 18 01
inline constexpr size_t kChallengeEnvelopeSize = 24;

Result<AuthMessage> decodeAuthMessage(std::string_view bytes);

// Writes the present fields of `c` in ascending number (sender_nonce when not empty); the
// program encodes no other record of this file, it only sends challenges.
void write(protowire::Writer& w, const AuthChallenge& c);

// The encoded envelope of a challenge asking for RSA PKCS#1 v1.5 with SHA-256 over `nonce`
// (kNonceSize bytes): always kChallengeEnvelopeSize bytes, the nonce at offsets 6..21.
std::string challengeEnvelope(std::string_view nonce);

}  // namespace cb::auth
