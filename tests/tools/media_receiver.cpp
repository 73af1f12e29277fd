/*
 * Answers one cast message at a time by updating a small in-memory model and appending replies to
 * a Reaction. handle() parses the payload, routes on the namespace and applies the connection
 * check, so the receiver and media handlers run only for a source and destination pair that has
 * connected. The media code dereferences app_ without testing it and relies on that routing. A
 * sender therefore has to CONNECT to the receiver, LAUNCH, CONNECT to the new transportId and only
 * then send media commands. Volume and the launch and load counters belong to the receiver and
 * outlive each app.
 */
#include "tools/media_receiver.h"

#include <algorithm>
#include <cstdio>

#include "tools/cast_frame.h"

namespace cb::testing {

namespace {

// PAUSE, SEEK, STREAM_VOLUME and STREAM_MUTE: what the Default Media Receiver offers for a
// plain media item.
constexpr int64_t kSupportedMediaCommands = 15;
// Echo delays are bounded so a mistyped test cannot park a reply for hours.
constexpr double kMaxEchoDelayMs = 600000;

// The id is copied as a parsed value, so a number such as 7.0 goes back as 7.0. A command without
// an id gets 0, the same id that broadcasts carry.
Json withRequestId(Json payload, const Json* requestId) {
  payload.set("requestId", requestId ? *requestId : Json(0));
  return payload;
}

// The id is already set here. When onReceiver's reply sets it again, Json::set replaces the member
// in place, so it still appears once.
Json invalidRequest(const char* reason, const Json* requestId) {
  return withRequestId(Json::object({{"type", "INVALID_REQUEST"}, {"reason", reason}}), requestId);
}

}  // namespace

Reaction MediaReceiver::handle(std::string_view source, std::string_view destination,
                               std::string_view ns, std::string_view payload) {
  Reaction out;
  std::optional<Json> cmd = parseJson(payload);
  // Bad JSON and non-object payloads leave with an empty Reaction, so the handlers can assume an
  // object.
  if (!cmd || !cmd->isObject()) return out;
  // Owned strings are needed because connections_ is keyed by string pairs. Replies use the two
  // swapped: what was addressed answers.
  std::string src(source), dst(destination);
  if (ns == kHeartbeatNs) {
    if (cmd->stringAt("type") == "PING")
      out.messages.push_back({dst, src, std::string(ns), "{\"type\":\"PONG\"}"});
  } else if (ns == kConnectionNs) {
    onConnection(src, dst, *cmd);
  } else if (ns == kReceiverNs) {
    if (dst == kReceiverId && connected(src, dst)) onReceiver(src, *cmd, out);
  } else if (ns == kMediaNs) {
    // app_ is tested before its transportId is read, and onMedia depends on this test. The id of a
    // stopped app fails here as well.
    if (app_ && dst == app_->transportId && connected(src, dst)) onMedia(src, *cmd, out);
  } else if (ns == kTestNs) {
    onTest(src, dst, *cmd, out);
  }
  return out;
}

// The pair is directional, written as the sender addressed it, and one connection to the receiver
// does not cover the app.
bool MediaReceiver::connected(const std::string& source, const std::string& destination) const {
  return connections_.count({source, destination}) > 0;
}

void MediaReceiver::onConnection(const std::string& source, const std::string& destination,
                                 const Json& cmd) {
  auto type = cmd.stringAt("type");
  if (type == "CONNECT") {
    // A CONNECT to any other destination is dropped without a reply. A repeated one changes
    // nothing, because connections_ is a set.
    if (destination == kReceiverId || (app_ && destination == app_->transportId))
      connections_.insert({source, destination});
  } else if (type == "CLOSE") {
    // Closing a pair that was never opened erases nothing, and a sender's CLOSE does not stop the
    // app.
    connections_.erase({source, destination});
  }
}

Json MediaReceiver::volume() const {
  return Json::object({{"controlType", "attenuation"},
                       {"level", level_},
                       {"muted", muted_},
                       {"stepInterval", 0.05}});
}

Json MediaReceiver::receiverStatus() const {
  Json status = Json::object();
  // With no app running, "applications" is left out altogether rather than sent as an empty array.
  if (app_) {
    Json app = Json::object({
        {"appId", kDefaultMediaReceiver},
        {"displayName", "Default Media Receiver"},
        {"isIdleScreen", false},
        {"namespaces", Json::array({Json::object({{"name", kMediaNs}})})},
        {"sessionId", app_->sessionId},
        {"statusText", "Ready To Cast"},
        {"transportId", app_->transportId},
    });
    status.set("applications", Json::array({app}));
  }
  status.set("volume", volume());
  return Json::object({{"type", "RECEIVER_STATUS"}, {"status", status}});
}

void MediaReceiver::stopApp(Reaction& out) {
  if (!app_) return;
  // The set is ordered by source first, so the CLOSE messages come out in sender order, sender-0
  // before sender-1.
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second == app_->transportId) {
      // The message is built before the erase because it reads the sender's name from the entry.
      out.messages.push_back(
          {app_->transportId, it->first, std::string(kConnectionNs), "{\"type\":\"CLOSE\"}"});
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  // Reset only after the loop, which compares against the app's transportId. The media session
  // ends without a status of its own.
  app_.reset();
  media_.reset();
}

void MediaReceiver::onReceiver(const std::string& source, const Json& cmd, Reaction& out) {
  const Json* requestId = cmd.find("requestId");
  auto type = cmd.stringAt("type").value_or("");
  auto reply = [&](const Json& payload) {
    out.messages.push_back({std::string(kReceiverId), source, std::string(kReceiverNs),
                            toJson(withRequestId(payload, requestId))});
  };
  if (type == "GET_STATUS") {
    reply(receiverStatus());
  } else if (type == "LAUNCH") {
    auto appId = cmd.stringAt("appId");
    if (!appId) return reply(invalidRequest("INVALID_COMMAND", requestId));
    // Both refusals come before stopApp(), so a rejected LAUNCH leaves the running app alone.
    if (*appId != kDefaultMediaReceiver)
      return reply(Json::object({{"type", "LAUNCH_ERROR"}, {"reason", "NOT_FOUND"}}));
    stopApp(out);
    // Counting first makes the first launch 1. The third gives a sessionId ending in 000000000003
    // and the transportId web-3. The id takes 36 characters plus the terminator, which fits the
    // buffer.
    launches_++;
    char sessionId[40];
    std::snprintf(sessionId, sizeof sessionId, "cb0e5e55-0000-4000-8000-%012d", launches_);
    app_ = App{sessionId, "web-" + std::to_string(launches_)};
    reply(receiverStatus());
  } else if (type == "SET_VOLUME") {
    const Json* v = cmd.find("volume");
    auto level = v ? v->numberAt("level") : std::nullopt;
    auto muted = v ? v->boolAt("muted") : std::nullopt;
    // A member of the wrong kind, or neither member, is a bad request rather than a no-op.
    bool bad = !v || (v->find("level") && !level) || (v->find("muted") && !muted) ||
               (!level && !muted) || (level && (*level < 0 || *level > 1));
    // Everything is checked before anything is stored, so level 0.5 with a bad muted changes
    // neither.
    if (bad) return reply(invalidRequest("INVALID_PARAMS", requestId));
    if (level) level_ = *level;
    if (muted) muted_ = *muted;
    reply(receiverStatus());
  } else if (type == "STOP") {
    auto sessionId = cmd.stringAt("sessionId");
    if (sessionId && (!app_ || *sessionId != app_->sessionId))
      return reply(invalidRequest("INVALID_SESSION_ID", requestId));
    // With nothing running this does nothing, and the sender still gets a status.
    stopApp(out);
    reply(receiverStatus());
  } else {
    reply(invalidRequest("INVALID_COMMAND", requestId));
  }
}

// Built from the state at the time of the call, with the receiver's own level and muted. Without a
// session the status array is empty.
Json MediaReceiver::mediaStatus(const Json* requestId) const {
  Json status = Json::array();
  if (media_) {
    Json entry = Json::object({
        {"mediaSessionId", media_->mediaSessionId},
        {"playbackRate", 1},
        {"playerState", media_->playerState},
        {"currentTime", media_->currentTime},
        {"supportedMediaCommands", kSupportedMediaCommands},
        {"volume", Json::object({{"level", level_}, {"muted", muted_}})},
        {"media", media_->media},
    });
    if (!media_->idleReason.empty()) entry.set("idleReason", media_->idleReason);
    status.items.push_back(std::move(entry));
  }
  return withRequestId(Json::object({{"type", "MEDIA_STATUS"}, {"status", status}}), requestId);
}

void MediaReceiver::statusChanged(const std::string& source, const Json* requestId,
                                  Reaction& out) const {
  // The broadcast goes first: a sender that takes the first status for its reply is caught.
  Json zero(0);
  // app_ must be set, and the change must already be in media_, because both messages are built
  // from it here.
  out.messages.push_back(
      {app_->transportId, "*", std::string(kMediaNs), toJson(mediaStatus(&zero))});
  out.messages.push_back(
      {app_->transportId, source, std::string(kMediaNs), toJson(mediaStatus(requestId))});
}

void MediaReceiver::onMedia(const std::string& source, const Json& cmd, Reaction& out) {
  const Json* requestId = cmd.find("requestId");
  auto type = cmd.stringAt("type").value_or("");
  auto reply = [&](const Json& payload) {
    out.messages.push_back({app_->transportId, source, std::string(kMediaNs), toJson(payload)});
  };
  if (type == "LOAD") {
    const Json* media = cmd.find("media");
    // A media member that is not an object yields no contentId either, so it ends in LOAD_FAILED
    // and the previous session stays.
    auto contentId = media ? media->stringAt("contentId") : std::nullopt;
    if (!contentId || contentId->empty())
      return reply(withRequestId(Json::object({{"type", "LOAD_FAILED"}}), requestId));
    Media m;
    // Only accepted loads count, and the counter survives a relaunch, so a stale id never matches
    // a later session.
    m.mediaSessionId = ++loads_;
    m.media = *media;
    // Playback starts unless autoplay is explicitly false.
    m.playerState = cmd.boolAt("autoplay").value_or(true) ? "PLAYING" : "PAUSED";
    m.currentTime = std::max(0.0, cmd.numberAt("currentTime").value_or(0));
    media_ = std::move(m);
    return statusChanged(source, requestId, out);
  }
  // The type is checked before the session, so an unknown command gets INVALID_COMMAND even when
  // nothing is loaded.
  if (type != "PLAY" && type != "PAUSE" && type != "SEEK" && type != "STOP" &&
      type != "GET_STATUS")
    return reply(invalidRequest("INVALID_COMMAND", requestId));
  // A sender that has not seen a status yet asks without a session id, as on a real receiver.
  if (type == "GET_STATUS" && !cmd.find("mediaSessionId")) return reply(mediaStatus(requestId));
  // Only a plain integer matches: "1" as a string and 1.0 both come back empty and are refused.
  auto id = cmd.integerAt("mediaSessionId");
  if (!media_ || !id || *id != media_->mediaSessionId)
    return reply(invalidRequest("INVALID_MEDIA_SESSION_ID", requestId));
  if (type == "GET_STATUS") return reply(mediaStatus(requestId));
  if (type == "SEEK") {
    auto t = cmd.numberAt("currentTime");
    if (!t) return reply(invalidRequest("INVALID_PARAMS", requestId));
    media_->currentTime = std::max(0.0, *t);
    auto resume = cmd.stringAt("resumeState");
    // An absent or unknown resumeState equals neither text, so the player state stays as it was.
    if (resume == "PLAYBACK_START") media_->playerState = "PLAYING";
    if (resume == "PLAYBACK_PAUSE") media_->playerState = "PAUSED";
  } else if (type == "STOP") {
    media_->playerState = "IDLE";
    media_->idleReason = "CANCELLED";
  } else {
    media_->playerState = type == "PLAY" ? "PLAYING" : "PAUSED";
  }
  // Must run before the reset below, or STOP would report an empty status instead of IDLE.
  statusChanged(source, requestId, out);
  if (type == "STOP") media_.reset();  // the session ends with its last status
}

void MediaReceiver::onTest(const std::string& source, const std::string& destination,
                           const Json& cmd, Reaction& out) {
  auto type = cmd.stringAt("type");
  if (type == "ECHO") {
    // A missing delay counts as 0, -5 is raised to 0, and the later cast drops fractions, so 250.7
    // waits 250 ms.
    double delay = std::clamp(cmd.numberAt("delayMs").value_or(0), 0.0, kMaxEchoDelayMs);
    Json echo = cmd;
    // Replaces the member in place, so the echo keeps the sender's member order.
    echo.set("type", "ECHO_REPLY");
    out.messages.push_back({destination, source, std::string(kTestNs), toJson(echo),
                            std::chrono::milliseconds(static_cast<int64_t>(delay))});
  } else if (type == "GO_AWAY") {
    out.goAway = true;
  } else {
    out.messages.push_back({destination, source, std::string(kTestNs),
                            toJson(invalidRequest("INVALID_COMMAND", cmd.find("requestId")))});
  }
}

}  // namespace cb::testing
