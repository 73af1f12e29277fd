/*
 * Drives authenticateReceiver over a socket pair against a receiver thread whose replies each test
 * scripts, then checks the returned status and the messages that reached the receiver side. Device
 * supplies a certificate chain, a key and a matching root pool, and signs answers for whatever
 * nonce arrives. Most tests go through exchange, which runs both ends, closes each direction in
 * turn and joins the thread before handing back an Outcome. The timeout test runs its own peer
 * loop, because that peer must keep talking until the sender gives up.
 */
#include "auth/authenticate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/records.h"
#include "auth/roots.h"
#include "fixtures.h"
#include "support/auth.h"
#include "support/cast.h"
#include "support/socket_stream.h"

namespace cb::auth {
namespace {

using namespace std::string_literals;
using std::chrono::seconds;
using std::chrono::system_clock;

// Only the payload field that matches the type is filled; the other stays unset. A test that needs
// a type and payload that disagree changes the finished message.
cast::CastMessage message(std::string_view ns, std::string_view source, std::string_view dest,
                          cast::PayloadType type, std::string payload) {
  cast::CastMessage m;
  m.protocol_version = cast::ProtocolVersion::CASTV2_1_0;
  m.source_id = std::string(source);
  m.destination_id = std::string(dest);
  m.namespace_ = std::string(ns);
  m.payload_type = type;
  if (type == cast::PayloadType::BINARY) {
    m.payload_binary = std::move(payload);
  } else {
    m.payload_utf8 = std::move(payload);
  }
  return m;
}

// The addressing is the challenge's turned round, receiver to sender. The classification cases
// start from this message and spoil one property at a time.
cast::CastMessage reply(std::string envelope) {
  return message(cast::deviceAuthNamespace, cast::receiverID, cast::senderID,
                 cast::PayloadType::BINARY, std::move(envelope));
}

cast::CastMessage ping() {
  return message(cast::heartbeatNamespace, cast::receiverID, cast::senderID,
                 cast::PayloadType::STRING, R"({"type":"PING"})");
}

// An encoding failure becomes an empty string, which a caller then sends as an empty payload.
std::string envelopeOf(const AuthMessage& m) {
  Result<std::string> e = encode(m);
  return e.ok() ? *e : "";
}

// The test device of tests/data/auth/receiver: its chain ends at its own root, and it answers
// a challenge by signing nonce || TLS certificate with SHA-256.
struct Device {
  // Members are initialised in declaration order, and later ones read earlier ones: roots needs
  // chain, and tls needs tlsDer. Moving a declaration above one it reads would use an
  // unconstructed string or vector.
  std::vector<std::string> chain =
      testpki::certificates(testpki::fixture("receiver/device_chain.pem"));
  testpki::Key key =
      testpki::keyFromPem(testpki::readFile(testpki::fixture("receiver/device_key.pem")));
  std::string tlsDer = testpki::certificates(testpki::fixture("receiver/device_tls.pem")).at(0);
  x509::CertPool roots = *rootsFromPEM(testpki::toPem(chain.back()));
  TlsCertificate tls{tlsDer, testpki::notBefore(tlsDer), testpki::notAfter(tlsDer)};
  // Inside the TLS certificate's two days and the chain's year.
  system_clock::time_point start =
      system_clock::time_point(seconds(1576584000));  // 2019-12-17 12:00

  // The signature covers the nonce followed directly by the TLS certificate's DER, in that order.
  // The response carries the first two certificates of the chain, while trust comes from roots,
  // which is built from the last one. Passing a nonce other than the one in the challenge gives a
  // well-formed response that must still be refused.
  std::string answer(std::string_view nonce) const {
    AuthMessage m;
    AuthResponse& r = m.response.emplace();
    r.client_auth_certificate = chain.at(0);
    r.intermediate_certificate = {chain.at(1)};
    r.sender_nonce = std::string(nonce);
    r.hash_algorithm = 1;
    r.signature_algorithm = 1;
    r.signature = testpki::sign(key.get(), std::string(nonce) + tlsDer, EVP_sha256());
    return envelopeOf(m);
  }
};

// Built on the first call, so the fixture files are read once and a load failure throws inside the
// running test, not during static initialisation. Tests share the object, hence the const
// reference.
const Device& device() {
  static const Device d;
  return d;
}

struct Outcome {
  Status result;
  std::vector<cast::CastMessage> peerReceived;  // every frame the receiver side read
  std::string peerError;                        // how the receiver side's reading ended
};

// Runs authenticateReceiver against a scripted receiver on a socket pair. The receiver reads
// the challenge, sends what `script` returns for its nonce, ends its side, and then records
// what the sender writes until the sender ends its side.
using Script = std::function<std::vector<cast::CastMessage>(std::string_view nonce)>;

Outcome exchange(const TlsCertificate& tls, const x509::CertPool& roots,
                 system_clock::time_point start, const Script& script) {
  // Both threads write to this object but to different members: the caller sets result, the peer
  // thread sets the other two. They may be read together only after the join.
  Outcome out;
  auto pair = tls::socketStreamPair();
  if (!pair.ok()) {
    // A failed socket pair is reported as the result, so it shows up in the caller's comparison of
    // error texts.
    out.result = pair.error();
    return out;
  }
  std::thread peer([&] {
    cast::Transport channel(*pair->second);
    bool answered = false;
    for (;;) {
      // The deadline is renewed for each message and lies well beyond the 5 s reply limit. It only
      // bounds the thread, so that the join returns even if the sender never closes its side.
      Result<cast::CastMessage> m = channel.receiveBefore(tls::Clock::now() + seconds(20));
      if (!m) {
        out.peerError = m.error().text();
        break;
      }
      out.peerReceived.push_back(*m);
      // Only the first message triggers the script. Later ones, such as PONGs, are just recorded.
      if (answered) continue;
      answered = true;
      // If the first message doesn't decode or holds no challenge, the script still runs, with an
      // empty nonce.
      Result<AuthMessage> challenge = decodeAuthMessage(cast::orEmpty(m->payload_binary));
      std::string nonce =
          challenge.ok() && challenge->challenge ? challenge->challenge->sender_nonce : "";
      for (const cast::CastMessage& r : script(nonce)) {
        // A failed write drops the remaining replies but not the reading, so what the sender wrote
        // is still collected.
        if (!channel.writeMessage(r)) break;
      }
      // Closes just the sending direction. The sender sees EOF once it has read the replies, and
      // PONGs can still arrive here. Without this, a script with no replies would end in a timeout
      // instead of EOF.
      pair->second->shutdownWrite();
    }
  });
  cast::Transport channel(*pair->first);
  // Two clocks are passed: the wall-clock start is held against the certificate dates, and the
  // tls::Clock time starts the reply timeout. A test can therefore pick any date without changing
  // how long it waits.
  out.result = authenticateReceiver(channel, tls, roots, start, tls::Clock::now());
  // This must come before the join: the peer loop ends on the EOF it causes, and would otherwise
  // sit in its receive until the 20 s deadline.
  pair->first->shutdownWrite();
  peer.join();
  return out;
}

// Success maps to an empty string, so a table can hold one expected text per case and a mismatch
// prints the actual error.
std::string textOf(const Status& s) { return s.ok() ? "" : s.error().text(); }

TEST(AuthenticateReceiver, SucceedsWithTheTestDeviceAfterHeartbeats) {
  const Device& d = device();
  // The two PINGs go out before the valid answer, so success requires the sender to pass over
  // heartbeats and keep waiting.
  Outcome o = exchange(d.tls, d.roots, d.start, [&](std::string_view nonce) {
    return std::vector<cast::CastMessage>{ping(), ping(), reply(d.answer(nonce))};
  });
  EXPECT_EQ(textOf(o.result), "");
  ASSERT_EQ(o.peerReceived.size(), 3u);  // the challenge and one PONG per PING

  const cast::CastMessage& c = o.peerReceived[0];
  EXPECT_EQ(c.protocol_version, cast::ProtocolVersion::CASTV2_1_0);
  EXPECT_EQ(c.source_id, "sender-0");
  EXPECT_EQ(c.destination_id, "receiver-0");
  EXPECT_EQ(c.namespace_, std::string(cast::deviceAuthNamespace));
  EXPECT_EQ(c.payload_type, cast::PayloadType::BINARY);
  EXPECT_FALSE(c.payload_utf8.has_value());
  ASSERT_EQ(cast::orEmpty(c.payload_binary).size(), kChallengeEnvelopeSize);
  // Protobuf framing ahead of the nonce: 0x0a opens field 1 with 0x16 = 22 bytes to follow, 08 01
  // sets its first field to 1, and 12 10 announces 16 nonce bytes.
  EXPECT_EQ(cast::orEmpty(c.payload_binary).substr(0, 6), "\x0a\x16\x08\x01\x12\x10"s);
  // The ASSERT on the count above stops the test before these indexes could run past the end.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(o.peerReceived[i].namespace_, std::string(cast::heartbeatNamespace));
    EXPECT_EQ(o.peerReceived[i].payload_utf8, R"({"type":"PONG"})");
  }
  // EOF means the reading ended because the sender closed its side, not because the 20 s deadline
  // passed.
  EXPECT_EQ(o.peerError, "EOF");
}

TEST(AuthenticateReceiver, NoncesDiffer) {
  const Device& d = device();
  std::string nonces[2];
  for (std::string& n : nonces) {
    // The script serves only to copy out the nonce. It sends no reply, so the authentication
    // fails, and that status is ignored here. The join inside exchange ensures n is written before
    // it is checked.
    exchange(d.tls, d.roots, d.start, [&](std::string_view nonce) {
      n = std::string(nonce);
      return std::vector<cast::CastMessage>{};
    });
    EXPECT_EQ(n.size(), kNonceSize);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

// Pins both edges of the validity check to the second. A certificate counts as valid at exactly
// notBefore and exactly notAfter, and may have at most 345600 s (96 × 3600) left at the start. One
// second more is refused.
TEST(AuthenticateReceiver, TLSCertificateLifetime) {
  const Device& d = device();
  const int64_t s = 1576584000;
  const int64_t lifetime = 345600;  // 96 hours
  struct Case {
    const char* name;
    int64_t notBefore, notAfter;
    // Added to s to form the start time. With 500 ms the start lies half a second after notAfter;
    // dropping the fraction would make the two equal and wrongly accept the case.
    std::chrono::milliseconds startFraction;
    bool accepted;
  };
  // In the last row notAfter is INT64_MAX seconds, which would overflow if converted to the finer
  // ticks of system_clock. The row must be refused like any other lifetime that is too long.
  const Case cases[] = {
      {"exactly 96 h left", s - 10, s + lifetime, {}, true},
      {"96 h and 1 s left", s - 10, s + lifetime + 1, {}, false},
      {"valid from the start", s, s + 60, {}, true},
      {"not yet valid", s + 1, s + 60, {}, false},
      {"ends at the start", s - 60, s, {}, true},
      {"ended half a second ago", s - 60, s, std::chrono::milliseconds(500), false},
      {"expired", s - 60, s - 1, {}, false},
      {"far future", s - 60, INT64_MAX, {}, false},
  };
  for (const Case& c : cases) {
    // The DER stays the same in each case and only the bounds beside it change, so the verdicts
    // follow from these two fields.
    const TlsCertificate tls{d.tlsDer, c.notBefore, c.notAfter};
    Outcome o = exchange(tls, d.roots, system_clock::time_point(seconds(s)) + c.startFraction,
                         [](std::string_view) { return std::vector<cast::CastMessage>{}; });
    if (c.accepted) {
      // The challenge went out; the receiver then closed without a reply.
      EXPECT_EQ(o.peerReceived.size(), 1u) << c.name;
      // Passing the lifetime check shows as the later EOF failure, since the script never answers.
      EXPECT_EQ(textOf(o.result), "Cast device authentication failed: EOF") << c.name;
    } else {
      EXPECT_EQ(textOf(o.result), "invalid Cast authentication: TLS certificate validity")
          << c.name;
      if (!o.result.ok()) {
        EXPECT_TRUE(o.result.error().is(errInvalidAuthentication())) << c.name;
      }
      EXPECT_TRUE(o.peerReceived.empty()) << c.name << ": nothing may be written";
      EXPECT_EQ(o.peerError, "EOF") << c.name;
    }
  }
}

// Checks which error each kind of reply leads to. Most cases begin with an answer that would
// succeed and alter one thing, so the error can be put down to that change.
TEST(AuthenticateReceiver, ReplyClassification) {
  const Device& d = device();
  const std::string badReply = "invalid Cast authentication reply";
  const std::string declined = errAuthenticationDeclined().text();
  AuthMessage refusal;
  refusal.error = cast::AuthError{cast::ErrorType::NO_TLS};
  struct Case {
    const char* name;
    Script script;
    std::string error;
  };
  // Wraps a fixed message as a script that ignores the nonce. The message is captured by copy,
  // because the script runs long after the argument is gone.
  auto one = [](cast::CastMessage m) {
    return [m](std::string_view) { return std::vector<cast::CastMessage>{m}; };
  };
  const Case cases[] = {
      {"other namespace before a valid reply",
       [&](std::string_view nonce) {
         // The valid reply comes second, so the error shows that the first message that isn't a
         // heartbeat settles the outcome.
         return std::vector<cast::CastMessage>{
             message("urn:x-cast:com.google.cast.tp.connection", cast::receiverID, cast::senderID,
                     cast::PayloadType::STRING, R"({"type":"CLOSE"})"),
             reply(d.answer(nonce))};
       },
       badReply},
      {"source Receiver-0",
       [&](std::string_view nonce) {
         cast::CastMessage m = reply(d.answer(nonce));
         // Differs from the expected name only in case, so the comparison must be case-sensitive.
         m.source_id = "Receiver-0";
         return std::vector<cast::CastMessage>{m};
       },
       badReply},
      {"source receiver-1",
       [&](std::string_view nonce) {
         cast::CastMessage m = reply(d.answer(nonce));
         m.source_id = "receiver-1";
         return std::vector<cast::CastMessage>{m};
       },
       badReply},
      {"destination *",
       [&](std::string_view nonce) {
         cast::CastMessage m = reply(d.answer(nonce));
         m.destination_id = "*";
         return std::vector<cast::CastMessage>{m};
       },
       badReply},
      {"STRING payload type",
       [&](std::string_view nonce) {
         cast::CastMessage m = reply(d.answer(nonce));
         // The valid bytes stay in payload_binary and only the declared type changes, so the type
         // must be checked in its own right.
         m.payload_type = cast::PayloadType::STRING;
         return std::vector<cast::CastMessage>{m};
       },
       badReply},
      {"empty payload_binary", one(reply("")), declined},
      {"no payload_binary",
       [](std::string_view) {
         cast::CastMessage m = reply("");
         m.payload_binary.reset();
         return std::vector<cast::CastMessage>{m};
       },
       declined},
      {"error report", one(reply(envelopeOf(refusal))), declined},
      {"response and error report",
       [&](std::string_view nonce) {
         // The response half is valid and properly signed, yet the error report must win.
         std::string env = d.answer(nonce) + envelopeOf(refusal);  // fields concatenate
         return std::vector<cast::CastMessage>{reply(env)};
       },
       declined},
      {"undecodable envelope", one(reply("\x12\x05\x0a")), badReply + ": unexpected EOF"},
      {"response without signature",
       one(reply("\x12\x03\x12\x01"
                 "C"s)),
       badReply + ": proto: required field \"response.signature\" not set"},
      {"response to another nonce", one(reply(d.answer("0123456789abcdef"))),
       "invalid Cast authentication challenge response"},
      {"closed without reply", [](std::string_view) { return std::vector<cast::CastMessage>{}; },
       "Cast device authentication failed: EOF"},
  };
  for (const Case& c : cases) {
    Outcome o = exchange(d.tls, d.roots, d.start, c.script);
    EXPECT_EQ(textOf(o.result), c.error) << c.name;
    if (c.error == declined && !o.result.ok()) {
      EXPECT_TRUE(o.result.error() == errAuthenticationDeclined()) << c.name;
    }
    // rfind with position 0 can match only at the very start, so this is a prefix test. It takes
    // in the variants with a suffix such as ": unexpected EOF", but not "invalid Cast
    // authentication challenge response".
    if (c.error.rfind(badReply, 0) == 0 && !o.result.ok()) {
      EXPECT_TRUE(o.result.error().is(errInvalidAuthentication())) << c.name;
    }
  }
}

// Heartbeats keep arriving but never answer the challenge: the wait still ends 5 s after the
// start, and the receive failure carries no error kind.
TEST(AuthenticateReceiver, SilentReceiverTimesOutFiveSecondsAfterTheStart) {
  const Device& d = device();
  auto pair = tls::socketStreamPair();
  ASSERT_TRUE(pair.ok());
  std::atomic<bool> done{false};
  std::thread peer([&] {
    cast::Transport channel(*pair->second);
    if (!channel.receiveBefore(tls::Clock::now() + seconds(20)).ok()) return;  // the challenge
    // A PING every 250 ms makes about 20 within the 5 s. If each one restarted the wait, the
    // sender would never time out while this loop runs.
    while (!done) {
      if (!channel.writeMessage(ping()).ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  cast::Transport channel(*pair->first);
  // Taken before the call and passed in, so the deadline and the measured wait count from the same
  // instant.
  const tls::Clock::time_point start = tls::Clock::now();
  Status s = authenticateReceiver(channel, d.tls, d.roots, d.start, start);
  const auto waited = tls::Clock::now() - start;
  // Must be set before the join, because the peer loop otherwise ends only when a write fails.
  done = true;
  peer.join();
  EXPECT_EQ(textOf(s), "Cast device authentication failed: i/o timeout");
  EXPECT_GE(waited, replyTimeout);
  if (!s.ok()) {
    for (const Error* kind : {&errUntrustedCertificate(), &errInvalidAuthentication(),
                              &errAuthenticationDeclined(), &errAudioOnly()}) {
      EXPECT_FALSE(s.error().is(*kind));
    }
  }
}

}  // namespace
}  // namespace cb::auth
