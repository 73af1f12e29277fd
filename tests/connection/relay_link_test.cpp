// The end of a relay over a link with delay: the host writes a burst of commands and closes
// standard input at once, as host applications end a session. Status 0 must mean that the
// receiver got every command and then the closure alert, also while its answers are still on
// their way; a receiver that can no longer be reached must make the end fail within the write
// deadline instead. castbridge-testroots runs in one network namespace, the fake receiver in
// another (see delayed_link.h).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "connection/delayed_link.h"
#include "connection/relay_harness.h"
#include "tools/mini_json.h"

namespace cb::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCommands = 200;

const std::string kConnect =
    "{\"namespace\":\"urn:x-cast:com.google.cast.tp.connection\",\"destination\":\"receiver-0\","
    "\"payload\":{\"type\":\"CONNECT\"}}\n";

std::string getStatus(int id) {
  return "{\"id\":" + std::to_string(id) +
         ",\"namespace\":\"urn:x-cast:com.google.cast.receiver\",\"destination\":\"receiver-0\","
         "\"payload\":{\"type\":\"GET_STATUS\"}}\n";
}

// How the receiver behaves once authenticated.
enum class Receiver {
  kAnswers,    // the host opened a virtual connection: every GET_STATUS gets a status message
  kOnlyReads,  // no virtual connection: the receiver reads the commands and says nothing
  kCutOff,     // answers, but its host drops all traffic from the burst on
};

struct Case {
  const char* name;
  std::chrono::milliseconds delay;
  Receiver receiver;
};

// What one run showed; printed for every case, so that a run on older binaries
// (CB_TEST_BINARIES) gives the figures to compare.
struct Seen {
  int received = 0;          // GET_STATUS frames the receiver got
  std::optional<bool> alert; // how the connection ended at the receiver, when it saw the end
  int status = -1;
  std::chrono::milliseconds took{0};  // from the end of input to the exit
  std::string out, err;
};

std::string toolPath() { return std::string(CB_BINARY_DIR) + "/castbridge-fake-receiver"; }

Seen runCase(const Case& c) {
  Seen seen;
  DelayedLink link(c.delay);
  EXPECT_EQ(link.error(), "");
  if (!link.error().empty()) return seen;

  ChildProcess tool(link.inReceiver({toolPath(), "--address", DelayedLink::receiverAddress}));
  std::optional<Json> listening = parseJson(tool.readLine(20s).value_or(""));
  EXPECT_TRUE(listening && listening->stringAt("event") == "listening");
  if (!listening) return seen;
  const std::string port = std::to_string(listening->integerAt("port").value_or(0));
  const std::string roots = listening->stringAt("roots").value_or("");

  ChildProcess relay(link.inProgram(testRootsCommand({roots, DelayedLink::receiverAddress, port})));
  EXPECT_EQ(relay.readLine(20s), connectedLine(DelayedLink::programAddress));
  EXPECT_EQ(tool.readLine(20s), "{\"event\":\"authenticated\"}");

  if (c.receiver == Receiver::kCutOff) {
    EXPECT_EQ(link.partition(), "");
  }
  std::string burst = c.receiver == Receiver::kOnlyReads ? "" : kConnect;
  for (int i = 1; i <= kCommands; i++) burst += getStatus(i);
  EXPECT_TRUE(relay.write(burst));
  relay.closeStdin();
  const auto start = Clock::now();
  ChildProcess::Outcome o = relay.finish(30s);
  seen.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  seen.status = o.status;
  seen.out = o.out;
  seen.err = o.err;

  // The receiver's record, up to the end of the connection (a cut-off one never sees it).
  const auto limit = c.receiver == Receiver::kCutOff ? 2s : 20s;
  while (std::optional<std::string> line = tool.readLine(limit)) {
    std::optional<Json> event = parseJson(*line);
    if (!event) continue;
    if (event->stringAt("event") == "closed") {
      seen.alert = event->boolAt("alert");
      break;
    }
    if (event->stringAt("event") == "frame" &&
        event->stringAt("payload").value_or("").find("\"GET_STATUS\"") != std::string::npos) {
      seen.received++;
    }
  }
  // SIGTERM rather than the SIGKILL of ChildProcess, so that the tool removes its roots file.
  if (!tool.exited()) ::kill(tool.pid(), SIGTERM);
  (void)tool.finish(10s);

  std::printf("[ figures  ] %s: %d of %d received, %s, status %d, exit after %lld ms\n", c.name,
              seen.received, kCommands,
              !seen.alert ? "end not seen" : *seen.alert ? "closure alert" : "no closure alert",
              seen.status, static_cast<long long>(seen.took.count()));
  return seen;
}

class DelayedLinkRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = DelayedLink::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(DelayedLinkRelay, EndOfInputAfterABurstDeliversEveryCommandThenTheAlert) {
  const Case cases[] = {
      {"answers, 10 ms each way", 10ms, Receiver::kAnswers},
      {"answers, 100 ms each way", 100ms, Receiver::kAnswers},
      {"only reads, 10 ms each way", 10ms, Receiver::kOnlyReads},
      {"only reads, 100 ms each way", 100ms, Receiver::kOnlyReads},
  };
  for (const Case& c : cases) {
    Seen seen = runCase(c);
    EXPECT_EQ(seen.received, kCommands) << c.name;
    EXPECT_EQ(seen.alert, std::optional<bool>(true)) << c.name;
    EXPECT_EQ(seen.status, 0) << c.name;
    EXPECT_EQ(seen.err, "") << c.name;
    EXPECT_EQ(seen.out.find("\"event\":\"error\""), std::string::npos) << c.name << ": " << seen.out;
  }
}

// Nothing the receiver's TCP acknowledged, so nothing can be claimed: the close runs into its
// write deadline of 5 s and the run fails like a write that did.
TEST_F(DelayedLinkRelay, ReceiverCutOffDuringTheBurstFailsWithTheWriteDeadline) {
  const Case cases[] = {
      {"cut off, 10 ms each way", 10ms, Receiver::kCutOff},
      {"cut off, 100 ms each way", 100ms, Receiver::kCutOff},
  };
  for (const Case& c : cases) {
    Seen seen = runCase(c);
    EXPECT_LT(seen.received, kCommands) << c.name;
    EXPECT_EQ(seen.status, 1) << c.name;
    EXPECT_EQ(seen.err, "i/o timeout\n") << c.name;
    // Events for answers that came before the cut may precede the error event.
    const std::string error = errorLine("", "i/o timeout");
    EXPECT_GE(seen.out.size(), error.size()) << c.name;
    if (seen.out.size() >= error.size()) {
      EXPECT_EQ(seen.out.substr(seen.out.size() - error.size()), error) << c.name;
    }
    EXPECT_GE(seen.took, 4500ms) << c.name;
    EXPECT_LT(seen.took, 8000ms) << c.name;
  }
}

}  // namespace
}  // namespace cb::testing
