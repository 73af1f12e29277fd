// TLS client connections over TCP on OpenSSL 3, with the settings a Cast receiver needs:
// TLS 1.2 and 1.3 only, no certificate verification (the receiver proves itself by the device
// challenge instead), no SNI, no ALPN, no client certificate, no resumption; library default
// ciphers and groups. A peer that closes TCP without a closure alert reads as end of stream.
//
// Design, for a newcomer:
// - Threads: none of its own. One reader thread and one writer thread may use a connection at
//   the same time; close() may come from a third. The destructor runs once nobody uses it.
// - Locks: `mu_` is held only around SSL_* and BIO_* calls (a record's encryption or
//   decryption), never while waiting, so reader and writer proceed side by side. The send
//   turn (`sending_`) orders the bytes on the socket: one writer or close() at a time sends.
// - Write path: the writer encrypts into a memory BIO (so the SSL object never waits on the
//   socket), takes the records out and sends them itself, waiting for room. write() returns
//   only once every byte is with the kernel; there is no queue between a write and the socket.
// - Read path: SSL_read on the non-blocking socket with read-ahead; when it wants more, the
//   reader waits on the socket and a waker that close() signals.
// - Deadlines: the write deadline bounds the whole way of the bytes into the kernel, the read
//   deadline the wait for data. A failed write (its deadline passed, or a socket error) is
//   final for the write side: part of a record may be out, so nothing can follow it.
// - Reading ahead: atHand() takes in, without waiting, the next record that has already
//   arrived, so that the reader can tell whether its next read waits (and write out what it
//   kept back first); nothing calls up into the reader.
// - close(timeout): waits up to `timeout` for a running write, then, within `timeout` of getting
//   the socket to itself: sends whatever is still queued and the closure alert, shuts the write
//   side, wakes the reader, and lingers: it reads and discards what the peer still sends until
//   the peer's TCP has acknowledged every byte, closure alert and end of stream included, or the
//   peer has closed its side. Handing bytes to the kernel is not sending them: a socket closed
//   while the peer's answers still arrive is reset, and what was not yet acknowledged is lost.
//   So close() succeeds only once no reset of ours can lose what was written.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "platform/address.h"
#include "platform/tcp.h"
#include "platform/wait.h"
#include "tls/deadline.h"
#include "tls/stream.h"

namespace cb::tls {

// Validity of the peer's leaf certificate as OpenSSL parsed it, in unix seconds (UTC).
struct LeafValidity {
  int64_t notBefore;
  int64_t notAfter;
};

class TlsConnection final : public Stream {
 public:
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Waits for application data until the read deadline; 0 once the peer has closed (with or
  // without a closure alert). Fails with "use of closed network connection" after close().
  Result<size_t> read(uint8_t* buf, size_t n) override;
  // Returns n once every byte (as TLS records) is with the kernel, or the error: "i/o timeout"
  // when the write deadline passed first, a socket error, "use of closed network connection".
  // The first failure is final: every later write and close() return it.
  Result<size_t> write(const uint8_t* buf, size_t n) override;
  // A deadline change takes effect at the next wait of an operation, not inside a running wait.
  Status setReadDeadline(Clock::time_point deadline) override;
  Status setWriteDeadline(Clock::time_point deadline) override;

  // The DER certificates the peer presented, leaf first, exactly as received.
  const std::vector<std::string>& peerCertificates() const { return peerCerts_; }
  // Absent when OpenSSL could not turn the leaf's times into calendar values.
  const std::optional<LeafValidity>& leafValidity() const { return leafValidity_; }
  // Local end of the TCP connection.
  const platform::Endpoint& localAddress() const { return local_; }

  // The decrypted bytes a read returns without waiting; when none are left, takes in the next
  // record if it has already arrived. Empty when the next read would wait for the network (or
  // report the end of the stream or an error). For the reading thread only.
  std::span<const uint8_t> atHand() override;

  // Sends what is still queued and then the closure alert, shuts the socket's write side, wakes
  // a waiting reader and lingers (see the design above for the two waits `timeout` bounds).
  // Returns success only when the peer's TCP acknowledged every byte written, the alert
  // included, or closed its side first; else the error: "i/o timeout" when the time ran out,
  // the write error, or the socket error that ended the connection. Once only: later calls
  // return the first outcome, and later I/O fails with "use of closed network connection".
  Status close(Clock::duration timeout);

 private:
  friend Result<std::unique_ptr<TlsConnection>> dial(const platform::Endpoint&, std::string_view,
                                                     Clock::duration);
  TlsConnection(platform::TcpSocket socket, platform::Waker waker, SSL* ssl, BIO* out)
      : socket_(std::move(socket)), waker_(std::move(waker)), ssl_(ssl), out_(out) {}
  Status closeOnce(Clock::duration timeout);
  // The send turn: taken by write() and close(), waiting until `until` at most.
  bool takeTurn(Clock::time_point until);
  void giveTurn();
  // Moves the records the SSL object produced into pending_; needs mu_ and the send turn.
  void takeRecords();
  // Sends pending_ until it is empty or `deadline` passes; needs the send turn.
  Status sendPending(Clock::time_point deadline);
  // After the write side is shut: discards what arrives until the peer has acknowledged every
  // byte or closed its side, or `deadline` passes.
  Status linger(Clock::time_point deadline);

  platform::TcpSocket socket_;
  platform::Waker waker_;  // signalled once close() wants every waiter out
  SSL* ssl_;
  BIO* out_;     // memory BIO the SSL object writes records into; owned by ssl_
  std::mutex mu_;  // guards every SSL_* and BIO_* call
  std::mutex turnMu_;  // guards sending_
  std::condition_variable turnFree_;
  bool sending_ = false;  // a writer or close() has the send turn; it owns the three below
  std::vector<uint8_t> pending_;  // encrypted bytes not yet with the kernel
  size_t pendingPos_ = 0;
  Status sendError_ = ok();  // the first failed write: nothing can follow it
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  Status closeStatus_ = ok();
  detail::Deadline readDeadline_, writeDeadline_;
  // The reader's own: decrypted bytes of the last record not yet handed out.
  static constexpr size_t readBufSize = 16384;  // the largest record's plaintext
  std::unique_ptr<uint8_t[]> readBuf_ = std::make_unique<uint8_t[]>(readBufSize);
  size_t readPos_ = 0, readEnd_ = 0;
  std::vector<std::string> peerCerts_;
  std::optional<LeafValidity> leafValidity_;
  platform::Endpoint local_;
};

// Connects to `remote` and completes the TLS
// handshake, both within `budget`. `name` is the target as the caller wrote it, for the errors:
// they read like "dial tcp 127.0.0.1:9: connect: Connection refused" or "tls: handshake: ...";
// a time-out wraps timeoutError(). Nothing stays open after a failure.
Result<std::unique_ptr<TlsConnection>> dial(const platform::Endpoint& remote, std::string_view name,
                                            Clock::duration budget);

}  // namespace cb::tls
