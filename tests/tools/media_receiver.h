// The receiver that castbridge-fake-receiver plays once authenticated: heartbeats, virtual
// connections, the receiver namespace with the Default Media Receiver, the media namespace of
// that app, and a test namespace with delayed echoes. No I/O: it turns one received STRING
// message into the messages to send back, so the caller owns sockets and clocks.
//
// Replies go from the command's destination to its source on the same namespace and carry the
// command's requestId as it was spelled. Commands to receiver-0 (receiver namespace) or to the
// app's transportId (media namespace) from a source without an open virtual connection to that
// destination get no reply at all, so a sender that forgot CONNECT sees nothing. Payloads that
// are not JSON objects get nothing either.
//
// - heartbeat: PING -> PONG (no connection needed).
// - connection: CONNECT to receiver-0 or to the running app's transportId opens; CLOSE closes.
// - receiver: GET_STATUS, LAUNCH (CC1AD845 only, else LAUNCH_ERROR NOT_FOUND; each launch a
//   fresh sessionId and transportId web-N), SET_VOLUME (level 0..1 and/or muted, else
//   INVALID_PARAMS), STOP (no sessionId: whatever runs; a sessionId that is not the running
//   app's: INVALID_SESSION_ID) -> RECEIVER_STATUS; anything else INVALID_COMMAND. An app that
//   stops (STOP, or replaced by a LAUNCH) first sends CLOSE to each sender connected to it.
// - media: LOAD (needs media.contentId, else LOAD_FAILED) starts session 1, 2, ...; PLAY,
//   PAUSE, SEEK (currentTime, optional resumeState), STOP need the current mediaSessionId, else
//   INVALID_MEDIA_SESSION_ID; STOP reports IDLE/CANCELLED once and ends the session. GET_STATUS
//   without a mediaSessionId answers too (status [] when nothing is loaded). Each change goes
//   out twice: a broadcast to "*" with requestId 0, then the reply. The clock does not run:
//   currentTime changes only by LOAD and SEEK.
// - test (urn:x-cast:com.castbridge.test): ECHO {delayMs} -> the payload with type ECHO_REPLY,
//   delayMs later (0 to 600000); GO_AWAY -> Reaction::goAway; anything else INVALID_COMMAND.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/mini_json.h"

namespace cb::testing {

inline constexpr std::string_view kConnectionNs = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view kReceiverNs = "urn:x-cast:com.google.cast.receiver";
inline constexpr std::string_view kMediaNs = "urn:x-cast:com.google.cast.media";
inline constexpr std::string_view kTestNs = "urn:x-cast:com.castbridge.test";
inline constexpr std::string_view kDefaultMediaReceiver = "CC1AD845";

struct OutMessage {
  std::string source, destination, ns, payload;
  std::chrono::milliseconds delay{0};  // send this long after the command arrived
};

struct Reaction {
  std::vector<OutMessage> messages;  // in sending order (delayed ones by their delay)
  bool goAway = false;               // drop the connection without the closure alert
};

class MediaReceiver {
 public:
  Reaction handle(std::string_view source, std::string_view destination, std::string_view ns,
                  std::string_view payload);

 private:
  struct App {
    std::string sessionId, transportId;
  };
  struct Media {
    int64_t mediaSessionId = 0;
    Json media;
    std::string playerState;
    double currentTime = 0;
    std::string idleReason;  // set with playerState IDLE
  };

  void onConnection(const std::string& source, const std::string& destination, const Json& cmd);
  void onReceiver(const std::string& source, const Json& cmd, Reaction& out);
  void onMedia(const std::string& source, const Json& cmd, Reaction& out);
  void onTest(const std::string& source, const std::string& destination, const Json& cmd,
              Reaction& out);

  bool connected(const std::string& source, const std::string& destination) const;
  // Ends the running app: its media session goes, and its virtual connections are closed by a
  // CLOSE from the app to each sender, as a receiver does when an app stops.
  void stopApp(Reaction& out);

  Json receiverStatus() const;
  Json volume() const;
  Json mediaStatus(const Json* requestId) const;
  // The broadcast (requestId 0, to everyone), then the reply to the command.
  void statusChanged(const std::string& source, const Json* requestId, Reaction& out) const;

  std::set<std::pair<std::string, std::string>> connections_;  // (source, destination)
  std::optional<App> app_;
  std::optional<Media> media_;
  double level_ = 1.0;
  bool muted_ = false;
  int launches_ = 0;
  int64_t loads_ = 0;
};

}  // namespace cb::testing
