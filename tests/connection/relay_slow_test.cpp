// The relay's two waits that only a silent receiver shows: 5 s for the authentication reply
// and 30 s between messages. A binary of its own so that CTest runs it beside the others.
#include <gtest/gtest.h>

#include <thread>

#include "connection/relay_harness.h"

namespace cb::testing {
namespace {

TEST(SilentReceiver, NoAuthenticationReplyWithinFiveSeconds) {
  RelayUnderTest t;
  ASSERT_TRUE(t.rx.accept());
  ASSERT_TRUE(t.rx.readChallenge());
  auto o = t.child.finish(20s);
  const std::string text = "Cast device authentication failed: i/o timeout";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, errorLine("", text));
  EXPECT_EQ(o.err, text + "\n");
  CastFrame f;
  EXPECT_EQ(t.rx.read(f, 5s), ReadStatus::kClosedWithAlert);
}

TEST(SilentReceiver, ThirtySecondsWithoutMessagesEndTheRelay) {
  RelayUnderTest t;
  t.connect();
  // Commands do not count as traffic from the receiver.
  ASSERT_TRUE(t.child.write("{\"payload\":{}}\n"));
  auto o = t.child.finish(60s);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(SilentReceiver, ReceiverThatStopsReadingFailsTheSendAfterFiveSeconds) {
  RelayUnderTest t;
  t.connect();
  // Far more than the socket buffers hold; the receiver reads none of it.
  const std::string line = "{\"payload\":{\"p\":\"" + std::string(1000000, 'x') + "\"}}\n";
  std::thread host([&] {
    for (int i = 0; i < 64; i++)
      if (!t.child.write(line)) break;
    t.child.closeStdin();
  });
  auto o = t.child.finish(60s);
  host.join();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, errorLine("", "i/o timeout"));
  EXPECT_EQ(o.err, "i/o timeout\n");
}

}  // namespace
}  // namespace cb::testing
