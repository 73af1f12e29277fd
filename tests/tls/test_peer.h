// TLS peers for the client tests: throwaway certificates, a one-connection OpenSSL server on
// loopback that runs a handler on the accepted connection, and a TCP listener that never speaks.
#pragma once

#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cb::tls::testing {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };

struct TestCert {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
  std::string der;
};

// An EC P-256 certificate valid over [notBefore, notAfter] (unix seconds), signed by `issuer`
// or self-signed when it is null.
TestCert makeCert(const std::string& commonName, int64_t notBefore, int64_t notAfter,
                  const TestCert* issuer = nullptr);
// Self-signed, valid from a day ago for a day.
TestCert makeCert(const std::string& commonName);

// Writes PEM files of the certificate and key; returns false on failure.
bool writePem(const TestCert& c, const std::string& certPath, const std::string& keyPath);

// A listening TCP socket on the loopback address of `family`; -1 when unavailable.
int listenLoopback(int family, uint16_t* port);
std::string targetOf(int family, uint16_t port);

class TlsTestServer {
 public:
  struct Options {
    int family = AF_INET;
    int minVersion = 0;  // 0: library default
    int maxVersion = 0;
    const TestCert* intermediate = nullptr;  // sent after the leaf when set
    const TestCert* leaf = nullptr;          // a fresh self-signed one when null
  };
  // Runs `handler` on the one accepted connection after its handshake (blocking socket).
  using Handler = std::function<void(SSL*)>;

  explicit TlsTestServer(Handler handler) : TlsTestServer(std::move(handler), Options{}) {}
  TlsTestServer(Handler handler, Options options);
  ~TlsTestServer();

  bool listening() const { return listenFd_ >= 0; }
  std::string target() const { return targetOf(options_.family, port_); }
  const std::string& leafDer() const { return leafDer_; }

  // Waits for the handler to finish; observations below are then complete.
  void join();
  bool handshakeOk() const { return handshakeOk_; }
  bool sawServerName() const { return sawServerName_; }
  std::vector<int> helloExtensions() const { return helloExtensions_; }
  std::vector<int> offeredVersions() const { return offeredVersions_; }

 private:
  void run();
  Options options_;
  Handler handler_;
  TestCert ownLeaf_;
  std::string leafDer_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  bool handshakeOk_ = false;
  std::atomic<bool> sawServerName_{false};
  std::vector<int> helloExtensions_;
  std::vector<int> offeredVersions_;
};

// Handlers.
void echo(SSL* ssl);  // echoes until the client closes
// Both directions at once on one thread over a non-blocking socket, reading ahead in large
// chunks: drops everything the client sends (counting the bytes in `received` when given) and,
// when `flood` is not empty, writes it over and over as fast as the client takes it, until the
// client closes. The server costs a few system calls per 16 KiB either way, so throughput runs
// measure the client.
void sinkAndFlood(SSL* ssl, const std::string& flood, std::atomic<uint64_t>* received);

}  // namespace cb::tls::testing
