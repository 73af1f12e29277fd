// The fake receiver's own view of Cast messages and device-authentication records.
//
// Deliberately independent of src/cast and src/auth: the tests check the product's encoding
// against a second, small implementation, so a shared mistake cannot hide itself. Every field
// keeps presence, so tests can tell an absent field from an empty one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cb::testing {

inline constexpr std::string_view kSenderId = "sender-0";
inline constexpr std::string_view kReceiverId = "receiver-0";
inline constexpr std::string_view kHeartbeatNs = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view kDeviceAuthNs = "urn:x-cast:com.google.cast.tp.deviceauth";
inline constexpr uint64_t kString = 0;
inline constexpr uint64_t kBinary = 1;

struct CastFrame {
  std::optional<uint64_t> protocol_version;
  std::optional<std::string> source_id;
  std::optional<std::string> destination_id;
  std::optional<std::string> namespace_;
  std::optional<uint64_t> payload_type;
  std::optional<std::string> payload_utf8;
  std::optional<std::string> payload_binary;
};

// A complete STRING message (all required fields present).
CastFrame stringFrame(std::string_view source, std::string_view destination, std::string_view ns,
                      std::string_view utf8);
// A complete BINARY message.
CastFrame binaryFrame(std::string_view source, std::string_view destination, std::string_view ns,
                      std::string_view bytes);

// Encodes the present fields in field order (no required-field check: tests send broken ones).
std::string encodeBody(const CastFrame& frame);
// The body behind its 4-byte big-endian length.
std::string encodeFrame(const CastFrame& frame);
// Decodes a body; unknown fields are skipped. False on malformed bytes.
bool decodeBody(std::string_view body, CastFrame& out);

// The challenge as the sender puts it in payload_binary.
struct AuthChallenge {
  std::optional<uint64_t> signature_algorithm;
  std::optional<std::string> sender_nonce;
  std::optional<uint64_t> hash_algorithm;
};
// False unless `bytes` is an authMessage holding a challenge.
bool decodeChallenge(std::string_view bytes, AuthChallenge& out);

struct AuthResponse {
  std::optional<std::string> signature;
  std::optional<std::string> client_auth_certificate;
  std::vector<std::string> intermediate_certificate;
  std::optional<uint64_t> signature_algorithm;
  std::optional<std::string> sender_nonce;
  std::optional<uint64_t> hash_algorithm;
};
// authMessage{response}; absent fields are left out.
std::string encodeResponseEnvelope(const AuthResponse& response);
// authMessage{error{error_type}}.
std::string encodeErrorEnvelope(uint64_t errorType);

// Low-level protobuf helpers, for tests that craft odd bytes.
void appendVarint(std::string& out, uint64_t v);
void appendBytesField(std::string& out, uint32_t field, std::string_view bytes);
void appendVarintField(std::string& out, uint32_t field, uint64_t v);

}  // namespace cb::testing
