// The relay's waits that only a silent receiver or host shows: 5 s for the authentication
// reply, 30 s between messages, 5 s for every write to reach the kernel, closure alert
// included, and 5 s for an event line at the end. A binary of its own so that CTest runs it
// beside the others.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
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

// The bytes the kernel holds for the relay's end of the connection that the receiver has not
// acknowledged (the tx_queue of /proc/net/tcp), or -1 when the connection is not listed.
long relaySendQueue(const FakeReceiver& rx) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(rx.connectionFd(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", ntohs(peer.sin_port));
  std::snprintf(remote, sizeof remote, "0100007F:%04X", rx.port());
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues;
    fields >> slot >> l >> r >> state >> queues;
    if (l == local && r == remote) return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

// A receiver that stops reading after authentication while the host writes 10 kB commands,
// stopping as soon as one of them no longer reaches the kernel, then a dozen more (they fit
// in what user-space queue a relay might keep), and closes its input. Accepted commands may
// not be lost: either the receiver takes every one within the write deadline and then sees the
// closure alert (status 0), or the relay fails with the time-out (status 1) and no alert.
TEST(ReceiverThatStopsReading, NoAcceptedCommandIsLostAtTheEndOfInput) {
  struct Case {
    const char* name;
    std::chrono::seconds stall;  // after the host has stopped writing
    bool taken;
  } cases[] = {
      {"resumes within the write deadline", 1s, true},
      {"resumes past the write deadline", 9s, false},
  };
  const std::string command = "{\"payload\":{\"p\":\"" + std::string(10000, 'x') + "\"}}\n";
  for (const auto& c : cases) {
    FakeReceiver::Options o;
    o.receiveBuffer = 4096;
    RelayUnderTest t(o);
    t.connect();
    ASSERT_GE(relaySendQueue(t.rx), 0) << c.name;
    int written = 0;
    for (bool grew = true; grew && written < 2000;) {
      long before = relaySendQueue(t.rx);
      ASSERT_TRUE(t.child.write(command)) << c.name;
      written++;
      grew = false;
      for (int i = 0; i < 100 && !grew; i++) {
        grew = relaySendQueue(t.rx) > before;
        if (!grew) std::this_thread::sleep_for(3ms);
      }
    }
    ASSERT_LT(written, 2000) << c.name << ": the kernel never stopped taking commands";
    std::thread host([&] {
      for (int i = 0; i < 12; i++) {
        if (!t.child.write(command)) break;
        written++;
      }
      t.child.closeStdin();
    });
    std::this_thread::sleep_for(c.stall);
    int frames = 0;
    CastFrame f;
    ReadStatus end;
    while ((end = t.rx.read(f, 20s)) == ReadStatus::kFrame) frames++;
    host.join();
    auto o2 = t.child.finish(20s);
    if (c.taken) {
      EXPECT_EQ(frames, written) << c.name;
      EXPECT_EQ(end, ReadStatus::kClosedWithAlert) << c.name;
      EXPECT_EQ(o2.status, 0) << c.name;
      EXPECT_EQ(o2.out, "") << c.name;
      EXPECT_EQ(o2.err, "") << c.name;
    } else {
      EXPECT_LT(frames, written) << c.name;
      EXPECT_EQ(end, ReadStatus::kClosedWithoutAlert) << c.name;
      EXPECT_EQ(o2.status, 1) << c.name;
      EXPECT_EQ(o2.out, errorLine("", "i/o timeout")) << c.name;
      EXPECT_EQ(o2.err, "i/o timeout\n") << c.name;
    }
  }
}

// A host that stops reading standard output while the reader task is in the middle of an
// event line, and then closes standard input: the process waits for that line at most 5 s,
// then ends as the close decides.
TEST(HostThatStopsReading, EndOfInputDuringAnEventLineEndsTheProcess) {
  RelayUnderTest t;
  t.connect();
  // A line far larger than the pipe holds; once the first bytes are out, the reader task is
  // inside that one write request.
  ASSERT_TRUE(t.rx.sendString("urn:x-cast:big", "\"" + std::string(1000000, 'b') + "\""));
  ASSERT_TRUE(t.child.waitForOutput(1, 5s));
  t.child.closeStdin();
  CastFrame f;
  EXPECT_EQ(t.rx.read(f, 10s), ReadStatus::kClosedWithAlert);
  bool ended = false;
  for (int i = 0; i < 200 && !ended; i++) {
    ended = t.child.exited();
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended);
  auto o = t.child.finish(10s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_LT(o.out.size(), 1000000u);  // the line was cut off by the end of the process
}

}  // namespace
}  // namespace cb::testing
