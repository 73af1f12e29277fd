#include "auth/authenticate.h"

#include <cstdint>
#include <string>

#include "auth/records.h"
#include "auth/verify.h"
#include "platform/random.h"

namespace cb::auth {
namespace {

// The bounds are compared in whole seconds, so certificate times far outside the clock's range
// (year 9999 and beyond) cannot overflow. With s = floor(start) and a fraction f in [0, 1):
// start < notBefore iff s < notBefore; start > notAfter iff s > notAfter, or s == notAfter and
// f > 0; notAfter > start + L iff notAfter > s + L (notAfter being whole).
bool lifetimeAcceptable(const TlsCertificate& c, std::chrono::system_clock::time_point start) {
  using namespace std::chrono;
  const auto since = start.time_since_epoch();
  const auto whole = floor<seconds>(since);
  const int64_t s = whole.count();
  const bool fraction = since != whole;
  if (s < c.notBefore) return false;
  if (s > c.notAfter || (s == c.notAfter && fraction)) return false;
  return c.notAfter <= s + maxTLSCertificateLifetime.count();
}

cast::CastMessage challengeMessage(std::string_view nonce) {
  cast::CastMessage m;
  m.protocol_version = cast::ProtocolVersion::CASTV2_1_0;
  m.source_id = std::string(cast::senderID);
  m.destination_id = std::string(cast::receiverID);
  m.namespace_ = std::string(cast::deviceAuthNamespace);
  m.payload_type = cast::PayloadType::BINARY;
  m.payload_binary = challengeEnvelope(nonce);
  return m;
}

bool isAuthReply(const cast::CastMessage& m) {
  return cast::orEmpty(m.namespace_) == cast::deviceAuthNamespace &&
         cast::orEmpty(m.source_id) == cast::receiverID &&
         cast::orEmpty(m.destination_id) == cast::senderID &&
         m.payload_type.value_or(cast::PayloadType::STRING) == cast::PayloadType::BINARY;
}

}  // namespace

Status authenticateReceiver(cast::Transport& channel, const TlsCertificate& certificate,
                            const x509::CertPool& roots) {
  return authenticateReceiver(channel, certificate, roots, std::chrono::system_clock::now(),
                              tls::Clock::now());
}

Status authenticateReceiver(cast::Transport& channel, const TlsCertificate& certificate,
                            const x509::CertPool& roots,
                            std::chrono::system_clock::time_point wallStart,
                            tls::Clock::time_point monotonicStart) {
  if (!lifetimeAcceptable(certificate, wallStart)) {
    return Error::wrap("%w: TLS certificate validity", errInvalidAuthentication());
  }

  uint8_t nonceBytes[kNonceSize];
  if (Status s = platform::secureRandom(nonceBytes, sizeof nonceBytes); !s) return s;
  const std::string_view nonce(reinterpret_cast<const char*>(nonceBytes), sizeof nonceBytes);

  if (Status s = channel.writeMessage(challengeMessage(nonce)); !s) return s;

  // Heartbeats do not extend the wait: the deadline is fixed from the start.
  const tls::Clock::time_point deadline = monotonicStart + replyTimeout;
  for (;;) {
    Result<cast::CastMessage> reply = channel.receiveBefore(deadline);
    if (!reply) return Error::wrap("Cast device authentication failed: %w", reply.error());
    if (cast::orEmpty(reply->namespace_) == cast::heartbeatNamespace) continue;
    if (!isAuthReply(*reply)) return Error::wrap("%w reply", errInvalidAuthentication());

    Result<AuthMessage> envelope = decodeAuthMessage(cast::orEmpty(reply->payload_binary));
    if (!envelope) return Error::wrap("%w reply: %w", errInvalidAuthentication(), envelope.error());
    if (envelope->error || !envelope->response) return errAuthenticationDeclined();
    return verifyReceiver(*envelope->response, nonce, certificate.der, roots, wallStart);
  }
}

}  // namespace cb::auth
