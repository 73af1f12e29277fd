#include "events/events.h"

#include <utility>

namespace cb {

json::Value connectedEvent(std::string address) {
  return json::Object{{"address", std::move(address)}, {"event", "connected"}};
}

json::Value messageEvent(std::string ns, std::string rawPayload) {
  return json::Object{{"event", "message"},
                      {"namespace", std::move(ns)},
                      {"payload", json::Value::raw(std::move(rawPayload))}};
}

json::Object castErrorMessage(const Error& error) {
  json::Object m{{"event", "error"}, {"error", error.text()}};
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
