/*
 * Tests both ends of a connected in-process stream pair: data and end of stream, deadlines, and
 * close() while a read is waiting. Each stream test takes its pair from mustPair and checks
 * p.first before using either end. The last test needs no socket and shows that a timeout is
 * recognised by which error it is, even when wrapped.
 */
#include "support/tls.h"
#include "support/socket_stream.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace cb::tls {
namespace {

using namespace std::chrono_literals;

// A failed creation is recorded and yields an empty pair, so the caller's ASSERT on p.first is
// what stops the test.
SocketStreamPair mustPair() {
  auto p = socketStreamPair();
  EXPECT_TRUE(p);
  return p ? std::move(*p) : SocketStreamPair{};
}

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(SocketStream, CarriesBytesAndEndsAtShutdownWrite) {
  auto p = mustPair();
  ASSERT_TRUE(p.first);
  auto w = p.first->write(bytes("hello"), 5);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 5u);
  p.first->shutdownWrite();
  uint8_t buf[16];
  auto r = p.second->read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, buf + *r), "hello");
  // The first read has taken all five bytes, so this one meets the shutdown and must succeed with
  // 0 bytes instead of failing.
  r = p.second->read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  // The other direction still works after one side's shutdown.
  ASSERT_TRUE(p.second->write(bytes("back"), 4));
  r = p.first->read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
}

TEST(SocketStream, DeadlinesGiveTimeouts) {
  auto p = mustPair();
  ASSERT_TRUE(p.first);
  uint8_t b[8];
  ASSERT_TRUE(p.first->setReadDeadline(Clock::now() + 100ms));
  auto r = p.first->read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "i/o timeout");
  EXPECT_TRUE(cb::testing::isTimeout(r.error()));

  // The peer never reads: the write fills both buffers and then times out.
  int small = 4096;
  ::setsockopt(p.first->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_TRUE(p.first->setWriteDeadline(Clock::now() + 100ms));
  std::vector<uint8_t> big(8 << 20);
  auto w = p.first->write(big.data(), big.size());
  ASSERT_FALSE(w);
  EXPECT_TRUE(cb::testing::isTimeout(w.error()));
}

TEST(SocketStream, CloseWakesWaitingReaderAndFailsLaterCalls) {
  auto p = mustPair();
  ASSERT_TRUE(p.first);
  auto reader = std::async(std::launch::async, [&p] {
    uint8_t b[8];
    return p.first->read(b, sizeof b);
  });
  // Gives the reader time to block in read, so that close() has a waiting call to wake.
  std::this_thread::sleep_for(50ms);
  p.first->close();
  p.first->close();
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "use of closed network connection");
  EXPECT_FALSE(p.first->write(bytes("x"), 1));
  // The peer sees the end of the stream.
  uint8_t b;
  auto end = p.second->read(&b, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(Timeout, RecognisedThroughWrappingByIdentity) {
  EXPECT_TRUE(cb::testing::isTimeout(timeoutError()));
  EXPECT_TRUE(cb::testing::isTimeout(Error::wrap("read frame: %w", timeoutError())));
  EXPECT_FALSE(cb::testing::isTimeout(Error("i/o timeout")));  // the same text is not the same error
  EXPECT_FALSE(cb::testing::isTimeout(Error("EOF")));
}

}  // namespace
}  // namespace cb::tls
