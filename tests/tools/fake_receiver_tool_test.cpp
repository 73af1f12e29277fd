// castbridge-fake-receiver end to end: the tool in its own process, castbridge-testroots (or
// castbridge) relaying to it, both driven through their standard streams as a host package does.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "connection/relay_harness.h"
#include "tools/media_receiver.h"
#include "tools/mini_json.h"

namespace cb::testing {
namespace {

std::string toolPath() { return std::string(CB_BINARY_DIR) + "/castbridge-fake-receiver"; }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The next stdout line of `p` as JSON; a null value when none comes or it does not parse.
Json nextLine(ChildProcess& p, std::chrono::milliseconds timeout = 5s) {
  auto line = p.readLine(timeout);
  EXPECT_TRUE(line) << "no line in time";
  auto json = line ? parseJson(*line) : std::nullopt;
  EXPECT_TRUE(!line || json) << *line;
  return json.value_or(Json());
}

std::string str(const Json& v, std::string_view name) { return v.stringAt(name).value_or("?"); }

// One tool, and the relay once started against it.
struct Bench {
  explicit Bench(std::vector<std::string> args = {}) : tool(withTool(std::move(args))) {
    // Key generation for the test PKI comes first; sanitizer builds are slow at it.
    listening = nextLine(tool, 60s);
    EXPECT_EQ(str(listening, "event"), "listening");
    host = str(listening, "host");
    port = std::to_string(listening.integerAt("port").value_or(0));
    roots = str(listening, "roots");
  }

  // SIGTERM rather than the SIGKILL of ChildProcess, so that the tool removes its roots file.
  ~Bench() {
    relay.reset();
    if (!tool.exited()) {
      ::kill(tool.pid(), SIGTERM);
      EXPECT_EQ(tool.finish(10s).status, 0);
    }
  }

  static std::vector<std::string> withTool(std::vector<std::string> args) {
    args.insert(args.begin(), toolPath());
    return args;
  }

  void startRelay(bool packagedRoots = false) {
    relay = std::make_unique<ChildProcess>(
        packagedRoots ? castbridgeCommand({host, port}) : testRootsCommand({roots, host, port}));
  }

  // Relay started and authenticated on both sides.
  void connect() {
    startRelay();
    EXPECT_EQ(toJson(nextLine(tool)), "{\"event\":\"authenticated\"}");
    EXPECT_EQ(relay->readLine(5s), connectedLine(host));
  }

  void command(int id, std::string_view ns, std::string_view destination, std::string_view payload) {
    ASSERT_TRUE(relay->write("{\"id\":" + std::to_string(id) + ",\"namespace\":" + quoteJson(ns) +
                             ",\"destination\":" + quoteJson(destination) +
                             ",\"payload\":" + std::string(payload) + "}\n"));
  }

  // The payload of the relay's next message event on `ns`.
  Json message(std::string_view ns) {
    Json event = nextLine(*relay);
    EXPECT_EQ(str(event, "event"), "message") << toJson(event);
    EXPECT_EQ(str(event, "namespace"), ns) << toJson(event);
    const Json* payload = event.find("payload");
    return payload ? *payload : Json();
  }

  // The tool's next frame event; its payload text is checked as JSON by the caller.
  Json frame() {
    Json event = nextLine(tool);
    EXPECT_EQ(str(event, "event"), "frame") << toJson(event);
    return event;
  }

  ChildProcess tool;
  Json listening;
  std::string host, port, roots;
  std::unique_ptr<ChildProcess> relay;
};

// What the receiver's status says about its one application.
struct AppView {
  std::string appId, sessionId, transportId;
};
AppView appOf(const Json& receiverStatus) {
  const Json* status = receiverStatus.find("status");
  const Json* apps = status ? status->find("applications") : nullptr;
  if (!apps || apps->items.size() != 1) return {};
  const Json& app = apps->items[0];
  return {str(app, "appId"), str(app, "sessionId"), str(app, "transportId")};
}

const Json& firstStatus(const Json& mediaStatus) {
  static const Json none;
  const Json* status = mediaStatus.find("status");
  return status && status->items.size() == 1 ? status->items[0] : none;
}

constexpr std::string_view kConnect = "{\"type\":\"CONNECT\"}";

TEST(FakeReceiverTool, LaunchLoadAndPauseAsAHostPackageDoes) {
  Bench b;
  b.connect();
  b.command(1, kConnectionNs, "receiver-0", kConnect);
  b.command(2, kReceiverNs, "receiver-0", "{\"type\":\"LAUNCH\",\"appId\":\"CC1AD845\"}");
  Json launched = b.message(kReceiverNs);
  EXPECT_EQ(str(launched, "type"), "RECEIVER_STATUS");
  EXPECT_EQ(launched.integerAt("requestId"), 2);
  AppView app = appOf(launched);
  EXPECT_EQ(app.appId, "CC1AD845");
  EXPECT_FALSE(app.sessionId.empty());
  ASSERT_FALSE(app.transportId.empty());

  b.command(3, kConnectionNs, app.transportId, kConnect);
  b.command(4, kMediaNs, app.transportId,
            "{\"type\":\"LOAD\",\"autoplay\":true,\"currentTime\":0,\"media\":{\"contentId\":"
            "\"http://127.0.0.1/a.mp4\",\"contentType\":\"video/mp4\",\"streamType\":\"BUFFERED\"}}");
  // The broadcast comes before the reply: only the requestId tells them apart.
  Json broadcast = b.message(kMediaNs);
  Json loaded = b.message(kMediaNs);
  EXPECT_EQ(broadcast.integerAt("requestId"), 0);
  EXPECT_EQ(loaded.integerAt("requestId"), 4);
  EXPECT_EQ(toJson(firstStatus(broadcast)), toJson(firstStatus(loaded)));
  const Json& playing = firstStatus(loaded);
  EXPECT_EQ(str(playing, "playerState"), "PLAYING");
  EXPECT_EQ(str(*playing.find("media"), "contentId"), "http://127.0.0.1/a.mp4");
  auto mediaSessionId = playing.integerAt("mediaSessionId");
  ASSERT_TRUE(mediaSessionId);

  b.command(5, kMediaNs, app.transportId,
            "{\"type\":\"PAUSE\",\"mediaSessionId\":" + std::to_string(*mediaSessionId + 1) + "}");
  Json refused = b.message(kMediaNs);
  EXPECT_EQ(toJson(refused),
            "{\"type\":\"INVALID_REQUEST\",\"reason\":\"INVALID_MEDIA_SESSION_ID\",\"requestId\":5}");
  b.command(6, kMediaNs, app.transportId,
            "{\"type\":\"PAUSE\",\"mediaSessionId\":" + std::to_string(*mediaSessionId) + "}");
  EXPECT_EQ(b.message(kMediaNs).integerAt("requestId"), 0);
  Json paused = b.message(kMediaNs);
  EXPECT_EQ(paused.integerAt("requestId"), 6);
  EXPECT_EQ(str(firstStatus(paused), "playerState"), "PAUSED");
  EXPECT_EQ(firstStatus(paused).integerAt("mediaSessionId"), mediaSessionId);

  // The tool saw each command as the relay framed it, in order.
  const std::string destinations[] = {"receiver-0", "receiver-0", app.transportId,
                                      app.transportId, app.transportId, app.transportId};
  for (int id = 1; id <= 6; id++) {
    Json f = b.frame();
    EXPECT_EQ(str(f, "source"), "sender-0");
    EXPECT_EQ(str(f, "destination"), destinations[id - 1]);
    EXPECT_EQ(str(f, "payloadType"), "STRING");
    auto payload = parseJson(str(f, "payload"));
    ASSERT_TRUE(payload) << toJson(f);
    EXPECT_EQ(payload->integerAt("requestId"), id);
  }

  // End of the relay's input: it closes with the alert, and the tool reports that and ends.
  b.relay->closeStdin();
  EXPECT_EQ(toJson(nextLine(b.tool)), "{\"event\":\"closed\",\"alert\":true}");
  EXPECT_EQ(b.relay->finish(10s).status, 0);
  auto o = b.tool.finish(10s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fileExists(b.roots));
}

// An echo needs no virtual connection, so its reply shows that nothing came before it.
void expectNothingBeforeEcho(Bench& b, int id) {
  b.command(id, kTestNs, "receiver-0", "{\"type\":\"ECHO\"}");
  Json reply = b.message(kTestNs);
  EXPECT_EQ(str(reply, "type"), "ECHO_REPLY");
  EXPECT_EQ(reply.integerAt("requestId"), id);
}

TEST(FakeReceiverTool, CommandsWithoutAVirtualConnectionGetNoReply) {
  Bench b;
  b.connect();
  b.command(1, kReceiverNs, "receiver-0", "{\"type\":\"GET_STATUS\"}");
  expectNothingBeforeEcho(b, 2);

  b.command(3, kConnectionNs, "receiver-0", kConnect);
  b.command(4, kReceiverNs, "receiver-0", "{\"type\":\"LAUNCH\",\"appId\":\"CC1AD845\"}");
  AppView app = appOf(b.message(kReceiverNs));
  ASSERT_FALSE(app.transportId.empty());
  // Connected to receiver-0 only: the app's own namespace still needs its CONNECT.
  b.command(5, kMediaNs, app.transportId,
            "{\"type\":\"LOAD\",\"media\":{\"contentId\":\"http://127.0.0.1/a.mp4\"}}");
  expectNothingBeforeEcho(b, 6);

  // The ignored commands were still received and reported.
  for (int id = 1; id <= 6; id++) {
    auto payload = parseJson(str(b.frame(), "payload"));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->integerAt("requestId"), id);
  }
}

TEST(FakeReceiverTool, EchoesAreAnsweredByDueTime) {
  Bench b;
  b.connect();
  // The first echo is due long after the second arrives. (The relay sorts the members.)
  b.command(1, kTestNs, "receiver-0", "{\"type\":\"ECHO\",\"delayMs\":2000,\"tag\":\"late\"}");
  b.command(2, kTestNs, "receiver-0", "{\"type\":\"ECHO\",\"delayMs\":0,\"tag\":\"soon\"}");
  EXPECT_EQ(toJson(b.message(kTestNs)),
            "{\"delayMs\":0,\"requestId\":2,\"tag\":\"soon\",\"type\":\"ECHO_REPLY\"}");
  EXPECT_EQ(toJson(b.message(kTestNs)),
            "{\"delayMs\":2000,\"requestId\":1,\"tag\":\"late\",\"type\":\"ECHO_REPLY\"}");
}

TEST(FakeReceiverTool, AuthenticationFailuresReachTheRelayWithTheirCodes) {
  struct Case {
    std::vector<std::string> args;
    bool packagedRoots;
    std::string toolEvent, code;
  } cases[] = {
      {{"--auth", "refusal"}, false, "{\"event\":\"challenge\",\"auth\":\"refusal\"}",
       "CAST_AUTHENTICATION_DECLINED"},
      {{"--device", "audio-only"}, false, "{\"event\":\"authenticated\"}", "CAST_AUDIO_ONLY"},
      {{}, true, "{\"event\":\"authenticated\"}", "CAST_UNTRUSTED_CERTIFICATE"},
      {{"--tls-hours=200"}, false, "", "CAST_INVALID_AUTHENTICATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Bench b(c.args);
    b.startRelay(c.packagedRoots);
    if (!c.toolEvent.empty()) {
      EXPECT_EQ(toJson(nextLine(b.tool)), c.toolEvent);
    }
    auto relay = b.relay->finish(10s);
    EXPECT_EQ(relay.status, 1);
    auto error = parseJson(relay.out.substr(0, relay.out.find('\n')));
    ASSERT_TRUE(error) << relay.out;
    EXPECT_EQ(str(*error, "code"), c.code);
    auto tool = b.tool.finish(10s);
    EXPECT_EQ(tool.status, 0);
    EXPECT_EQ(tool.out, "{\"event\":\"closed\",\"alert\":true}\n");
  }
}

TEST(FakeReceiverTool, GoAwayEndsTheRelayWithStatus1) {
  Bench b;
  b.connect();
  b.command(1, kTestNs, "receiver-0", "{\"type\":\"GO_AWAY\"}");
  auto relay = b.relay->finish(10s);
  EXPECT_EQ(relay.status, 1);
  EXPECT_EQ(relay.out, "");
  auto tool = b.tool.finish(10s);
  EXPECT_EQ(tool.status, 0);
  // The GO_AWAY frame itself is the last thing reported.
  EXPECT_EQ(tool.out.find("{\"event\":\"frame\""), 0u) << tool.out;
  EXPECT_EQ(tool.out.find('\n'), tool.out.size() - 1) << tool.out;
}

TEST(FakeReceiverTool, OpsOnStandardInputDriveTheConnection) {
  Bench b;
  b.connect();
  ASSERT_TRUE(b.tool.write("{\"op\":\"send\",\"namespace\":\"urn:x-cast:com.example\","
                           "\"payload\":\"{\\\"n\\\":1.50}\"}\n{\"op\":\"ping\"}\n"));
  EXPECT_EQ(toJson(b.message("urn:x-cast:com.example")), "{\"n\":1.50}");
  EXPECT_EQ(toJson(b.message(kHeartbeatNs)), "{\"type\":\"PING\"}");
  // The relay answers the ping; the tool reports the PONG as a frame.
  EXPECT_EQ(toJson(b.frame()),
            "{\"event\":\"frame\",\"source\":\"sender-0\",\"destination\":\"receiver-0\","
            "\"namespace\":\"urn:x-cast:com.google.cast.tp.heartbeat\",\"payloadType\":\"STRING\","
            "\"payload\":\"{\\\"type\\\":\\\"PONG\\\"}\"}");
  ASSERT_TRUE(b.tool.write("{\"op\":\"close\",\"alert\":false}\n"));
  auto tool = b.tool.finish(10s);
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.out, "");
  auto relay = b.relay->finish(10s);
  EXPECT_EQ(relay.status, 1);
  EXPECT_EQ(relay.out, "");
}

TEST(FakeReceiverTool, TerminationIsQuietAndRemovesTheRoots) {
  Bench b;
  b.tool.closeStdin();  // end of input alone changes nothing
  ASSERT_TRUE(fileExists(b.roots));
  EXPECT_FALSE(b.tool.exited());
  ::kill(b.tool.pid(), SIGTERM);
  auto o = b.tool.finish(10s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fileExists(b.roots));
}

TEST(FakeReceiverTool, BadArgumentsAndOpsExitWithStatus2) {
  const std::vector<std::string> argumentCases[] = {
      {"--family", "ipv5"}, {"--auth"}, {"--tls-hours", "1.5"}, {"--ping-ms", "-1"}, {"extra"},
  };
  for (const auto& args : argumentCases) {
    ChildProcess p(Bench::withTool(args));
    auto o = p.finish(10s);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_NE(o.err, "") << args[0];
  }
  const char* opCases[] = {
      "{\"op\":\"launch\"}\n",
      "not json\n",
      "{\"op\":\"ping\"}\n",  // no connection yet
  };
  for (const char* op : opCases) {
    Bench b;
    ASSERT_TRUE(b.tool.write(op));
    auto o = b.tool.finish(10s);
    EXPECT_EQ(o.status, 2) << op;
    EXPECT_NE(o.err, "") << op;
    EXPECT_FALSE(fileExists(b.roots)) << op;
  }
}

}  // namespace
}  // namespace cb::testing
