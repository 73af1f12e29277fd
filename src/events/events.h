// The events written on standard output, and the error event of any error.
//
//   {"address":"127.0.0.1","event":"connected"}
//   {"event":"message","namespace":"urn:x-cast:...","payload":{...}}
//   {"code":"CAST_AUDIO_ONLY","error":"Cast certificate is restricted to audio","event":"error"}
#pragma once

#include <string>

#include "base/error.h"
#include "events/error_kinds.h"
#include "json/json.h"

namespace cb {

// address: the host part of the connection's local address.
json::Value connectedEvent(std::string address);

// Appends the "message" event's whole line, line feed included, built straight from the
// received bytes. `payload` must hold one valid JSON value (json::valid: the caller tests it,
// once); it is written compacted, as received.
void appendMessageEventLine(std::string& lines, std::string_view ns, std::string_view payload);

// The members of the error event: "error" (the whole text), "event", and "code" when the error
// is or wraps one of the four kinds, tested in the order untrusted certificate, invalid
// authentication, declined, audio only.
json::Object castErrorMessage(const Error& error);

}  // namespace cb
