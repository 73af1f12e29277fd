/*
 * Runs a dialed TLS client connection end to end: the hello it sends, the peer certificates it
 * reports, its deadlines, failed dials, and what close() delivers. Most tests start a
 * TlsTestServer, whose handler runs on a thread of its own, then dial its target and drive the
 * connection from the test thread. What the server thread records is read after server.join(), and
 * promises hold the handler back where a peer has to stay silent. Objects a handler refers to are
 * declared before the server, so that they outlive its thread. The remaining tests use bare
 * listening sockets or a spawned openssl s_server.
 */
#include "support/tls.h"
#include "tls/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "test_peer.h"

namespace cb::tls {
namespace {

using namespace std::chrono_literals;
using testing::TlsTestServer;

constexpr auto budget = 3s;

// A failed dial is recorded without ending the test, since gtest's ASSERT macros need a function
// returning void. The caller has to check for null before using the pointer.
std::unique_ptr<TlsConnection> mustDial(const std::string& target) {
  auto c = cb::testing::dialTarget(target, budget);
  if (!c) ADD_FAILURE() << target << ": " << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// Makes one write call without a retry: a count below data.size() becomes an error, so success
// means every byte was taken.
Status writeAll(Stream& s, std::string_view data) {
  auto r = s.write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (!r) return r.error();
  if (*r != data.size()) return Error("short write");
  return ok();
}

// Reads exactly n bytes (or what arrives before the end or an error).
std::string readN(Stream& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = s.read(reinterpret_cast<uint8_t*>(out.data()) + got, n - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included:
// with only 0, 1 and 2 open the result is 6. The surplus is the same each time, so only the
// difference between two results has a meaning.
int openFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Reads the server's side until the client's closure, noting how it ended.
struct CloseObserver {
  // Atomic because the server thread writes them while the test thread owns the object. This also
  // makes the struct non-copyable, hence std::ref where it is the handler itself.
  std::atomic<int> lastError{-1};
  std::atomic<bool> receivedShutdown{false};
  std::atomic<size_t> bytes{0};
  void operator()(SSL* ssl) {
    char buf[16384];
    size_t got = 0;
    while (SSL_read_ex(ssl, buf, sizeof buf, &got) == 1) bytes += got;
    // SSL_get_error takes the failed call's return value, here 0. A close_notify alert from the
    // client gives SSL_ERROR_ZERO_RETURN; a bare TCP end or a reset gives another code.
    lastError = SSL_get_error(ssl, 0);
    receivedShutdown = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
};

TEST(TlsClient, ClientHelloCarriesOnlyTheAgreedSettings) {
  TlsTestServer server(testing::echo);
  ASSERT_TRUE(server.listening());
  auto conn = mustDial(server.target());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->close(5s));
  // The server thread fills in the hello data, so the join comes before the checks. It returns
  // because close() has ended the echo loop.
  server.join();
  EXPECT_FALSE(server.sawServerName());
  auto exts = server.helloExtensions();
  for (int absent : {TLSEXT_TYPE_server_name, TLSEXT_TYPE_application_layer_protocol_negotiation,
                     TLSEXT_TYPE_session_ticket, TLSEXT_TYPE_psk}) {
    EXPECT_EQ(std::count(exts.begin(), exts.end(), absent), 0) << "extension " << absent;
  }
  EXPECT_EQ(server.offeredVersions(), (std::vector<int>{TLS1_3_VERSION, TLS1_2_VERSION}));
}

TEST(TlsClient, PresentsChainLeafFirstWithLeafValidity) {
  // The far bound lies past 2049, where certificates switch to GeneralizedTime.
  const int64_t notBefore = 1700000000, notAfter = 4102444800;  // 2023-11-14, 2100-01-01
  auto ca = testing::makeCert("test intermediate");
  auto leaf = testing::makeCert("test leaf", notBefore, notAfter, &ca);
  TlsTestServer::Options opts;
  opts.leaf = &leaf;
  opts.intermediate = &ca;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // Equal bounds pin the handshake to one version. TLS 1.2 and 1.3 encode the Certificate
    // message differently, yet both must yield the same DER strings in the same order.
    opts.minVersion = opts.maxVersion = version;
    TlsTestServer server(testing::echo, opts);
    auto conn = mustDial(server.target());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->peerCertificates(), (std::vector<std::string>{leaf.der, ca.der}));
    ASSERT_TRUE(conn->leafValidity());
    EXPECT_EQ(conn->leafValidity()->notBefore, notBefore);
    EXPECT_EQ(conn->leafValidity()->notAfter, notAfter);
  }
}

TEST(TlsClient, CloseDeliversWhatWasWrittenThenTheAlertOnce) {
  CloseObserver seen;
  TlsTestServer server(std::ref(seen));
  auto conn = mustDial(server.target());
  ASSERT_TRUE(conn);
  // More than the socket buffers hold: write returns once the last record is with the kernel,
  // and the alert follows it.
  const std::string data(16 << 20, 'd');
  ASSERT_TRUE(writeAll(*conn, data));
  EXPECT_TRUE(conn->close(5s));
  EXPECT_TRUE(conn->close(5s));
  server.join();
  EXPECT_EQ(seen.bytes, data.size());
  EXPECT_EQ(seen.lastError, SSL_ERROR_ZERO_RETURN);
  EXPECT_TRUE(seen.receivedShutdown);

  uint8_t b;
  auto r = conn->read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "use of closed network connection");
  EXPECT_FALSE(conn->write(&b, 1));
  EXPECT_FALSE(conn->setReadDeadline(Clock::now()));
}

TEST(TlsClient, PeerEndingWithOrWithoutAlertReadsAsEnd) {
  for (bool alert : {true, false}) {
    TlsTestServer server([alert](SSL* ssl) {
      SSL_write(ssl, "last", 4);
      if (alert) SSL_shutdown(ssl);
      // Without the alert the socket just closes when the handler returns.
    });
    auto conn = mustDial(server.target());
    ASSERT_TRUE(conn);
    // Asks for exactly the four bytes sent, so that the end of the stream is left for the separate
    // read below, which must succeed with a count of 0.
    EXPECT_EQ(readN(*conn, 4), "last");
    uint8_t b;
    auto r = conn->read(&b, 1);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0u) << "alert " << alert;
  }
}

TEST(TlsClient, LocalAddressIsTheConnectionsOwnEnd) {
  TlsTestServer server(testing::echo);
  // conn is declared after server and so is destroyed first. The server's destructor joins a
  // thread whose echo handler returns only once the connection has ended.
  auto conn = mustDial(server.target());
  ASSERT_TRUE(conn);
  const auto& a = conn->localAddress();
  ASSERT_EQ(a.address.family, platform::IpFamily::v4);
  EXPECT_EQ(platform::formatIpAddress(a.address), "127.0.0.1");
  EXPECT_NE(a.port, 0);
}

TEST(TlsClient, DialsIpv6Loopback) {
  TlsTestServer::Options opts;
  opts.family = AF_INET6;
  TlsTestServer server(testing::echo, opts);
  if (!server.listening()) GTEST_SKIP() << "::1 is not available here";
  auto conn = mustDial(server.target());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->localAddress().address.family, platform::IpFamily::v6);
  ASSERT_TRUE(writeAll(*conn, "six"));
  EXPECT_EQ(readN(*conn, 3), "six");
}

TEST(TlsClient, RefusedAndMalformedTargetsFailAtOnce) {
  uint16_t port = 0;
  // Binding and then closing yields a port number that was free a moment ago, so a dial to it is
  // refused at once.
  int fd = testing::listenLoopback(AF_INET, &port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // nothing listens on this port now
  const std::string refused = "127.0.0.1:" + std::to_string(port);
  // Apart from the refused dial, each target is wrong in its form: no port, a host name, missing
  // or misplaced brackets, no colon after the bracket, a port below 0 or above 65535, an empty
  // port, or a scope zone.
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {refused, "dial tcp " + refused + ": connect: Connection refused"},
      {"127.0.0.1", "dial tcp 127.0.0.1: invalid address"},
      {"localhost:80", "dial tcp localhost:80: invalid address"},
      {"::1:80", "dial tcp ::1:80: invalid address"},
      {"[::1]80", "dial tcp [::1]80: invalid address"},
      {"[127.0.0.1]:80", "dial tcp [127.0.0.1]:80: invalid address"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid address"},
      {"127.0.0.1:-1", "dial tcp 127.0.0.1:-1: invalid address"},
      {"127.0.0.1:", "dial tcp 127.0.0.1:: invalid address"},
      {"[fe80::1%lo]:80", "dial tcp [fe80::1%lo]:80: invalid address"},
  };
  const int fdsBefore = openFdCount();
  for (const auto& c : cases) {
    auto r = cb::testing::dialTarget(c.target, budget);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(cb::testing::isTimeout(r.error()));
  }
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(TlsClient, SilentListenerTimesOutWithinBudget) {
  uint16_t port = 0;
  int fd = testing::listenLoopback(AF_INET, &port);  // the kernel accepts; nobody answers
  ASSERT_GE(fd, 0);
  const int fdsBefore = openFdCount();
  auto start = Clock::now();
  auto r = cb::testing::dialTarget("127.0.0.1:" + std::to_string(port), budget);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(cb::testing::isTimeout(r.error())) << r.error().text();
  // TCP connects through the listen backlog, so the time runs out in the TLS handshake and the
  // text carries that prefix, not "dial tcp".
  EXPECT_EQ(r.error().text(), "tls: handshake: i/o timeout");
  EXPECT_GE(took, budget);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(openFdCount(), fdsBefore);
  ::close(fd);
}

TEST(TlsClient, HandshakeFailureIsReportedAndLeavesNothingOpen) {
  // Peers that read the ClientHello and then answer with something else than TLS, or hang up.
  struct Case {
    // The HTTP answer is parsed as a record header: in "HTTP/" the H lands in the type byte and
    // "TT" in the version field, hence the wrong version. An empty reply writes nothing, and the
    // close after it is seen as EOF.
    std::string reply;
    std::string error;
  } cases[] = {
      {"HTTP/1.0 400 Bad Request\r\n\r\n", "tls: handshake: wrong version number"},
      {"", "tls: handshake: EOF"},
  };
  for (const auto& c : cases) {
    uint16_t port = 0;
    int lfd = testing::listenLoopback(AF_INET, &port);
    ASSERT_GE(lfd, 0);
    std::thread peer([lfd, &c] {
      int fd = ::accept(lfd, nullptr, nullptr);
      char buf[512];
      [[maybe_unused]] auto n = ::read(fd, buf, sizeof buf);
      [[maybe_unused]] auto w = ::write(fd, c.reply.data(), c.reply.size());
      ::close(fd);
    });
    const int fdsBefore = openFdCount();
    auto r = cb::testing::dialTarget("127.0.0.1:" + std::to_string(port), budget);
    // The peer thread shares this process, so its accepted socket must be closed before the second
    // count. The join also precedes the ASSERT below, because leaving the scope with a joinable
    // std::thread would terminate the program.
    peer.join();
    EXPECT_EQ(openFdCount(), fdsBefore);
    ::close(lfd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(cb::testing::isTimeout(r.error()));
  }
}

TEST(TlsClient, ReadDeadlinePassesAndReadingGoesOnAfterwards) {
  std::promise<void> speak;
  auto spoken = speak.get_future();
  TlsTestServer server([&spoken](SSL* ssl) {
    spoken.wait();
    SSL_write(ssl, "late", 4);
    testing::echo(ssl);
  });
  auto conn = mustDial(server.target());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->setReadDeadline(Clock::now() + 200ms));
  uint8_t b[4];
  auto r = conn->read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "i/o timeout");
  EXPECT_TRUE(cb::testing::isTimeout(r.error()));
  // A deadline already in the past fails at once.
  ASSERT_TRUE(conn->setReadDeadline(Clock::now() - 1s));
  EXPECT_FALSE(conn->read(b, sizeof b));

  // time_point::max() lifts the deadline. The timed-out reads must have left the TLS session
  // intact, so the reply sent now arrives whole.
  ASSERT_TRUE(conn->setReadDeadline(Clock::time_point::max()));
  speak.set_value();
  EXPECT_EQ(readN(*conn, 4), "late");
}

// The write deadline bounds the way into the kernel, not a wait for queue room: a write that
// cannot get its bytes out in time fails, and since part of a record may be out, the write
// side stays failed and close() reports it instead of sending an alert after a cut record.
TEST(TlsClient, WriteDeadlineWithPeerThatStopsReading) {
  std::promise<void> resume;
  auto resumed = resume.get_future();
  CloseObserver seen;
  TlsTestServer server([&](SSL* ssl) {
    resumed.wait();
    seen(ssl);
  });
  auto conn = mustDial(server.target());
  ASSERT_TRUE(conn);
  std::string big(64 << 20, 'x');  // far more than both socket buffers hold
  ASSERT_TRUE(conn->setWriteDeadline(Clock::now() + 300ms));
  auto r = conn->write(reinterpret_cast<const uint8_t*>(big.data()), big.size());
  ASSERT_FALSE(r);
  EXPECT_TRUE(cb::testing::isTimeout(r.error())) << r.error().text();
  resume.set_value();
  // The peer is reading again and the new deadline is ample, so a timeout from the next write can
  // only be the first failure being kept.
  ASSERT_TRUE(conn->setWriteDeadline(Clock::now() + 10s));
  Status after = writeAll(*conn, "after");
  ASSERT_FALSE(after);
  EXPECT_TRUE(cb::testing::isTimeout(after.error()));
  Status closed = conn->close(5s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(cb::testing::isTimeout(closed.error()));
  server.join();
  EXPECT_NE(seen.lastError, SSL_ERROR_ZERO_RETURN);
  EXPECT_FALSE(seen.receivedShutdown);
}

TEST(TlsClient, CloseAfterAFailedReadStillDeliversWhatWasWritten) {
  std::promise<void> readFailed;
  auto failedRead = readFailed.get_future();
  CloseObserver seen;
  TlsTestServer server([&](SSL* ssl) {
    // An application-data record that cannot authenticate: the client's read fails on it.
    unsigned char junk[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
    // Written straight to the descriptor, past the SSL object, so the session's keys are not
    // applied. The header announces 0x0020 = 32 body bytes, matching the array's 5 + 32.
    [[maybe_unused]] auto w = ::write(SSL_get_fd(ssl), junk, sizeof junk);
    failedRead.wait();  // not reading until then, so the client's records pile up
    seen(ssl);
  });
  auto conn = mustDial(server.target());
  ASSERT_TRUE(conn);
  // Well within what the socket buffers hold: the writes return with their records in the
  // kernel while the peer reads nothing.
  const std::string chunk(16384, 'q');
  size_t accepted = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(conn->setWriteDeadline(Clock::now() + 5s));
    ASSERT_TRUE(writeAll(*conn, chunk));
    accepted += chunk.size();
  }
  uint8_t b;
  ASSERT_TRUE(conn->setReadDeadline(Clock::now() + 5s));
  auto r = conn->read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_FALSE(cb::testing::isTimeout(r.error())) << r.error().text();
  readFailed.set_value();
  ASSERT_TRUE(conn->setWriteDeadline(Clock::now() + 5s));
  EXPECT_TRUE(conn->close(5s));
  server.join();
  EXPECT_EQ(seen.bytes, accepted);
}

TEST(TlsClient, PeerResetMakesLaterWritesFail) {
  TlsTestServer server([](SSL* ssl) {
    // Linger switched on with a time of 0 makes close() send RST in place of the orderly FIN. The
    // close itself happens in the server thread after this handler returns.
    linger hard{1, 0};  // close with a reset
    ::setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  auto conn = mustDial(server.target());
  ASSERT_TRUE(conn);
  server.join();
  const std::string chunk(16384, 'r');
  Status last = ok();
  // A write may still succeed before the client's side notices the reset, so up to 2000 chunks are
  // tried, with a pause after each success.
  for (int i = 0; i < 2000 && last; ++i) {
    last = writeAll(*conn, chunk);
    if (last) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(last) << "writes kept succeeding after the reset";
  EXPECT_TRUE(last.error().text() == "write: Connection reset by peer" ||
              last.error().text() == "write: Broken pipe")
      << last.error().text();
}

TEST(TlsClient, KeyUpdateFromPeerIsHandledInsideRead) {
  TlsTestServer::Options opts;
  opts.minVersion = TLS1_3_VERSION;
  TlsTestServer server(
      [](SSL* ssl) {
        // SSL_key_update only schedules the message, and the next SSL_write sends it ahead of
        // "k1". REQUESTED asks the client to renew its sending keys too. KeyUpdate exists only in
        // TLS 1.3, hence the minimum version.
        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        SSL_write(ssl, "k1", 2);
        testing::echo(ssl);
      },
      opts);
  auto conn = mustDial(server.target());
  ASSERT_TRUE(conn);
  EXPECT_EQ(readN(*conn, 2), "k1");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writeAll(*conn, "abc"));
    EXPECT_EQ(readN(*conn, 3), "abc");
  }
}

// A real s_server forced to one protocol version: handshake, certificate, and data both ways.
class OpensslServer {
 public:
  // Starts the child and waits until it names its address. A failure on the way leaves target_
  // empty, which is what the caller checks. Port 0 lets the kernel pick a free port, and -naccept
  // 1 ends the server after one connection.
  OpensslServer(const std::string& dir, const std::string& versionFlag) {
    cert_ = testing::makeCert("s_server");
    const std::string certPath = dir + "/cert.pem", keyPath = dir + "/key.pem";
    if (!testing::writePem(cert_, certPath, keyPath)) return;
    int out[2];
    if (::pipe(out) < 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
               certPath.c_str(), "-key", keyPath.c_str(), versionFlag.c_str(), "-rev",
               "-naccept", "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end is closed by now, so a child that exits, for instance
    // with 127 when exec fails, ends the pipe and the loop stops instead of blocking.
    out_ = ::fdopen(out[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, out_)) {
      std::string s(line);
      if (s.rfind("ACCEPT ", 0) == 0) {
        target_ = s.substr(7, s.find_first_of("\r\n") - 7);
        break;
      }
    }
  }
  ~OpensslServer() {
    // pid_ is -1 if no child was started, and kill(-1, ...) would signal every process this user
    // may signal. The wait reaps the child so that no zombie stays.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  const std::string& target() const { return target_; }
  const std::string& der() const { return cert_.der; }
  // Server output lines until one starts with `prefix`.
  std::string lineStarting(const std::string& prefix) {
    // Blocks until a match or the end of the output, which gives an empty string. Lines passed
    // over are gone, so prefixes must be asked for in the order the server prints them.
    char line[4096];
    while (out_ && std::fgets(line, sizeof line, out_)) {
      std::string s(line);
      if (s.rfind(prefix, 0) == 0) return s.substr(0, s.find_first_of("\r\n"));
    }
    return {};
  }

 private:
  testing::TestCert cert_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string target_;
};

TEST(TlsClient, OpensslServerForcedToEachVersion) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl binary";
  // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
  char dirTemplate[] = "/tmp/cb-tls-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dirTemplate));
  const std::string dir = dirTemplate;
  for (auto [flag, name] : {std::pair{"-tls1_2", "TLSv1.2"}, std::pair{"-tls1_3", "TLSv1.3"}}) {
    OpensslServer server(dir, flag);
    ASSERT_FALSE(server.target().empty()) << "s_server did not start";
    auto conn = mustDial(server.target());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->peerCertificates(), std::vector<std::string>{server.der()});
    // The newline completes the line that -rev works on and stays last in the answer: 10 reversed
    // letters plus the newline make the 11 bytes read below.
    ASSERT_TRUE(writeAll(*conn, "castbridge\n"));
    // -rev answers each line reversed.
    ASSERT_TRUE(conn->setReadDeadline(Clock::now() + 5s));
    EXPECT_EQ(readN(*conn, 11), "egdirbtsac\n");
    EXPECT_EQ(server.lineStarting("Protocol version:"), std::string("Protocol version: ") + name);
    EXPECT_TRUE(conn->close(5s));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cb::tls
