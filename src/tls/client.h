// TLS client connections over TCP on OpenSSL 3, with the settings a Cast receiver needs:
// TLS 1.2 and 1.3 only, no certificate verification (the receiver proves itself by the device
// challenge instead), no SNI, no ALPN, no client certificate, no resumption; library default
// ciphers and groups. A peer that closes TCP without a closure alert reads as end of stream.
//
// Threading: one reader thread and one writer thread may use a connection at the same time;
// close() may be called from any thread, also while the others wait. Accessors of handshake
// results are immutable and safe from any thread. The destructor must run only once no thread
// uses the connection any more; it releases the socket.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "tls/fd_wait.h"
#include "tls/stream.h"

namespace cb::tls {

// Validity of the peer's leaf certificate as OpenSSL parsed it, in unix seconds (UTC).
struct LeafValidity {
  int64_t notBefore;
  int64_t notAfter;
};

// A socket address as getsockname() returns it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

class TlsConnection final : public Stream {
 public:
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Waits for application data until the read deadline; 0 once the peer has closed (with or
  // without a closure alert). Fails with "use of closed network connection" after close().
  Result<size_t> read(uint8_t* buf, size_t n) override;
  // Returns n once all bytes are handed to the socket. After a failed write (a passed deadline
  // included) the record layer may hold half a record, so every later write fails the same way.
  Result<size_t> write(const uint8_t* buf, size_t n) override;
  // A deadline change takes effect at the next wait of an operation, not inside a running wait.
  Status setReadDeadline(Clock::time_point deadline) override;
  Status setWriteDeadline(Clock::time_point deadline) override;

  // The DER certificates the peer presented, leaf first, exactly as received.
  const std::vector<std::string>& peerCertificates() const { return peerCerts_; }
  // Absent when OpenSSL could not turn the leaf's times into calendar values.
  const std::optional<LeafValidity>& leafValidity() const { return leafValidity_; }
  // Local end of the TCP connection.
  const SocketAddress& localAddress() const { return local_; }

  // Sends the closure alert (once), shuts the socket's write side and wakes a waiting reader and
  // writer. Idempotent; later I/O fails with "use of closed network connection".
  void close();

 private:
  friend Result<std::unique_ptr<TlsConnection>> dial(std::string_view, Clock::duration);
  TlsConnection(int fd, int wakeFd, SSL* ssl) : fd_(fd), wake_(wakeFd), ssl_(ssl) {}

  int fd_;
  int wake_;
  SSL* ssl_;
  std::mutex mu_;  // every SSL_* call on ssl_ holds it
  std::atomic<bool> closed_{false};
  std::optional<Error> writeError_;  // sticky; guarded by mu_
  detail::Deadline readDeadline_, writeDeadline_;
  std::vector<std::string> peerCerts_;
  std::optional<LeafValidity> leafValidity_;
  SocketAddress local_;
};

// Connects to `target` ("a.b.c.d:port" or "[v6addr]:port", IP literals only) and completes the
// TLS handshake, both within `budget`. Errors read like "dial tcp 127.0.0.1:9: connect:
// Connection refused" or "tls: handshake: ..."; a time-out keeps isTimeout() true. Nothing stays
// open after a failure.
Result<std::unique_ptr<TlsConnection>> dial(std::string_view target, Clock::duration budget);

}  // namespace cb::tls
