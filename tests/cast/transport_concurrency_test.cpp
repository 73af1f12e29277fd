// Writers on many threads against one reader, over a real socket pair.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/tls.h"
#include "cast/transport.h"
#include "support/socket_stream.h"

namespace cb::cast {
namespace {

// All writers share one Transport, so only its write lock keeps the bytes of two frames from
// mixing. The reader expects 8 * 10000 frames and checks each sender's counter.
TEST(TransportConcurrency, FramesFromManyWritersArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kFrames = 10000;
  auto pair = tls::socketStreamPair();
  ASSERT_TRUE(pair.ok());
  Transport writer(*pair->first);
  Transport reader(*pair->second);

  // Only the receiving thread touches this until it is joined, so it needs no lock.
  std::vector<int> next(kThreads, 0);
  std::atomic<bool> failed{false};
  std::thread receiving([&] {
    for (int i = 0; i < kThreads * kFrames; ++i) {
      Result<CastMessage> m = reader.receive();
      if (!m.ok()) {
        ADD_FAILURE() << "frame " << i << ": " << m.error().text();
        failed = true;
        return;
      }
      // source "tN", payload {"n":K}: each writer's frames come whole and in its own order.
      int thread = std::stoi(m->source_id->substr(1));
      // The pad length depends on the writer, from 0 bytes for t0 to 259 for t7, so frames differ
      // in size and a mix-up shows in the text. "n" comes before "pad", as the JSON writer puts
      // them.
      std::string want = "{\"n\":" + std::to_string(next[thread]) + ",\"pad\":\"" + std::string(thread * 37, 'p') + "\"}";
      if (m->payload_utf8 != want) {
        ADD_FAILURE() << "frame " << i << " from " << *m->source_id << ": " << m->payload_utf8.value_or("(absent)");
        failed = true;
        return;
      }
      ++next[thread];
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      std::string source = "t" + std::to_string(w);
      for (int n = 0; n < kFrames && !failed; ++n) {
        json::Object payload{{"n", json::Value(n)}, {"pad", json::Value(std::string(w * 37, 'p'))}};
        Status s = writer.send(source, "receiver-0", "urn:x-cast:test", json::Value(std::move(payload)));
        if (!s.ok()) {
          ADD_FAILURE() << s.error().text();
          failed = true;
          return;
        }
      }
    });
  }
  // The writers end first. If one gave up early, the reader is still waiting for frames that won't
  // come, and must be woken before it can be joined.
  for (auto& t : writers) t.join();
  if (failed) pair->second->close();  // unblock the reader
  receiving.join();
  for (int w = 0; w < kThreads && !failed; ++w) EXPECT_EQ(next[w], kFrames);
}

TEST(TransportConcurrency, StalledWriteTimesOutAndFreesTheLock) {
  auto pair = tls::socketStreamPair();
  ASSERT_TRUE(pair.ok());
  Transport t(*pair->first);

  // The peer reads nothing, so a frame far larger than the socket buffers stalls.
  CastMessage big;
  big.protocol_version = ProtocolVersion::CASTV2_1_0;
  big.source_id = "a";
  big.destination_id = "b";
  big.namespace_ = "c";
  big.payload_type = PayloadType::BINARY;
  // 16 MiB is above the largest frame receive accepts, yet writeMessage doesn't refuse it by size:
  // the error expected below is the timeout.
  big.payload_binary = std::string(16 << 20, 'x');
  Status s = t.writeMessage(big);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(cb::testing::isTimeout(s.error())) << s.error().text();
  // try_lock succeeds only if the failed write let go of the lock. It is unlocked at once because
  // send below takes the same lock.
  ASSERT_TRUE(t.writeMutex.try_lock());
  t.writeMutex.unlock();

  // Once the peer drains the stream, another send goes through.
  std::atomic<bool> sent{false};
  // Reads raw bytes, not frames, since the stalled write left a cut frame in the stream. The short
  // deadline brings the loop back to test the flag even when nothing more arrives.
  std::thread drain([&] {
    uint8_t buf[65536];
    while (!sent) {
      if (!pair->second->setReadDeadline(tls::Clock::now() + std::chrono::milliseconds(100)).ok()) return;
      (void)pair->second->read(buf, sizeof buf);
    }
  });
  Status again = t.send("a", "b", "c", json::Value(json::Object{}));
  // Set before the join, whatever send returned; otherwise the drain thread would keep looping and
  // the join would not return.
  sent = true;
  drain.join();
  EXPECT_TRUE(again.ok()) << again.error().text();
}

}  // namespace
}  // namespace cb::cast
