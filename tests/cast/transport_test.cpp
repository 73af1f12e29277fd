/*
 * Drives Transport over a ScriptedStream, so that every read, write, deadline and failure is set
 * by the test. One half covers receiving: the four-byte big-endian length, the body, and the
 * errors for a stream that ends or fails part-way. The other covers writing, both through send and
 * writeMessage and through the PONG that receive itself sends for a heartbeat PING. The helpers
 * build the expected messages and frames, and the tests then look at the stream's position, call
 * counts and collected bytes as well as at the returned result.
 */
#include "cast/transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cast_test_util.h"
#include "support/cast.h"

namespace cb::cast {
namespace {

using test::bytesOf;
using test::frameOf;
using test::ScriptedStream;

CastMessage message(std::string_view source, std::string_view destination, std::string_view ns,
                    std::optional<std::string> utf8) {
  CastMessage m;
  m.protocol_version = ProtocolVersion::CASTV2_1_0;
  m.source_id = std::string(source);
  m.destination_id = std::string(destination);
  m.namespace_ = std::string(ns);
  m.payload_type = PayloadType::STRING;
  m.payload_utf8 = std::move(utf8);
  return m;
}

// Dereferences the encoded result unchecked, so the message must have all its required fields.
std::string frameFor(const CastMessage& m) { return frameOf(*encode(m)); }

// Gives "" for success, so one comparison in a table covers both outcomes.
template <typename T>
std::string text(const Result<T>& r) {
  return r.ok() ? "" : r.error().text();
}

TEST(Transport, FrameLengthBounds) {
  // A message padded with payload_binary to exactly maxFrameLength bytes.
  CastMessage big = message("a", "b", "c", std::nullopt);
  size_t base = encode(big)->size();
  // The 4 is what payload_binary costs besides its content: one key byte and a three-byte length.
  // base is 13 here, so the padding is 1048576 - 13 - 4 = 1048559 bytes.
  big.payload_binary = std::string(maxFrameLength - base - 4, 'z');
  std::string bigBody = *encode(big);
  ASSERT_EQ(bigBody.size(), maxFrameLength);

  // consumed shows how far receive read. A refused length stops after the 4 header bytes, with the
  // body left in the stream. For length 1 only the first 08 is read, a key without its value, so
  // decoding fails and the second 08 stays unread. 80 00 00 01 must be taken as a large unsigned
  // length, not as a negative one.
  struct Case {
    const char* name;
    std::string stream;
    const char* error;
    size_t consumed;
  } cases[] = {
      {"zero", bytesOf("00 00 00 00 08 00"), "invalid Cast frame length", 4},
      {"one byte, read and decoded", bytesOf("00 00 00 01 08 08"), "unexpected EOF", 5},
      {"the largest", frameOf(bigBody), "", 4 + maxFrameLength},
      {"one above", bytesOf("00 10 00 01") + bigBody + "x", "invalid Cast frame length", 4},
      {"top bit set", bytesOf("80 00 00 01 08"), "invalid Cast frame length", 4},
  };
  for (const auto& c : cases) {
    ScriptedStream s(c.stream);
    Transport t(s);
    Result<CastMessage> r = t.receive();
    EXPECT_EQ(text(r), c.error) << c.name;
    EXPECT_EQ(s.pos, c.consumed) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, big);
    }
  }
}

TEST(Transport, StreamCutAtEveryPointOfAFrame) {
  std::string frame = frameFor(message("sender-0", "receiver-0", "urn:x-cast:x", R"({"a":1})"));
  const Error reset("connection reset by peer");
  // Pieces of 1 and 3 bytes split the header and the body over several reads, which receive has to
  // put together again.
  for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
    for (size_t cut = 0; cut <= frame.size(); ++cut) {
      // Header and body are read as two separate pieces. An end before the first byte of a piece
      // gives "EOF", so it appears both at cut 0 and at cut 4, where the header is whole but no
      // body byte follows. An end inside either piece gives "unexpected EOF".
      const char* want = cut == 0 || cut == 4                     ? "EOF"
                         : cut < frame.size()                     ? "unexpected EOF"
                                                                  : "";
      ScriptedStream s(frame.substr(0, cut));
      s.readChunk = chunk;
      Transport t(s);
      Result<CastMessage> r = t.receive();
      EXPECT_EQ(text(r), want) << "cut " << cut << " chunk " << chunk;

      // Any other stream error is returned as it is; once all bytes are in it no longer counts.
      ScriptedStream e(frame.substr(0, cut));
      e.readChunk = chunk;
      e.endError = reset;
      Transport te(e);
      Result<CastMessage> re = te.receive();
      if (cut < frame.size()) {
        ASSERT_FALSE(re.ok());
        EXPECT_EQ(re.error(), reset);
      } else {
        // receive stops reading at the frame's last byte, so the stream error waits for the next
        // call.
        EXPECT_TRUE(re.ok());
        Result<CastMessage> next = te.receive();
        ASSERT_FALSE(next.ok());
        EXPECT_EQ(next.error(), reset);
      }
    }
  }
  // A complete frame, then the end: the next receive sees "EOF".
  ScriptedStream s(frame);
  Transport t(s);
  EXPECT_TRUE(t.receive().ok());
  Result<CastMessage> r = t.receive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errEOF());
}

TEST(Transport, DeadlinesAreSetBeforeTheStreamIsUsed) {
  ScriptedStream s(frameFor(message("a", "b", "c", "{}")));
  Transport t(s);
  // The clock is read before and after the call, so the deadline is held between two bounds
  // without knowing the exact moment it was set.
  auto before = tls::Clock::now();
  ASSERT_TRUE(t.receive().ok());
  ASSERT_TRUE(s.readDeadline.has_value());
  EXPECT_GE(*s.readDeadline, before + receiveTimeout);
  EXPECT_LE(*s.readDeadline, tls::Clock::now() + receiveTimeout);

  auto at = tls::Clock::now() + std::chrono::hours(1);
  // The input is used up, so this ends in "EOF", but the caller's deadline must still reach the
  // stream unchanged.
  EXPECT_EQ(text(t.receiveBefore(at)), "EOF");
  EXPECT_EQ(s.readDeadline, at);

  before = tls::Clock::now();
  ASSERT_TRUE(t.send("a", "b", "c", json::Value(json::Object{})).ok());
  ASSERT_TRUE(s.writeDeadline.has_value());
  EXPECT_GE(*s.writeDeadline, before + writeTimeout);
  EXPECT_LE(*s.writeDeadline, tls::Clock::now() + writeTimeout);

  ScriptedStream bad(frameFor(message("a", "b", "c", "{}")));
  // Makes both deadline setters fail. Receive and send must return that error without touching the
  // stream, and send must also release its lock.
  bad.deadlineError = Error("use of closed network connection");
  Transport tb(bad);
  Result<CastMessage> r = tb.receive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), *bad.deadlineError);
  EXPECT_EQ(bad.reads, 0);
  Status w = tb.send("a", "b", "c", json::Value(json::Object{}));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), *bad.deadlineError);
  EXPECT_EQ(bad.writes, 0);
  EXPECT_TRUE(tb.writeMutex.try_lock());
  tb.writeMutex.unlock();
}

// The reply swaps source and destination, whatever they are, even when empty. The member name
// "type" matches in any letter case, but its value must be exactly PING. A null or missing type,
// or a null payload, is accepted without a reply. Outside the heartbeat namespace, which is
// compared with case, the payload isn't parsed, so text that is not JSON passes.
TEST(Transport, HeartbeatPingIsAnsweredFromTheAddressee) {
  std::string pong = R"({"type":"PONG"})";
  std::string hb(heartbeatNamespace);
  struct Case {
    const char* name;
    CastMessage in;
    std::string reply;  // the whole frame written, "" for none
  } cases[] = {
      {"receiver to sender", message(receiverID, senderID, hb, R"({"type":"PING"})"),
       bytesOf("00 00 00 54") + *encode(message(senderID, receiverID, hb, pong))},
      {"a to b", message("a", "b", hb, R"( {"type":"PING","other":[1,2]} )"), frameFor(message("b", "a", hb, pong))},
      {"member name folded", message("a", "b", hb, R"({"TYPE":"PING"})"), frameFor(message("b", "a", hb, pong))},
      {"empty ids", message("", "", hb, R"({"type":"PING"})"), frameFor(message("", "", hb, pong))},
      {"PONG", message("a", "b", hb, pong), ""},
      {"lower-case ping", message("a", "b", hb, R"({"type":"ping"})"), ""},
      {"null type", message("a", "b", hb, R"({"type":null})"), ""},
      {"no type", message("a", "b", hb, R"({})"), ""},
      {"null payload", message("a", "b", hb, "null"), ""},
      {"other namespace", message("a", "b", "urn:x-cast:com.google.cast.tp.Heartbeat", R"({"type":"PING"})"), ""},
      {"not JSON elsewhere", message("a", "b", "urn:x-cast:other", "\xff not json {"), ""},
  };
  for (const auto& c : cases) {
    ScriptedStream s(frameFor(c.in));
    // An 88-byte reply needs 13 such writes: twelve of 7 bytes and one of 4.
    s.writeChunk = 7;  // partial writes must still make one whole frame
    Transport t(s);
    Result<CastMessage> r = t.receive();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    // The caller still gets the PING itself; answering it doesn't consume it.
    EXPECT_EQ(*r, c.in) << c.name;
    EXPECT_EQ(test::hexOf(s.written), test::hexOf(c.reply)) << c.name;
  }
  EXPECT_EQ(bytesOf("00 00 00 54").size() + 84, 88u);
}

// In the heartbeat namespace the payload must be one complete JSON value, either an object or
// null. Absent or empty text, an array, a bare string, a type that isn't a string and anything
// after the object all fail the receive. The whole payload is judged first, so the PING followed
// by x gets no answer.
TEST(Transport, BadHeartbeatPayloadFailsTheReceiveAndWritesNothing) {
  std::string hb(heartbeatNamespace);
  std::optional<std::string> payloads[] = {std::nullopt, "", "not json", "[1]", R"({"type":5})",
                                           R"({"type":"PING"} x)", "\"PING\""};
  for (const auto& p : payloads) {
    ScriptedStream s(frameFor(message("a", "b", hb, p)));
    Transport t(s);
    Result<CastMessage> r = t.receive();
    EXPECT_FALSE(r.ok()) << p.value_or("(absent)");
    EXPECT_EQ(s.writes, 0) << p.value_or("(absent)");
  }

  // A reply that can't be written fails the receive with the write's error.
  ScriptedStream s(frameFor(message("a", "b", hb, R"({"type":"PING"})")));
  s.writeError = Error("broken pipe");
  Transport t(s);
  Result<CastMessage> r = t.receive();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), *s.writeError);
}

TEST(Transport, WriteFailuresReleaseTheLock) {
  CastMessage m = message("a", "b", "c", "{}");
  const Error broken("broken pipe");
  struct Case {
    const char* name;
    bool zero;
    bool fail;
    bool incomplete;
  } cases[] = {
      {"accepts nothing", true, false, false},
      {"stream error", false, true, false},
      {"record can't be encoded", false, false, true},
  };
  for (const auto& c : cases) {
    ScriptedStream s;
    // A write that accepts 0 bytes without an error must end the attempt with errUnexpectedEOF;
    // retrying it would loop for as long as the stream accepts nothing.
    s.writeZero = c.zero;
    if (c.fail) s.writeError = broken;
    Transport t(s);
    CastMessage msg = m;
    if (c.incomplete) msg.payload_type.reset();
    Status st = t.writeMessage(msg);
    ASSERT_FALSE(st.ok()) << c.name;
    if (c.zero) {
      EXPECT_EQ(st.error(), protowire::errUnexpectedEOF());
    }
    if (c.fail) {
      EXPECT_EQ(st.error(), broken);
    }
    if (c.incomplete) {
      EXPECT_EQ(st.error().text(), "proto: required field \"payload_type\" not set");
      // Encoding comes before the first write, so a record that can't be encoded puts no header or
      // partial frame on the stream.
      EXPECT_EQ(s.writes, 0);
    }
    EXPECT_TRUE(t.writeMutex.try_lock()) << c.name;
    t.writeMutex.unlock();
  }

  // A payload the JSON writer refuses: nothing is written.
  ScriptedStream s;
  Transport t(s);
  // JSON has no form for NaN, so the payload fails before a frame exists.
  EXPECT_FALSE(t.send("a", "b", "c", json::Value(json::Object{{"x", json::Value(std::nan(""))}})).ok());
  EXPECT_EQ(s.writes, 0);
}

TEST(Transport, SendBuildsAStringMessageWithTheTextsUnchanged) {
  ScriptedStream s;
  Transport t(s);
  // The members are given out of order on purpose: the text expected below has them sorted by
  // name, as a, b, requestId.
  json::Object payload{{"requestId", json::Value(7)}, {"b", json::Value("x")}, {"a", json::Value(true)}};
  ASSERT_TRUE(t.send("sender-0", "", "urn:x-cast:custom", json::Value(payload)).ok());
  CastMessage want = message("sender-0", "", "urn:x-cast:custom", R"({"a":true,"b":"x","requestId":7})");
  EXPECT_EQ(test::hexOf(s.written), test::hexOf(frameFor(want)));
  EXPECT_NE(s.written.find(bytesOf("1a 00")), std::string::npos);  // present, empty destination
}

}  // namespace
}  // namespace cb::cast
