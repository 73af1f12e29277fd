// The Cast channel records and constants: CastMessage, AuthError and their proto2 encoding.
//
// Records own their texts and bytes (decoding copies them out of the input). Every field has
// presence; read an absent text with `orEmpty` and an absent enum with `value_or(...{})`.
// Texts are byte strings: nothing checks or converts their character encoding. Enum numbers
// outside the declared values are kept as they arrived (e.g. PayloadType{7}). Members are named
// as the proto2 fields they hold (`payload_utf8`; `namespace_`, namespace being a keyword), so
// that the mapping to the wire stays obvious.
//
// Decode failures: "unexpected EOF", "proto: can't skip unknown wire type %d" and
// "proto: required field %q not set" (see protowire/wire.h). Encoding fails only when a
// required field is absent, with the same required-field text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protowire/wire.h"

namespace cb::cast {

inline constexpr std::string_view senderID = "sender-0";
inline constexpr std::string_view receiverID = "receiver-0";
inline constexpr std::string_view heartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view deviceAuthNamespace = "urn:x-cast:com.google.cast.tp.deviceauth";

enum class ProtocolVersion : int32_t { CASTV2_1_0 = 0 };
enum class PayloadType : int32_t { STRING = 0, BINARY = 1 };

struct CastMessage {
  std::optional<ProtocolVersion> protocol_version;  // 1, required
  std::optional<std::string> source_id;             // 2, required
  std::optional<std::string> destination_id;        // 3, required
  std::optional<std::string> namespace_;            // 4 "namespace", required
  std::optional<PayloadType> payload_type;          // 5, required
  std::optional<std::string> payload_utf8;          // 6, a JSON text when STRING
  std::optional<std::string> payload_binary;        // 7, an encoded record when BINARY

  friend bool operator==(const CastMessage&, const CastMessage&) = default;
};

enum class ErrorType : int32_t { INTERNAL_ERROR = 0, NO_TLS = 1 };

struct AuthError {
  std::optional<ErrorType> error_type;  // 1, required

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

inline std::string_view orEmpty(const std::optional<std::string>& f) {
  return f ? std::string_view(*f) : std::string_view();
}

// CastMessage. `appendEncoded` appends to `out` (the transport puts the frame length in front);
// on failure `out` is unchanged.
Status appendEncoded(std::string& out, const CastMessage& m);
Result<CastMessage> decodeCastMessage(std::string_view bytes);

// AuthError, read only inside the records that nest it (AuthMessage field 3): `merge` reads one
// occurrence into `m` (a later occurrence merges into an earlier one), `missing` names its absent
// required field ("" when complete). Use them with protowire::Reader::message and
// protowire::Missing.
void merge(protowire::Reader& r, AuthError& m);
std::string missing(const AuthError& m);

// The same pair for CastMessage, used by decodeCastMessage.
void merge(protowire::Reader& r, CastMessage& m);
std::string missing(const CastMessage& m);

}  // namespace cb::cast
