/*
 * Checks the encoding and decoding of authentication messages against bytes written out by hand
 * and against a stored receiver response. The tests cover the fixed layout of the challenge, the
 * required fields and error texts, the difference between an absent field and one present with 0,
 * and the skipping of an undeclared field. Several of them encode and decode in turn, so that the
 * two directions are held to each other as well as to the literal bytes.
 */
#include "auth/records.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "support/auth.h"

namespace cb::auth {
namespace {

using namespace std::string_literals;

TEST(ChallengeEnvelope, IsTwentyFourBytesAroundTheNonce) {
  // The s suffix matters: the nonce begins with a zero byte, and a plain literal would be cut off
  // there and give an empty string.
  const std::string nonce = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\xfe\xff"s;
  const std::string env = challengeEnvelope(nonce);
  ASSERT_EQ(env.size(), kChallengeEnvelopeSize);
  EXPECT_EQ(env.substr(0, 6), "\x0a\x16\x08\x01\x12\x10"s);
  EXPECT_EQ(env.substr(6, 16), nonce);  // bytes 7 to 22, counting from 1
  // Field 3 as a varint with value 1. With the 6 bytes in front and the 16 of the nonce, these 2
  // bring the envelope to 24.
  EXPECT_EQ(env.substr(22), "\x18\x01"s);

  Result<AuthMessage> back = decodeAuthMessage(env);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->challenge);
  EXPECT_EQ(back->challenge->signature_algorithm, 1u);
  EXPECT_EQ(back->challenge->sender_nonce, nonce);
  EXPECT_EQ(back->challenge->hash_algorithm, 1u);
  EXPECT_FALSE(back->response || back->error);

  AuthMessage m;
  m.challenge = AuthChallenge{1, nonce, 1};
  // The general encoder must give the same bytes as challengeEnvelope, field order included.
  EXPECT_EQ(*encode(m), env);
}

// A response with both required fields, as field 2 of an envelope.
const std::string kResponse =
    "\x12\x06\x0a\x01S\x12\x01"
    "C"s;

// Covers what decodes and the exact error text otherwise. The literals are split before "C"
// because C is a hex digit and would be read as part of the \x01 escape.
TEST(AuthMessage, DecodeTable) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: decodes
  };
  // In the truncated row the length byte promises 6 bytes and only 5 follow. In the last row the
  // tag 0x0e is 14, that is field 1 with wire type 6, which protobuf doesn't define.
  const Case cases[] = {
      {"empty envelope", "", ""},
      {"response and error", kResponse + "\x1a\x02\x08\x01"s, ""},
      {"response without signature",
       "\x12\x03\x12\x01"
       "C"s,
       "proto: required field \"response.signature\" not set"},
      {"response without certificate", "\x12\x03\x0a\x01S"s,
       "proto: required field \"response.client_auth_certificate\" not set"},
      {"empty response", "\x12\x00"s,
       "proto: required field \"response.client_auth_certificate\" not set"},
      {"empty error", "\x1a\x00"s, "proto: required field \"error.error_type\" not set"},
      // Split over two occurrences, the response merges into one complete record.
      {"response in two parts",
       "\x12\x03\x0a\x01S\x12\x03\x12\x01"
       "C"s,
       ""},
      {"truncated response", "\x12\x06\x0a\x01S\x12\x01"s, "unexpected EOF"},
      {"bad wire type inside", "\x12\x01\x0e"s, "proto: can't skip unknown wire type 6"},
  };
  for (const Case& c : cases) {
    Result<AuthMessage> m = decodeAuthMessage(c.bytes);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't called on
      // a good result.
      EXPECT_TRUE(m.ok()) << c.name << ": " << m.error().text();
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().text(), c.error) << c.name;
    }
  }
}

TEST(AuthMessage, ResponseFieldsAndPresence) {
  // Two intermediates in order, algorithms present with 0, field 7 undeclared.
  const std::string body =
      "\x0a\x01S\x12\x01"
      "C\x1a\x01I\x1a\x01J\x20\x00\x2a\x00\x30\x00\x3a\x01x"s;
  // The length fits in one byte because body has 21 bytes; from 128 on it would need a longer
  // varint. An error report follows as field 3, so both parts must survive.
  Result<AuthMessage> m =
      decodeAuthMessage("\x12"s + static_cast<char>(body.size()) + body + "\x1a\x02\x08\x01"s);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_TRUE(m->response && m->error);
  const AuthResponse& r = *m->response;
  EXPECT_EQ(r.signature, "S");
  EXPECT_EQ(r.client_auth_certificate, "C");
  EXPECT_EQ(r.intermediate_certificate, (std::vector<std::string>{"I", "J"}));
  EXPECT_EQ(r.signature_algorithm, 0u);  // present with 0, not absent
  EXPECT_EQ(r.hash_algorithm, 0u);
  EXPECT_EQ(r.sender_nonce, "");

  // The counterpart to the zeros above: fields left out of the input must read as absent, not as
  // 0.
  Result<AuthMessage> bare = decodeAuthMessage(kResponse);
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->response->signature_algorithm.has_value());
  EXPECT_FALSE(bare->response->hash_algorithm.has_value());

  // Encoding keeps what decoding found.
  Result<std::string> again = encode(*m);
  ASSERT_TRUE(again.ok());
  Result<AuthMessage> round = decodeAuthMessage(*again);
  ASSERT_TRUE(round.ok());
  // r still refers to the first decoded message, so this compares the state before and after the
  // round trip.
  EXPECT_EQ(round->response->intermediate_certificate, r.intermediate_certificate);
  EXPECT_EQ(round->response->hash_algorithm, 0u);
  EXPECT_TRUE(round->error.has_value());
}

TEST(AuthMessage, ReceiverResponseFixtureSkipsUndeclaredField) {
  const std::string response = testpki::readFile(testpki::fixture("receiver/auth_response.pb"));
  std::string envelope = "\x12"s;
  for (size_t n = response.size();; n >>= 7) {  // the length as a varint
    // Writes seven bits at a time, lowest first, with the top bit set while more follow. A length
    // of 300 gives 0xac 0x02. The signature alone is 256 bytes, so one length byte can't be enough
    // here.
    envelope += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  envelope += response;
  Result<AuthMessage> m = decodeAuthMessage(envelope);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_TRUE(m->response);
  EXPECT_EQ(m->response->signature.size(), 256u);
  EXPECT_EQ(m->response->sender_nonce,
            "\x1e\x42\x40\x1c\x2b\xbc\x67\xf4\x64\xbe\x02\x7c\x37\x11\x4b\x44"s);
  EXPECT_EQ(m->response->hash_algorithm, 1u);
}

}  // namespace
}  // namespace cb::auth
