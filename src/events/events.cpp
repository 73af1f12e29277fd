/*
 * Builds the output events in two ways: connected and error events become JSON values for a later
 * encoder, while message events are appended directly as text, so a payload is never parsed into a
 * Value.
 */
#include "events/events.h"

#include <utility>

namespace cb {

json::Value connectedEvent(std::string address) {
  return json::Object{{"address", std::move(address)}, {"event", "connected"}};
}

void appendMessageEventLine(std::string& lines, std::string_view ns, std::string_view payload) {
  // The members in the order the sorted map would give them: event, namespace, payload.
  lines += "{\"event\":\"message\",\"namespace\":";
  json::appendText(lines, ns);
  lines += ",\"payload\":";
  // Compacting also drops line feeds between tokens, which keeps the event on one line.
  json::appendCompactRaw(lines, payload);
  lines += "}\n";
}

json::Object castErrorMessage(const Error& error) {
  json::Object m{{"event", "error"}, {"error", error.text()}};
  // Holds references, so the table copies no Error.
  const std::pair<const Error&, const char*> codes[] = {
      {errUntrustedCertificate(), "CAST_UNTRUSTED_CERTIFICATE"},
      {errInvalidAuthentication(), "CAST_INVALID_AUTHENTICATION"},
      {errAuthenticationDeclined(), "CAST_AUTHENTICATION_DECLINED"},
      {errAudioOnly(), "CAST_AUDIO_ONLY"},
  };
  for (const auto& [kind, code] : codes) {
    if (error.is(kind)) {
      m.emplace("code", code);
      break;
    }
  }
  return m;
}

}  // namespace cb
