// Both directions of one connection at once, and close() from a third thread.
#include <gtest/gtest.h>

#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/tls.h"
#include "test_peer.h"
#include "tls/client.h"

namespace cb::tls {
namespace {

using namespace std::chrono_literals;

uint8_t patternAt(size_t i) { return static_cast<uint8_t>(i % 251); }

TEST(TlsDuplex, FiftyMegabytesEachWayThroughAnEcho) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    testing::TlsTestServer::Options opts;
    opts.minVersion = opts.maxVersion = version;
    testing::TlsTestServer server(testing::echo, opts);
    auto dialed = cb::testing::dialTarget(server.target(), 3s);
    ASSERT_TRUE(dialed) << dialed.error().text();
    auto& conn = **dialed;
    constexpr size_t total = 50u << 20;

    std::thread writer([&conn] {
      // Uneven chunk sizes so record and chunk boundaries never line up.
      std::vector<uint8_t> chunk(300007);
      size_t sent = 0;
      while (sent < total) {
        size_t n = std::min(chunk.size(), total - sent);
        for (size_t i = 0; i < n; ++i) chunk[i] = patternAt(sent + i);
        auto r = conn.write(chunk.data(), n);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(*r, n);
        sent += n;
      }
    });
    std::vector<uint8_t> buf(70001);
    // Reads of every size, so that records are split, taken whole and read past.
    const size_t sizes[] = {70001, 7, 4, 16383, 16384, 300, 1};
    size_t received = 0, reads = 0;
    bool intact = true;
    while (received < total) {
      auto r = conn.read(buf.data(), sizes[reads++ % std::size(sizes)]);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_GT(*r, 0u) << "early end after " << received;
      for (size_t i = 0; i < *r; ++i) intact = intact && buf[i] == patternAt(received + i);
      received += *r;
    }
    writer.join();
    EXPECT_TRUE(intact);
    EXPECT_TRUE(conn.close(5s));
  }
}

TEST(TlsDuplex, CloseWakesWaitingReaderAndWriter) {
  std::promise<void> done;
  auto finished = done.get_future();
  // The peer neither writes nor reads until the test ends, so both directions block.
  testing::TlsTestServer server([&finished](SSL*) { finished.wait(); });
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release{done};
  auto dialed = cb::testing::dialTarget(server.target(), 3s);
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto& conn = **dialed;

  std::vector<uint8_t> big(64u << 20);
  auto reader = std::async(std::launch::async, [&conn] {
    uint8_t b[16];
    return conn.read(b, sizeof b);
  });
  auto writer = std::async(std::launch::async, [&conn, &big] { return conn.write(big.data(), big.size()); });
  // Let both reach their wait (a few MiB fill the socket buffers).
  std::this_thread::sleep_for(500ms);
  // The writer has no deadline: close gives it its own time, then wakes it. The alert cannot
  // follow a record cut off, so close reports that its bytes did not all leave.
  Status closed = conn.close(200ms);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(cb::testing::isTimeout(closed.error())) << closed.error().text();
  auto r = reader.get();
  auto w = writer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "use of closed network connection");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "use of closed network connection");
}

// A peer that keeps answering while the client closes, as a receiver answering the last
// commands does: close() discards what still arrives and returns only once the peer's TCP has
// every byte, so that closing the socket right afterwards (a reset, with the answers unread)
// loses nothing: the peer reads all of the data and then the closure alert.
TEST(TlsDuplex, CloseLetsAPeerThatStillAnswersReceiveEverything) {
  std::atomic<uint64_t> received{0};
  std::atomic<bool> sawAlert{false};
  // Blocking socket: a 300-byte answer for every 16 KiB read, until the closure alert.
  testing::TlsTestServer server([&](SSL* ssl) {
    std::vector<uint8_t> buf(16384);
    const std::string answer(300, 'a');
    uint64_t unanswered = 0;
    for (;;) {
      size_t got = 0;
      if (SSL_read_ex(ssl, buf.data(), buf.size(), &got) != 1) break;
      received += got;
      for (unanswered += got; unanswered >= buf.size(); unanswered -= buf.size()) {
        size_t put = 0;
        if (SSL_write_ex(ssl, answer.data(), answer.size(), &put) != 1) break;
      }
    }
    sawAlert = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
  });
  auto dialed = cb::testing::dialTarget(server.target(), 3s);
  ASSERT_TRUE(dialed) << dialed.error().text();
  std::unique_ptr<TlsConnection> conn = std::move(*dialed);
  // Its answers (about 40 KB) fit in the client's receive buffer unread.
  const std::vector<uint8_t> data(2u << 20, 'c');
  ASSERT_TRUE(conn->setWriteDeadline(Clock::now() + 20s));
  auto w = conn->write(data.data(), data.size());
  ASSERT_TRUE(w) << w.error().text();
  Status closed = conn->close(5s);
  EXPECT_TRUE(closed) << closed.error().text();
  conn.reset();
  server.join();
  EXPECT_EQ(received.load(), data.size());
  EXPECT_TRUE(sawAlert.load());
}

TEST(TlsDuplex, SmallRecordsInterleaveWithReplies) {
  testing::TlsTestServer server(testing::echo);
  auto dialed = cb::testing::dialTarget(server.target(), 3s);
  ASSERT_TRUE(dialed) << dialed.error().text();
  auto& conn = **dialed;
  constexpr int count = 20000;
  std::thread writer([&conn] {
    std::vector<uint8_t> rec(304);
    for (int i = 0; i < count; ++i) {
      rec[0] = static_cast<uint8_t>(i);
      auto r = conn.write(rec.data(), rec.size());
      ASSERT_TRUE(r) << r.error().text();
    }
  });
  std::vector<uint8_t> buf(304);
  for (int i = 0; i < count; ++i) {
    size_t got = 0;
    while (got < buf.size()) {
      auto r = conn.read(buf.data() + got, buf.size() - got);
      ASSERT_TRUE(r && *r > 0);
      got += *r;
    }
    ASSERT_EQ(buf[0], static_cast<uint8_t>(i));
  }
  writer.join();
}

}  // namespace
}  // namespace cb::tls
