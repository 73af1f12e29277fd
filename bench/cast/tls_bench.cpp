// 300-byte frames over TLS on loopback: one thread sends through the transport while another
// receives, against an echo server with a certificate made at start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

// Accepts one connection, then until the peer closes: echoes every byte (kEcho), reads and
// drops everything (kDrain), or writes `blast` over and over (kBlast).
class EchoServer {
 public:
  enum Mode { kEcho, kDrain, kBlast };
  explicit EchoServer(Mode mode = kEcho, std::string blast = {}) : mode_(mode), blast_(std::move(blast)) {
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
  ~EchoServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      char buf[65536];
      for (;;) {
        if (mode_ == kBlast) {
          if (SSL_write(ssl, blast_.data(), static_cast<int>(blast_.size())) <= 0) break;
          continue;
        }
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        if (mode_ == kEcho && SSL_write(ssl, buf, n) != n) break;
      }
    }
    SSL_free(ssl);
    ::close(c);
  }
  Mode mode_;
  std::string blast_;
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

std::unique_ptr<tls::TlsConnection> connectTo(const EchoServer& server, benchmark::State& state) {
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

// The send side alone: the server only reads.
void BM_TlsSend300(benchmark::State& state) {
  EchoServer server(EchoServer::kDrain);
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
  std::string frame = std::string("\x00\x00\x01\x2c", 4) + *encode(message300());
  std::string blast;
  for (int i = 0; i < 50; ++i) blast += frame;
  EchoServer server(EchoServer::kBlast, blast);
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

void BM_TlsSendWhileReceiving300(benchmark::State& state) {
  EchoServer server;
  auto conn = connectTo(server, state);
  if (!conn) return;
  transport t(*conn);
  CastMessage m = message300();
  if (encode(m)->size() != 300) state.SkipWithError("fixture is not 300 bytes");

  const int64_t frames = state.max_iterations;
  std::atomic<int64_t> received{0};
  std::atomic<bool> failed{false};
  double receiveSeconds = 0;
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    for (int64_t i = 0; i < frames; ++i) {
      if (!t.receive().ok()) {
        failed = true;
        return;
      }
      received.fetch_add(1, std::memory_order_relaxed);
    }
    receiveSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  for (auto _ : state) {
    if (!t.writeMessage(m).ok()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  reader.join();
  conn->close();
  if (failed) state.SkipWithError("receive failed");
  state.counters["sent_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (receiveSeconds > 0) state.counters["received_per_s"] = static_cast<double>(received.load()) / receiveSeconds;
}
BENCHMARK(BM_TlsSendWhileReceiving300)->Iterations(300000)->UseRealTime();

}  // namespace
