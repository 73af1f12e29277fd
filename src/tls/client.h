// TLS client connections over TCP on OpenSSL 3, with the settings a Cast receiver needs:
// TLS 1.2 and 1.3 only, no certificate verification (the receiver proves itself by the device
// challenge instead), no SNI, no ALPN, no client certificate, no resumption; library default
// ciphers and groups. A peer that closes TCP without a closure alert reads as end of stream.
//
// Threading: one reader thread and one writer thread may use a connection at the same time;
// close() may be called from any thread, also while the others wait. Accessors of handshake
// results are immutable and safe from any thread. The destructor must run only once no thread
// uses the connection any more; it releases the socket.
//
// Writes are encrypted in the caller's thread and queued (bounded); a flusher thread of the
// connection hands the queue to the socket, so a burst of small records costs few system calls.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // Returns n once all bytes are queued for the socket, waiting for room until the write
  // deadline. A socket error shows up at the next write.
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

  // Sends what is queued and then the closure alert (once, waiting up to the write deadline,
  // at least 1 and at most 5 seconds), shuts the socket's write side and wakes a waiting reader
  // and writer. Idempotent; later I/O fails with "use of closed network connection".
  void close();

 private:
  friend Result<std::unique_ptr<TlsConnection>> dial(std::string_view, Clock::duration);
  TlsConnection(int fd, int wakeFd, SSL* ssl, BIO* out) : fd_(fd), wake_(wakeFd), ssl_(ssl), out_(out) {}
  void flush();                 // the flusher thread
  size_t queued() const;        // bytes not yet with the socket; needs mu_

  int fd_;
  int wake_;     // eventfd: readable once close() wants every waiter out
  SSL* ssl_;
  BIO* out_;     // memory BIO the SSL object writes records into; owned by ssl_
  std::mutex mu_;  // guards every SSL_* and BIO_* call and the fields below
  std::condition_variable work_;  // queue got data, or the flusher must stop
  std::condition_variable room_;  // queue shrank, the flusher failed, or close() began
  size_t inFlight_ = 0;           // bytes the flusher took and has not yet sent
  bool stop_ = false;
  std::optional<Error> writeError_;  // the first write error, reported by every later write
  bool sendFailed_ = false;          // the socket refused bytes: nothing queued can leave any more
  std::thread flusher_;
  std::atomic<bool> closed_{false};
  detail::Deadline readDeadline_, writeDeadline_;
  // The reader's own: decrypted bytes of the last record not yet handed out.
  static constexpr size_t readBufSize = 16384;  // the largest record's plaintext
  std::unique_ptr<uint8_t[]> readBuf_ = std::make_unique<uint8_t[]>(readBufSize);
  size_t readPos_ = 0, readEnd_ = 0;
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
