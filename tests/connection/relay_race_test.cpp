// The closing rule under load, for the thread sanitizer: a receive failure caused by our own
// close must not end the process, one caused by the receiver must, at once.
#include <gtest/gtest.h>

#include <thread>

#include "connection/relay_harness.h"

namespace cb::testing {
namespace {

std::string burst(int count) {
  std::string raw;
  for (int i = 0; i < count; i++)
    raw += encodeFrame(
        stringFrame(kReceiverId, kSenderId, "urn:x-cast:n", "{\"n\":" + std::to_string(i) + "}"));
  return raw;
}

TEST(ClosingRace, EndOfInputWhileMessagesArriveIsSuccess) {
  for (int round = 0; round < 10; round++) {
    RelayUnderTest t;
    t.connect();
    ASSERT_TRUE(t.rx.sendRaw(burst(200)));
    t.child.closeStdin();
    auto o = t.child.finish(10s);
    EXPECT_EQ(o.status, 0) << round;
    EXPECT_EQ(o.err, "") << round;
    // Whatever was relayed before the close arrived whole and in order.
    size_t at = 0;
    for (int n = 0; at < o.out.size(); n++) {
      std::string line =
          "{\"event\":\"message\",\"namespace\":\"urn:x-cast:n\",\"payload\":{\"n\":" +
          std::to_string(n) + "}}\n";
      ASSERT_EQ(o.out.compare(at, line.size(), line), 0) << o.out.substr(at, 200);
      at += line.size();
    }
  }
}

TEST(ClosingRace, ReceiverFailureWhileCommandsFlowEndsWithStatusOne) {
  for (int round = 0; round < 5; round++) {
    RelayUnderTest t;
    t.connect();
    std::thread host([&] {
      for (int i = 0; i < 200; i++)
        if (!t.child.write("{\"id\":" + std::to_string(i) + ",\"payload\":{}}\n")) break;
    });
    ASSERT_TRUE(t.rx.sendRaw(burst(50)));
    t.rx.close(false);
    auto o = t.child.finish(10s);
    host.join();
    EXPECT_EQ(o.status, 1) << round;
    // Either the reader meets the failure first and ends the process without output, or a
    // send fails first and connect reports that error like any other (message events may
    // still come just before or after it). Every line is whole either way.
    std::string errorEvent = o.err.empty() ? "" : errorLine("", o.err.substr(0, o.err.size() - 1));
    int errors = 0;
    for (size_t at = 0, lf; (lf = o.out.find('\n', at)) != std::string::npos; at = lf + 1) {
      std::string line = o.out.substr(at, lf + 1 - at);
      if (line == errorEvent)
        errors++;
      else
        EXPECT_EQ(line.rfind("{\"event\":\"message\",\"namespace\":\"urn:x-cast:n\"", 0), 0u)
            << line;
    }
    EXPECT_EQ(errors, o.err.empty() ? 0 : 1) << round;
    EXPECT_EQ(o.out.empty() || o.out.back() == '\n', true) << round;
  }
}

TEST(RelayUnderLoad, BothDirectionsAtOnce) {
  RelayUnderTest t;
  t.connect();
  const int n = 500;
  std::thread host([&] {
    for (int i = 0; i < n; i++)
      ASSERT_TRUE(t.child.write("{\"id\":" + std::to_string(i) +
                                ",\"namespace\":\"urn:x-cast:h\","
                                "\"payload\":{\"k\":\"v\"}}\n"));
  });
  // The receiver sends while it also reads the commands, PINGs among them.
  std::string raw;
  for (int i = 0; i < n; i++) {
    raw += encodeFrame(
        stringFrame(kReceiverId, kSenderId, i % 10 ? "urn:x-cast:n" : kHeartbeatNs,
                    i % 10 ? "{\"n\":" + std::to_string(i) + "}" : "{\"type\":\"PING\"}"));
  }
  ASSERT_TRUE(t.rx.sendRaw(raw));
  int commands = 0, pongs = 0;
  while (commands < n || pongs < n / 10) {
    CastFrame f;
    ASSERT_EQ(t.rx.read(f, 10s), ReadStatus::kFrame);
    if (f.namespace_ == kHeartbeatNs) {
      EXPECT_EQ(f.payload_utf8, "{\"type\":\"PONG\"}");
      pongs++;
    } else {
      EXPECT_EQ(f.payload_utf8, "{\"k\":\"v\",\"requestId\":" + std::to_string(commands++) + "}");
    }
  }
  host.join();
  for (int i = 0; i < n; i++) {
    auto line = t.child.readLine(10s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(i % 10 ? "\"payload\":{\"n\":" + std::to_string(i) + "}" : "PING"),
              std::string::npos);
  }
  t.child.closeStdin();
  CastFrame f;
  EXPECT_EQ(t.rx.read(f, 10s), ReadStatus::kClosedWithAlert);
  auto o = t.child.finish(10s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace cb::testing
