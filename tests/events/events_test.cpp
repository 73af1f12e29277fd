/*
 * Pins the exact bytes of event and error lines, and what LineEncoder does when building or
 * writing a line fails. Most tests send values through a LineEncoder into an in-memory stream that
 * keeps write requests apart and can be told to start failing. Message events take a second path,
 * appended straight to a string, and are compared with what the generic encoder produces. The last
 * test swaps in a real pipe to provoke a genuine system error.
 */
#include "events/events.h"

#include <gtest/gtest.h>
#include <csignal>

#include <cmath>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/output.h"
#include "events/line_encoder.h"

namespace cb {
namespace {

// Records each write request; fails from the `failFrom`-th request on.
class RecordingOutput : public OutputStream {
 public:
  // The threshold is a zero-based request index: 1 lets the first write through and fails the
  // second. The default is out of reach in practice, so writes succeed.
  explicit RecordingOutput(size_t failFrom = SIZE_MAX) : failFrom_(failFrom) {}
  Status write(std::string_view bytes) override {
    // Failed requests count as well, so the sum is the index of the current request. It never
    // falls, which makes the failure permanent once the threshold is reached.
    if (requests.size() + failures >= failFrom_) {
      ++failures;
      return Error("write: broken");
    }
    // Stores a copy, because the view is only borrowed for the duration of the call.
    requests.emplace_back(bytes);
    return ok();
  }
  std::vector<std::string> requests;
  size_t failures = 0;

 private:
  size_t failFrom_;
};

// Returns the first write request, final newline included. A failed encode is reported but does
// not stop the function, so the empty case is handled instead of indexing an empty vector.
std::string line(const json::Value& v) {
  RecordingOutput out;
  LineEncoder enc(out);
  Status s = enc.encode(v);
  EXPECT_TRUE(s.ok());
  return out.requests.empty() ? "" : out.requests[0];
}

// The code depends on which known error is wrapped, at whatever depth these cases nest it, not on
// the text: a plain Error reading "invalid Cast authentication" gets no code. With two known
// errors a ranking decides. Untrusted beats invalid in either order, and declined beats audio-only
// although it comes second.
TEST(CastErrorMessage, Codes) {
  const Error& untrusted = errUntrustedCertificate();
  const Error& invalid = errInvalidAuthentication();
  const Error& declined = errAuthenticationDeclined();
  const Error& audio = errAudioOnly();
  struct Case {
    Error e;
    std::string line;
  } cases[] = {
      {Error("expected discover, discover-fcast or address and port"),
       R"({"error":"expected discover, discover-fcast or address and port","event":"error"})"},
      {Error::wrap("%w: TLS certificate validity", invalid),
       R"({"code":"CAST_INVALID_AUTHENTICATION","error":"invalid Cast authentication: TLS certificate validity","event":"error"})"},
      {audio, R"({"code":"CAST_AUDIO_ONLY","error":"Cast certificate is restricted to audio","event":"error"})"},
      {declined, R"({"code":"CAST_AUTHENTICATION_DECLINED","error":"Cast receiver did not authenticate","event":"error"})"},
      {Error::wrap("%w: %w", invalid, untrusted),
       R"({"code":"CAST_UNTRUSTED_CERTIFICATE","error":"invalid Cast authentication: untrusted Cast device certificate","event":"error"})"},
      {Error::wrap("%w: %w", untrusted, invalid),
       R"({"code":"CAST_UNTRUSTED_CERTIFICATE","error":"untrusted Cast device certificate: invalid Cast authentication","event":"error"})"},
      {Error::wrap("a: %w", Error::wrap("%w: b", Error::wrap("%w, %w", Error("x"), Error::wrap("c %w", declined)))),
       R"({"code":"CAST_AUTHENTICATION_DECLINED","error":"a: x, c Cast receiver did not authenticate: b","event":"error"})"},
      {Error::wrap("%w %w", audio, declined),
       R"({"code":"CAST_AUTHENTICATION_DECLINED","error":"Cast certificate is restricted to audio Cast receiver did not authenticate","event":"error"})"},
      {Error("invalid Cast authentication"), R"({"error":"invalid Cast authentication","event":"error"})"},
      {Error("a <b> & \"c\"\n"), R"({"error":"a \u003cb\u003e \u0026 \"c\"\n","event":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(castErrorMessage(c.e)), c.line + "\n") << c.e.text();
}

TEST(Events, Lines) {
  EXPECT_EQ(line(connectedEvent("127.0.0.1")), "{\"address\":\"127.0.0.1\",\"event\":\"connected\"}\n");
  EXPECT_EQ(line(connectedEvent("fe80::1%en0")), "{\"address\":\"fe80::1%en0\",\"event\":\"connected\"}\n");
}

// The message event is built from the received bytes, not from a map: it must come out exactly
// as the sorted map of its three members would.
TEST(Events, MessageLinesMatchTheSortedMap) {
  // The rows cover whitespace around and inside the payload, an empty namespace, and a namespace
  // mixing HTML characters, a quote, a backslash, a control byte, invalid UTF-8 and U+2028.
  struct Case {
    std::string ns, payload;
  } cases[] = {
      {"urn:x-cast:com.google.cast.tp.heartbeat", "{ \"type\" : \"PING\" }"},
      {"", "\n[1.50, \"<b>\", \"\\u00e9\", {\"type\":1,\"requestId\":2}]\n"},
      {"urn:<&>\"\\\x01\xff\xe2\x80\xa8", "\"\xe2\x80\xa9\""},
      {std::string(100, 'n'), "7"},
  };
  for (const auto& c : cases) {
    // The existing text must survive, which shows that the function appends and does not
    // overwrite.
    std::string built = "prefix\n";
    appendMessageEventLine(built, c.ns, c.payload);
    // The generic writer's line with a null payload, the payload then compacted in its place.
    std::string expected = line(json::Object{{"event", "message"}, {"namespace", c.ns}, {"payload", json::Value()}});
    // Payload sorts after event and namespace, so its null, the closing brace and the newline are
    // the last six characters. Cutting them leaves the line ending right after the payload's
    // colon, and the check guards that assumption.
    ASSERT_EQ(expected.substr(expected.size() - 6), "null}\n");
    expected.resize(expected.size() - 6);
    json::appendCompactRaw(expected, c.payload);
    expected += "}\n";
    EXPECT_EQ(built, "prefix\n" + expected) << c.ns;
  }
  // The expected text above is itself produced by library code, so one line is also spelled out in
  // full.
  std::string one;
  appendMessageEventLine(one, "urn:x-cast:com.google.cast.tp.heartbeat", "{ \"type\" : \"PING\" }");
  EXPECT_EQ(one,
            "{\"event\":\"message\",\"namespace\":\"urn:x-cast:com.google.cast.tp.heartbeat\","
            "\"payload\":{\"type\":\"PING\"}}\n");
}

// The newline belongs to the same request as the value, so two values make exactly two writes.
// Keys inserted as b, a come out sorted.
TEST(LineEncoder, OneRequestPerLine) {
  RecordingOutput out;
  LineEncoder enc(out);
  ASSERT_TRUE(enc.encode(json::Object{{"b", 1}, {"a", json::Array{}}}).ok());
  ASSERT_TRUE(enc.encode(json::Value("x")).ok());
  ASSERT_EQ(out.requests.size(), 2u);
  EXPECT_EQ(out.requests[0], "{\"a\":[],\"b\":1}\n");
  EXPECT_EQ(out.requests[1], "\"x\"\n");
}

// NaN has no JSON form, so encoding fails before any write. Unlike a write failure this is not
// remembered, and the next line must carry no leftovers from the abandoned one.
TEST(LineEncoder, BuildFailureKeepsEncoderUsable) {
  RecordingOutput out;
  LineEncoder enc(out);
  Status bad = enc.encode(json::Object{{"n", std::nan("")}});
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(out.requests.empty());
  EXPECT_TRUE(enc.encode(json::Value(1)).ok());
  EXPECT_EQ(out.requests, std::vector<std::string>{"1\n"});
}

// The third value must not reach the stream: a retry would raise failures to 2.
TEST(LineEncoder, WriteFailureIsFinal) {
  RecordingOutput out(/*failFrom=*/1);
  LineEncoder enc(out);
  ASSERT_TRUE(enc.encode(json::Value(1)).ok());
  Status first = enc.encode(json::Value(2));
  ASSERT_FALSE(first.ok());
  Status second = enc.encode(json::Value(3));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(first.error() == second.error());  // the same error, not a new one
  EXPECT_EQ(out.failures, 1u);                     // and nothing more was attempted
  EXPECT_EQ(out.requests.size(), 1u);
}

TEST(LineEncoder, PipeWhoseReaderHasGone) {
  // By default SIGPIPE would end the test process. Ignored, it lets the write return an error
  // instead; the setting is process-wide and stays in force after this test.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end still open, such a short line would fit in the pipe's buffer and the write
  // would succeed.
  close(fds[0]);
  HandleOutput out(fds[1]);
  LineEncoder enc(out);
  Status first = enc.encode(connectedEvent("127.0.0.1"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "write: Broken pipe");
  Status second = enc.encode(connectedEvent("127.0.0.1"));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(first.error() == second.error());
  close(fds[1]);
}

}  // namespace
}  // namespace cb
