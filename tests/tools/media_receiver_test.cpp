// The receiver that castbridge-fake-receiver plays, as one scripted conversation: every command
// and the exact messages it gets back, including the ones a host package must not mistake for
// its reply (broadcasts, CLOSE of a stopped app) and the commands that get nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cast_frame.h"
#include "tools/media_receiver.h"

namespace cb::testing {
namespace {

// An unknown name is returned as it is, so a step could also give a full namespace. The result may
// view the argument, which then has to outlive it.
std::string_view nsOf(std::string_view shortName) {
  if (shortName == "conn") return kConnectionNs;
  if (shortName == "recv") return kReceiverNs;
  if (shortName == "media") return kMediaNs;
  if (shortName == "test") return kTestNs;
  if (shortName == "hb") return kHeartbeatNs;
  return shortName;
}

// Inverts nsOf() by trying each short name, so the two cannot drift apart. An unlisted namespace
// shows up in full in a failure message.
std::string shortOf(std::string_view ns) {
  for (const char* s : {"conn", "recv", "media", "test", "hb"})
    if (nsOf(s) == ns) return s;
  return std::string(ns);
}

// "source>destination ns payload", with " +Nms" for a delayed message.
std::string describe(const OutMessage& m) {
  std::string d = m.source + ">" + m.destination + " " + shortOf(m.ns) + " " + m.payload;
  // No suffix for a zero delay, so an expected line without one also asserts that the message goes
  // out at once.
  if (m.delay.count()) d += " +" + std::to_string(m.delay.count()) + "ms";
  return d;
}

// Expected texts are compared byte for byte, so member order must follow MediaReceiver::volume().
// The level 1.0 is written as 1, the shortest spelling of that double.
const std::string kVolume = R"("volume":{"controlType":"attenuation","level":1,"muted":false,"stepInterval":0.05})";
const std::string kMutedVolume = R"("volume":{"controlType":"attenuation","level":1,"muted":true,"stepInterval":0.05})";

// Launch 0 means no app is running. Otherwise the number supplies the last digit of the sessionId
// and the N of web-N. Eleven zeros are fixed in the text, so it works for launches 1 to 9.
std::string receiverStatus(int requestId, const std::string& volume, int launch = 0) {
  std::string apps;
  if (launch) {
    apps = R"("applications":[{"appId":"CC1AD845","displayName":"Default Media Receiver",)"
           R"("isIdleScreen":false,"namespaces":[{"name":"urn:x-cast:com.google.cast.media"}],)"
           R"("sessionId":"cb0e5e55-0000-4000-8000-00000000000)" + std::to_string(launch) +
           R"(","statusText":"Ready To Cast","transportId":"web-)" + std::to_string(launch) +
           R"("}],)";
  }
  // The route is fixed to sender-0, the one sender that talks to the receiver in this script.
  // requestId comes last because the receiver appends it to the finished payload.
  return R"(receiver-0>sender-0 recv {"type":"RECEIVER_STATUS","status":{)" + apps + volume +
         R"(},"requestId":)" + std::to_string(requestId) + "}";
}

// The broadcast and the reply of one media status change.
std::vector<std::string> mediaChange(const std::string& to, int requestId, const std::string& entry) {
  auto status = [&](int id) {
    return R"({"type":"MEDIA_STATUS","status":[)" + entry + R"(],"requestId":)" +
           std::to_string(id) + "}";
  };
  // The vector comparison also checks order, so the broadcast with id 0 has to precede the reply.
  // web-1 is fixed, which limits this helper to the first launched app.
  return {"web-1>* media " + status(0), "web-1>" + to + " media " + status(requestId)};
}

// Used in the LOAD command and in the expected status alike, because the receiver hands the media
// object back whole, including members it never reads such as streamType.
const std::string kMedia = R"("media":{"contentId":"http://h/a.mp4","streamType":"BUFFERED"})";
// The time is passed as text so that a step states the exact spelling, "5" or "12.5". The session
// id is fixed at 1. Extra members follow the media object and must bring their own leading comma.
std::string entry(const char* state, const char* time, bool muted = false,
                  const char* extra = "") {
  return std::string(R"({"mediaSessionId":1,"playbackRate":1,"playerState":")") + state +
         R"(","currentTime":)" + time + R"(,"supportedMediaCommands":15,"volume":{"level":1,"muted":)" +
         (muted ? "true" : "false") + "}," + kMedia + extra + "}";
}

// The route holds source, destination and short namespace, as in "receiver-0>sender-0 recv", so
// one helper serves both the receiver and the media replies.
std::string invalid(const std::string& route, const char* reason, int requestId) {
  return route + R"( {"type":"INVALID_REQUEST","reason":")" + reason + R"(","requestId":)" +
         std::to_string(requestId) + "}";
}

// The steps share one receiver and build on each other's state, so moving or removing one changes
// what later ones should expect.
TEST(MediaReceiver, ScriptedConversation) {
  struct Step {
    // The ns field holds the short name and is expanded by nsOf() when the step runs. An empty
    // expected list asserts silence.
    std::string source, destination, ns, payload;
    std::vector<std::string> expected;
  };
  const std::string toS0 = "receiver-0>sender-0 recv";
  const std::string mediaToS0 = "web-1>sender-0 media";
  // Sent twice: first without a connection to web-1, where it must get nothing, then after
  // CONNECT. The accepted one is still session 1, which shows that neither the ignored LOAD nor
  // the failed one used up an id. With autoplay false and currentTime 5 it has to report PAUSED at
  // 5.
  const std::string load =
      R"({"type":"LOAD","requestId":8,"autoplay":false,"currentTime":5,)" + kMedia + "}";
  // Some expectations rest on much earlier steps. The mute set by request 14 still shows after the
  // relaunch in request 20, since volume outlives the app. Request 22 gets nothing because web-2
  // is running but nobody has connected to it. Request 25 gets nothing because the connection to
  // receiver-0 was closed just before.
  const Step steps[] = {
      // Nothing answers before CONNECT, and CONNECT itself has no reply.
      {"sender-0", "receiver-0", "recv", R"({"type":"GET_STATUS","requestId":1})", {}},
      {"sender-0", "receiver-0", "conn", R"({"type":"CONNECT"})", {}},
      {"sender-0", "receiver-0", "recv", R"({"type":"GET_STATUS","requestId":2})",
       {receiverStatus(2, kVolume)}},
      {"sender-0", "receiver-0", "recv", R"({"type":"LAUNCH","appId":"YouTube","requestId":3})",
       {toS0 + R"( {"type":"LAUNCH_ERROR","reason":"NOT_FOUND","requestId":3})"}},
      {"sender-0", "receiver-0", "recv", R"({"type":"LAUNCH","requestId":4})",
       {invalid(toS0, "INVALID_COMMAND", 4)}},
      {"sender-0", "receiver-0", "recv", R"({"type":"LAUNCH","appId":"CC1AD845","requestId":5})",
       {receiverStatus(5, kVolume, 1)}},
      // The app's namespace needs its own CONNECT.
      {"sender-0", "web-1", "media", load, {}},
      {"sender-0", "web-1", "conn", R"({"type":"CONNECT"})", {}},
      {"sender-1", "web-1", "conn", R"({"type":"CONNECT"})", {}},
      {"sender-0", "web-1", "media", R"({"type":"LOAD","requestId":7,"media":{"contentType":"x"}})",
       {mediaToS0 + R"( {"type":"LOAD_FAILED","requestId":7})"}},
      {"sender-0", "web-1", "media", load, mediaChange("sender-0", 8, entry("PAUSED", "5"))},
      {"sender-0", "web-1", "media", R"({"type":"PLAY","mediaSessionId":"1","requestId":9})",
       {invalid(mediaToS0, "INVALID_MEDIA_SESSION_ID", 9)}},
      {"sender-1", "web-1", "media",
       R"({"type":"SEEK","mediaSessionId":1,"currentTime":12.5,"resumeState":"PLAYBACK_START","requestId":10})",
       mediaChange("sender-1", 10, entry("PLAYING", "12.5"))},
      {"sender-0", "web-1", "media", R"({"type":"GET_STATUS","requestId":11})",
       {mediaToS0 + R"( {"type":"MEDIA_STATUS","status":[)" + entry("PLAYING", "12.5") +
        R"(],"requestId":11})"}},
      {"sender-0", "receiver-0", "recv", R"({"type":"SET_VOLUME","volume":{"level":1.5},"requestId":12})",
       {invalid(toS0, "INVALID_PARAMS", 12)}},
      {"sender-0", "receiver-0", "recv", R"({"type":"SET_VOLUME","volume":{"muted":1},"requestId":13})",
       {invalid(toS0, "INVALID_PARAMS", 13)}},
      {"sender-0", "receiver-0", "recv", R"({"type":"SET_VOLUME","volume":{"muted":true},"requestId":14})",
       {receiverStatus(14, kMutedVolume, 1)}},
      // STOP reports IDLE once; then the media session is gone.
      {"sender-0", "web-1", "media", R"({"type":"STOP","mediaSessionId":1,"requestId":15})",
       mediaChange("sender-0", 15, entry("IDLE", "12.5", true, R"(,"idleReason":"CANCELLED")"))},
      {"sender-0", "web-1", "media", R"({"type":"PAUSE","mediaSessionId":1,"requestId":16})",
       {invalid(mediaToS0, "INVALID_MEDIA_SESSION_ID", 16)}},
      {"sender-0", "web-1", "media", R"({"type":"GET_STATUS","requestId":17})",
       {mediaToS0 + R"( {"type":"MEDIA_STATUS","status":[],"requestId":17})"}},
      {"sender-0", "web-1", "media", R"({"type":"QUEUE_NEXT","requestId":18})",
       {invalid(mediaToS0, "INVALID_COMMAND", 18)}},
      {"sender-0", "receiver-0", "recv", R"({"type":"STOP","sessionId":"other","requestId":19})",
       {invalid(toS0, "INVALID_SESSION_ID", 19)}},
      // A new launch replaces the app: its senders get CLOSE, and the old transportId is dead.
      {"sender-0", "receiver-0", "recv", R"({"type":"LAUNCH","appId":"CC1AD845","requestId":20})",
       {R"(web-1>sender-0 conn {"type":"CLOSE"})", R"(web-1>sender-1 conn {"type":"CLOSE"})",
        receiverStatus(20, kMutedVolume, 2)}},
      {"sender-0", "web-1", "media", R"({"type":"GET_STATUS","requestId":21})", {}},
      {"sender-0", "web-2", "media", R"({"type":"GET_STATUS","requestId":22})", {}},
      {"sender-0", "receiver-0", "recv", R"({"type":"STOP","requestId":23})",
       {receiverStatus(23, kMutedVolume)}},
      {"sender-0", "receiver-0", "recv", R"({"type":"PLAY","requestId":24})",
       {invalid(toS0, "INVALID_COMMAND", 24)}},
      {"sender-0", "receiver-0", "recv", "not json", {}},
      {"sender-0", "receiver-0", "conn", R"({"type":"CLOSE"})", {}},
      {"sender-0", "receiver-0", "recv", R"({"type":"GET_STATUS","requestId":25})", {}},
      // Heartbeats and the test namespace need no virtual connection.
      {"sender-0", "receiver-0", "hb", R"({"type":"PING"})",
       {R"(receiver-0>sender-0 hb {"type":"PONG"})"}},
      {"sender-0", "receiver-0", "test", R"({"requestId":26,"type":"ECHO","delayMs":250,"x":[1.0]})",
       {R"(receiver-0>sender-0 test {"requestId":26,"type":"ECHO_REPLY","delayMs":250,"x":[1.0]} +250ms)"}},
      {"sender-0", "receiver-0", "test", R"({"type":"ECHO","delayMs":-5,"requestId":27})",
       {R"(receiver-0>sender-0 test {"type":"ECHO_REPLY","delayMs":-5,"requestId":27})"}},
  };
  // One instance for the whole table; a new one per step would lose the connections, the app and
  // the counters.
  MediaReceiver rx;
  for (const auto& s : steps) {
    Reaction r = rx.handle(s.source, s.destination, nsOf(s.ns), s.payload);
    std::vector<std::string> got;
    for (const auto& m : r.messages) got.push_back(describe(m));
    // EXPECT rather than ASSERT lets the run go on after a mismatch. Because state carries over,
    // later failures may only follow from the first, so start with that one. The payload
    // identifies the step.
    EXPECT_EQ(got, s.expected) << s.payload;
    EXPECT_FALSE(r.goAway) << s.payload;
  }
  // Kept out of the table, where each step must leave goAway false. It works after the CLOSE above
  // because the test namespace asks for no connection.
  EXPECT_TRUE(rx.handle("sender-0", "receiver-0", kTestNs, R"({"type":"GO_AWAY"})").goAway);
}

}  // namespace
}  // namespace cb::testing
