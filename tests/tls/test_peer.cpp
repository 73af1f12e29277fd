/*
 * Supplies the far side for the TLS tests: throwaway P-256 certificates, loopback listeners, an
 * OpenSSL server for a single connection, and handlers to run on it. TlsTestServer's constructor
 * prepares the context and the listener and then starts a thread; run() waits for a client,
 * completes the handshake and hands the SSL object to the handler. The ClientHello callback fills
 * the server's vectors during that handshake, so a test has to call join() before reading them.
 * The destructor wakes a thread still waiting for a client, joins it, and then frees what it used.
 */
#include "test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>

namespace cb::tls::testing {

namespace {
// The product ignores SIGPIPE at start-up; these test programs do the same.
[[maybe_unused]] const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}  // namespace

// With no issuer the certificate is self-signed, using its own name and key. Signing comes after
// the fields are set because the signature covers them.
TestCert makeCert(const std::string& commonName, int64_t notBefore, int64_t notAfter,
                  const TestCert* issuer) {
  TestCert c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(notAfter));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, c.key.get());
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  // The first call only measures. The second writes the DER and advances the pointer it is given,
  // so p is a throwaway copy.
  int len = i2d_X509(x, nullptr);
  c.der.resize(static_cast<size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(c.der.data());
  i2d_X509(x, &p);
  return c;
}

TestCert makeCert(const std::string& commonName) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  return makeCert(commonName, now - 86400, now + 86400);
}

bool writePem(const TestCert& c, const std::string& certPath, const std::string& keyPath) {
  FILE* f = std::fopen(certPath.c_str(), "w");
  if (!f) return false;
  bool okCert = PEM_write_X509(f, c.cert.get()) == 1;
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  if (!f) return false;
  bool okKey = PEM_write_PrivateKey(f, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return okCert && okKey;
}

// The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it back.
// On success the caller owns the descriptor; on failure the result is -1 and *port is untouched.
int listenLoopback(int family, uint16_t* port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, 8) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

std::string targetOf(int family, uint16_t port) {
  return (family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

namespace {

int onClientHello(SSL* ssl, int* /*alert*/, void* arg) {
  auto* seen = static_cast<std::pair<std::vector<int>*, std::vector<int>*>*>(arg);
  int* exts = nullptr;
  size_t n = 0;
  // The get1 call hands over an allocated array that must be freed here, while the get0 call below
  // lends a pointer into the hello.
  if (SSL_client_hello_get1_extensions_present(ssl, &exts, &n) == 1) {
    seen->first->assign(exts, exts + n);
    OPENSSL_free(exts);
  }
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &len) == 1 && len >= 1) {
    // The body is a length byte followed by two-byte versions. For 04 03 04 03 03, i = 1 gives
    // 0x0304 and i = 3 gives 0x0303; at i = 5 the first condition ends the loop. Testing len as
    // well as data[0] keeps a wrong length byte from leading past the data.
    for (size_t i = 1; i + 1 < len && i + 1 <= data[0]; i += 2) {
      seen->second->push_back(data[i] << 8 | data[i + 1]);
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

TlsTestServer::TlsTestServer(Handler handler, Options options)
    : options_(options), handler_(std::move(handler)) {
  const TestCert* leaf = options_.leaf;
  if (!leaf) {
    ownLeaf_ = makeCert("castbridge test server");
    leaf = &ownLeaf_;
  }
  leafDer_ = leaf->der;
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, leaf->cert.get());
  SSL_CTX_use_PrivateKey(ctx_, leaf->key.get());
  if (options_.intermediate) SSL_CTX_add1_chain_cert(ctx_, options_.intermediate->cert.get());
  if (options_.minVersion) SSL_CTX_set_min_proto_version(ctx_, options_.minVersion);
  if (options_.maxVersion) SSL_CTX_set_max_proto_version(ctx_, options_.maxVersion);
  listenFd_ = listenLoopback(options_.family, &port_);
  if (listenFd_ < 0 || ::pipe2(stopPipe_, O_CLOEXEC) < 0) return;
  thread_ = std::thread([this] { run(); });
}

void TlsTestServer::run() {
  // Waiting on the pipe as well lets the destructor end a thread that no client ever reached.
  pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  if (::poll(p, 2, -1) <= 0 || !(p[0].revents & POLLIN)) return;
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::pair<std::vector<int>*, std::vector<int>*> seen{&helloExtensions_, &offeredVersions_};
  SSL_CTX_set_client_hello_cb(ctx_, onClientHello, &seen);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  handshakeOk_ = SSL_accept(ssl) == 1;
  for (int ext : helloExtensions_) {
    if (ext == TLSEXT_TYPE_server_name) sawServerName_ = true;
  }
  if (handshakeOk_ && handler_) handler_(ssl);
  // SSL_free sends no alert and leaves the descriptor open, since SSL_set_fd does not take it
  // over.
  SSL_free(ssl);
  ::close(fd);
}

void TlsTestServer::join() {
  if (thread_.joinable()) thread_.join();
}

TlsTestServer::~TlsTestServer() {
  // The byte matters only while run() is in poll; once a client is accepted, join() waits for the
  // handler to return. The descriptors are closed after the join because the thread uses them.
  if (stopPipe_[1] >= 0) {
    [[maybe_unused]] ssize_t r = ::write(stopPipe_[1], "x", 1);
  }
  join();
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(ctx_);
}

void echo(SSL* ssl) {
  // Gathers the records that have already arrived and sends them back in one write, so that the
  // peer is not the bottleneck of a throughput run.
  SSL_set_read_ahead(ssl, 1);
  std::vector<unsigned char> buf(1 << 17);
  for (;;) {
    size_t have = 0;
    // Gathering stops at half of the 131072 bytes, so a further read always has room in the
    // buffer.
    do {
      size_t got = 0;
      if (SSL_read_ex(ssl, buf.data() + have, buf.size() - have, &got) != 1) return;
      have += got;
    } while (have < buf.size() / 2 && SSL_has_pending(ssl));
    size_t off = 0;
    while (off < have) {
      size_t put = 0;
      if (SSL_write_ex(ssl, buf.data() + off, have - off, &put) != 1) return;
      off += put;
    }
  }
}

void sinkAndFlood(SSL* ssl, const std::string& flood, std::atomic<uint64_t>* received) {
  const int fd = SSL_get_fd(ssl);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return;
  SSL_set_read_ahead(ssl, 1);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::vector<unsigned char> buf(1 << 16);
  // An empty flood must stay out of the write loop, which takes the offset modulo flood.size().
  bool flooding = !flood.empty();
  size_t off = 0;
  for (;;) {
    bool progress = false;
    short want = POLLIN;
    // Everything that has arrived, a record at a time out of the read-ahead buffer.
    for (;;) {
      size_t got = 0;
      int r = SSL_read_ex(ssl, buf.data(), buf.size(), &got);
      if (r == 1) {
        if (received) received->fetch_add(got, std::memory_order_relaxed);
        progress = true;
        continue;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_WRITE) want |= POLLOUT;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return;  // closed or failed
      break;
    }
    // Then as much of the flood as the socket takes.
    while (flooding) {
      size_t put = 0;
      int r = SSL_write_ex(ssl, flood.data() + off, flood.size() - off, &put);
      if (r == 1) {
        // With 10 bytes of flood, off = 8 and 2 bytes written, off wraps to 0 and the data
        // repeats.
        off = (off + put) % flood.size();
        progress = true;
        continue;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_WRITE) {
        want |= POLLOUT;
      } else if (e != SSL_ERROR_WANT_READ) {
        // A failed write ends only the flood; reading goes on until it reports the end itself.
        flooding = false;
      }
      break;
    }
    if (progress) continue;
    pollfd p{fd, want, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return;
  }
}

}  // namespace cb::tls::testing
