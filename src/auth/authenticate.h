// authenticateReceiver: the device-authentication exchange on a freshly opened Cast channel.
//
// Tests the lifetime of the receiver's TLS leaf certificate, sends one challenge with a fresh
// 16-byte nonce, waits until 5 s after the start for the reply while heartbeats pass (a PING is
// answered by the transport), and hands the response to verifyReceiver. Errors:
//   "%w: TLS certificate validity"             errInvalidAuthentication; nothing was sent
//   the random source's or writeMessage's error, unchanged
//   "Cast device authentication failed: %w"    the receive failure (its deadline included)
//   "%w reply: %w"                             errInvalidAuthentication, the decode error
//   errAuthenticationDeclined, bare            the envelope holds an error or no response
//   "%w reply"                                 errInvalidAuthentication; any other message
//   verifyReceiver's error, unchanged
// Reads from the transport, so no other thread may read it meanwhile. The channel stays open.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "events/error_kinds.h"
#include "cast/transport.h"
#include "tls/stream.h"
#include "x509/x509.h"

namespace cb::auth {

// The receiver's TLS leaf certificate as the handshake delivered it.
struct TlsCertificate {
  std::string_view der;  // exactly as received; a view that must outlive the call
  int64_t notBefore;     // unix seconds, UTC
  int64_t notAfter;
};

// Longest remaining lifetime accepted for the TLS certificate: receivers make short-lived ones.
inline constexpr std::chrono::seconds maxTLSCertificateLifetime{96 * 3600};
// The reply must arrive within this time of the start, the challenge write included.
inline constexpr std::chrono::seconds replyTimeout{5};

// Reads the wall and monotonic clocks once at the start and runs the exchange.
Status authenticateReceiver(cast::Transport& channel, const TlsCertificate& certificate,
                            const x509::CertPool& roots);

// The same with the start instant given: `wallStart` serves the lifetime test and the
// verification time, `monotonicStart` the reply deadline.
Status authenticateReceiver(cast::Transport& channel, const TlsCertificate& certificate,
                            const x509::CertPool& roots,
                            std::chrono::system_clock::time_point wallStart,
                            tls::Clock::time_point monotonicStart);

}  // namespace cb::auth
