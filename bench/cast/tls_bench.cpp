// 300-byte frames over TLS on loopback through the transport: sending alone, receiving alone,
// and both at once on one connection (one sending and one receiving thread), against a server
// with a certificate made at start-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cast/transport.h"
#include "tls/client.h"

namespace {

using namespace cb;
using namespace cb::cast;

// Self-signed P-256 certificate, valid for a day.
bool makeServerContext(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) return false;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  bool good = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return good;
}

// Accepts one connection and serves it on one thread over a non-blocking socket, reading ahead
// in large chunks: drops everything the client sends (kSink), writes `flood` over and over in
// full-size records (kFlood), or both at once (kBoth), until the client closes. Each direction
// costs the server a few system calls per 16 KiB, so the client is what gets measured.
class BenchServer {
 public:
  enum Mode { kSink = 1, kFlood = 2, kBoth = 3 };
  explicit BenchServer(Mode mode, std::string flood = {}) : mode_(mode), flood_(std::move(flood)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || !makeServerContext(ctx_)) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BenchServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  // Bytes of application data received so far.
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  void run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    SSL_set_read_ahead(ssl, 1);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_accept(ssl) == 1 && ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK) == 0) serve(ssl, c);
    SSL_free(ssl);
    ::close(c);
  }

  void serve(SSL* ssl, int c) {
    std::vector<unsigned char> buf(1 << 16);
    bool flooding = (mode_ & kFlood) != 0 && !flood_.empty();
    size_t off = 0;
    for (;;) {
      bool progress = false;
      short want = 0;
      // Everything that has arrived, a record at a time out of the read-ahead buffer.
      for (;;) {
        size_t got = 0;
        int r = SSL_read_ex(ssl, buf.data(), buf.size(), &got);
        if (r == 1) {
          received_.fetch_add(got, std::memory_order_relaxed);
          progress = true;
          continue;
        }
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
          want |= POLLIN;
          break;
        }
        if (e == SSL_ERROR_WANT_WRITE) {
          want |= POLLOUT;
          break;
        }
        return;  // the client's closure alert, or its connection ended
      }
      // Then as much of the flood as the socket takes.
      while (flooding) {
        size_t put = 0;
        int r = SSL_write_ex(ssl, flood_.data() + off, flood_.size() - off, &put);
        if (r == 1) {
          off = (off + put) % flood_.size();
          progress = true;
          continue;
        }
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_WRITE) {
          want |= POLLOUT;
        } else if (e == SSL_ERROR_WANT_READ) {
          want |= POLLIN;
        } else {
          flooding = false;
        }
        break;
      }
      if (progress) continue;
      pollfd p{c, static_cast<short>(want | POLLIN), 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return;
    }
  }

  Mode mode_;
  std::string flood_;
  std::atomic<uint64_t> received_{0};
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

CastMessage message300() {
  CastMessage m;
  m.protocol_version = ProtocolVersion::CASTV2_1_0;
  m.source_id = std::string(senderID);
  m.destination_id = "web-5";
  m.namespace_ = "urn:x-cast:com.google.cast.media";
  m.payload_type = PayloadType::STRING;
  m.payload_utf8 = std::string(300 - 55 - 3, 'x');  // makes the encoded record 300 bytes
  return m;
}

std::unique_ptr<tls::TlsConnection> connectTo(const BenchServer& server, benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  if (server.port() == 0) {
    state.SkipWithError("no loopback server");
    return nullptr;
  }
  auto conn = tls::dial("127.0.0.1:" + std::to_string(server.port()), std::chrono::seconds(3));
  if (!conn.ok()) {
    state.SkipWithError(conn.error().text().c_str());
    return nullptr;
  }
  return std::move(*conn);
}

// 54 frames of 304 bytes: a little over one full-size TLS record per write of the server.
std::string floodOfFrames() {
  std::string frame = std::string("\x00\x00\x01\x2c", 4) + *encode(message300());
  std::string flood;
  for (int i = 0; i < 54; ++i) flood += frame;
  return flood;
}

double rate(int64_t frames, std::chrono::steady_clock::duration took) {
  return static_cast<double>(frames) / std::chrono::duration<double>(took).count();
}

// The send side alone: the server only reads.
void BM_TlsSend300(benchmark::State& state) {
  BenchServer server(BenchServer::kSink);
  auto conn = connectTo(server, state);
  if (!conn) return;
  transport t(*conn);
  CastMessage m = message300();
  for (auto _ : state) {
    if (!t.writeMessage(m).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  conn->close();
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsSend300)->Iterations(300000)->UseRealTime();

// The receive side alone: the server writes frames as fast as it can.
void BM_TlsReceive300(benchmark::State& state) {
  BenchServer server(BenchServer::kFlood, floodOfFrames());
  auto conn = connectTo(server, state);
  if (!conn) return;
  transport t(*conn);
  for (auto _ : state) {
    if (!t.receive().ok()) {
      state.SkipWithError("receive failed");
      break;
    }
  }
  conn->close();
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsReceive300)->Iterations(300000)->UseRealTime();

// Both directions of one connection at once, as the relay uses it: one thread sends frames
// while another receives the server's flood. Each side's rate is its own count over its own
// time; the sender's time runs until the server has all of its bytes.
void BM_TlsBothWays300(benchmark::State& state) {
  BenchServer server(BenchServer::kBoth, floodOfFrames());
  auto conn = connectTo(server, state);
  if (!conn) return;
  transport t(*conn);
  CastMessage m = message300();
  if (encode(m)->size() != 300) state.SkipWithError("fixture is not 300 bytes");

  const int64_t frames = state.max_iterations;
  std::atomic<bool> failed{false};
  std::chrono::steady_clock::duration receiveTook{};
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    for (int64_t i = 0; i < frames; ++i) {
      if (!t.receive().ok()) {
        failed = true;
        return;
      }
    }
    receiveTook = std::chrono::steady_clock::now() - start;
  });
  for (auto _ : state) {
    if (!t.writeMessage(m).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  const uint64_t sentBytes = static_cast<uint64_t>(state.iterations()) * 304;
  while (server.received() < sentBytes && !failed) std::this_thread::yield();
  const auto sendTook = std::chrono::steady_clock::now() - start;
  reader.join();
  conn->close();
  if (failed) state.SkipWithError("receive failed");
  state.counters["sent_per_s"] = rate(state.iterations(), sendTook);
  if (receiveTook.count() > 0) state.counters["received_per_s"] = rate(frames, receiveTook);
}
BENCHMARK(BM_TlsBothWays300)->Iterations(300000)->UseRealTime();

}  // namespace
