/*
 * Pins the Cast message codec to protobuf bytes written out by hand, so a mistake shared by encode
 * and decodeCastMessage can't hide in a round trip. heartbeatReply supplies a complete record,
 * which some tests alter before encoding. The decode tables feed raw bytes and compare error
 * texts, with "" standing for success. Envelope, with its own merge and missing, puts an AuthError
 * inside another record, so that merging of repeated occurrences and dotted field names in errors
 * can be checked through protowire::decode.
 */
#include "cast/message.h"

#include <gtest/gtest.h>

#include <string>

#include "cast_test_util.h"
#include "support/cast.h"

namespace cb::cast {
namespace {

using test::bytesOf;

CastMessage heartbeatReply() {
  CastMessage m;
  m.protocol_version = ProtocolVersion::CASTV2_1_0;
  m.source_id = std::string(senderID);
  m.destination_id = std::string(receiverID);
  m.namespace_ = std::string(heartbeatNamespace);
  m.payload_type = PayloadType::STRING;
  m.payload_utf8 = R"({"type":"PONG"})";
  return m;
}

// The 84 bytes are 2 for the version, 2+8 for the source, 2+10 for the destination, 2+39 for the
// namespace, 2 for the payload type and 2+15 for the payload. Fields go out in field-number order,
// and the version and payload type are written although both are 0.
TEST(CastMessage, HeartbeatReplyEncodesToItsExactBytes) {
  std::string want = bytesOf("08 00 12 08") + "sender-0" + bytesOf("1a 0a") + "receiver-0" + bytesOf("22 27") +
                     "urn:x-cast:com.google.cast.tp.heartbeat" + bytesOf("28 00 32 0f") + R"({"type":"PONG"})";
  ASSERT_EQ(want.size(), 84u);
  Result<std::string> got = encode(heartbeatReply());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);

  Result<CastMessage> back = decodeCastMessage(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, heartbeatReply());
  EXPECT_FALSE(back->payload_binary.has_value());
}

// An empty text that is set still costs a key and a zero length (12 00, 1a 00, 3a 00), while a
// reset one leaves no bytes. Decoding must keep the two apart, because an empty required field
// counts as present.
TEST(CastMessage, PresentEmptyFieldDiffersFromAbsent) {
  CastMessage m = heartbeatReply();
  m.source_id = "";
  m.destination_id = "";
  m.payload_utf8.reset();
  m.payload_binary = "";
  Result<std::string> got = encode(m);
  ASSERT_TRUE(got.ok());
  std::string want = bytesOf("08 00 12 00 1a 00 22 27") + std::string(heartbeatNamespace) + bytesOf("28 00 3a 00");
  EXPECT_EQ(*got, want);

  Result<CastMessage> back = decodeCastMessage(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->destination_id, std::string());
  EXPECT_EQ(back->payload_binary, std::string());
  EXPECT_FALSE(back->payload_utf8.has_value());
}

TEST(CastMessage, RoundTripsEveryFieldAndOddValues) {
  CastMessage m;
  // A negative enum is sign-extended to 64 bits before it becomes a varint: nine bytes of seven
  // bits each, then 01 for the last bit.
  m.protocol_version = ProtocolVersion{-1};  // ten bytes on the wire
  // The explicit length 6 is needed, since construction from the bare literal would stop at the
  // NUL after four bytes.
  m.source_id = std::string("\xff\xfe a\0b", 6);  // not UTF-8, with a NUL
  m.destination_id = "\xc3";
  m.namespace_ = "urn:x-cast:\xed\xa0\x80";
  m.payload_type = PayloadType::BINARY;
  m.payload_utf8 = "\x80";
  m.payload_binary = std::string(300, '\0');
  Result<std::string> bytes = encode(m);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->substr(0, 11), bytesOf("08 ff ff ff ff ff ff ff ff ff 01"));
  Result<CastMessage> back = decodeCastMessage(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

TEST(CastMessage, EncodeRefusesAnAbsentRequiredField) {
  CastMessage m = heartbeatReply();
  m.namespace_.reset();
  Result<std::string> r = encode(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "proto: required field \"namespace\" not set");

  // A failed append must leave the caller's buffer as it was, so no half-written record can end up
  // behind earlier content.
  std::string out = "keep";
  EXPECT_FALSE(appendEncoded(out, m).ok());
  EXPECT_EQ(out, "keep");
}

// With all required fields absent the error names payload_type. A known field with the wrong wire
// type is skipped like an unknown one: 20 05 is field 4 as a varint, so namespace stays absent. A
// varint ends in "unexpected EOF" when it runs past ten bytes or when its tenth byte exceeds 1,
// which would need a 65th bit. Required fields are checked after the whole body has been read, so
// damaged input wins over a missing field.
TEST(CastMessage, DecodeEdgeCases) {
  const std::string required = bytesOf("08 00 12 01 61 1a 01 62 22 01 63 28 00");  // all five, minimal
  struct Case {
    const char* name;
    std::string in;
    const char* error;  // "" for success
  } cases[] = {
      {"empty body", "", "proto: required field \"payload_type\" not set"},
      {"only undeclared fields", bytesOf("40 01 4a 01 78 0d 01 02 03 04"),
       "proto: required field \"payload_type\" not set"},
      {"namespace as a varint", bytesOf("08 00 12 01 61 1a 01 62 20 05 28 00"),
       "proto: required field \"namespace\" not set"},
      {"wire type 6", required + bytesOf("4e"), "proto: can't skip unknown wire type 6"},
      {"wire type 7 before the required fields", bytesOf("0f") + required, "proto: can't skip unknown wire type 7"},
      {"truncated source_id", bytesOf("08 00 12 08") + "send", "unexpected EOF"},
      {"11-byte varint", bytesOf("08 ff ff ff ff ff ff ff ff ff ff 01") + required.substr(2), "unexpected EOF"},
      {"tenth byte 2", bytesOf("08 ff ff ff ff ff ff ff ff ff 02") + required.substr(2), "unexpected EOF"},
      {"key cut short", required + bytesOf("80"), "unexpected EOF"},
      {"nested groups skipped", bytesOf("0b 13 0a 00 14 0c") + required, ""},
      {"unclosed group", required + bytesOf("0b 13 14"), "unexpected EOF"},
      {"truncation beats a missing field", bytesOf("12 05 61"), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Result<CastMessage> r = decodeCastMessage(c.in);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.name;
  }
}

TEST(CastMessage, DecodeKeepsUnknownEnumsAndTheLastOccurrence) {
  // source_id arrives as "a" then "b", and payload_type as 1 then 7; the later value replaces the
  // earlier. The version comes as a five-byte varint here, not the ten bytes encode writes for -1.
  std::string in = bytesOf("28 01 08 00 12 01 61 12 01 62 1a 00 22 00 28 07 08 ff ff ff ff 0f");
  Result<CastMessage> r = decodeCastMessage(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->payload_type, PayloadType{7});
  EXPECT_NE(r->payload_type, PayloadType::BINARY);
  EXPECT_EQ(r->protocol_version, ProtocolVersion{-1});  // low 32 bits of 0xffffffff
  EXPECT_EQ(r->source_id, "b");
}

// An envelope in the style of AuthMessage, nesting AuthError as field 3.
struct Envelope {
  std::optional<AuthError> error;
};
void merge(protowire::Reader& r, Envelope& m) {
  for (protowire::Key k; r.next(k);) {
    if (k.field == 3 && k.wire == protowire::kBytes) {
      // ensure creates the AuthError only if there is none yet, so a second field 3 adds to the
      // first: 1a 00 makes an empty one and 1a 02 08 00 then fills in its error_type.
      r.message([&](protowire::Reader& s) { merge(s, protowire::ensure(m.error)); });
      continue;
    }
    r.skip(k.wire);
  }
}
std::string missing(const Envelope& m) {
  // An absent error passes "" and counts as complete, since the field is optional. One that is
  // present but lacks error_type is reported with its path, as "error.error_type".
  return protowire::Missing().nested("error", m.error ? missing(*m.error) : "").name();
}

TEST(AuthError, DecodesAloneAndNested) {
  Result<AuthError> e = decodeAuthError(bytesOf("08 01"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->error_type, ErrorType::NO_TLS);
  Result<std::string> bytes = encode(*e);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, bytesOf("08 01"));
  EXPECT_EQ(decodeAuthError("").error().text(), "proto: required field \"error_type\" not set");
  EXPECT_FALSE(encode(AuthError{}).ok());

  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {bytesOf("1a 00"), "proto: required field \"error.error_type\" not set"},
      {bytesOf("1a 00 1a 02 08 00"), ""},  // the occurrences merge
      {bytesOf("1a 02 08 00"), ""},
      {bytesOf(""), ""},
      {bytesOf("1a 02 08"), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Result<Envelope> r = protowire::decode<Envelope>(c.in);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << test::hexOf(c.in);
  }
}

}  // namespace
}  // namespace cb::cast
