#include "tls/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/civil_time.h"
#include "tls/cert_message.h"

namespace cb::tls {

namespace {

// Plaintext encrypted per round of a long write: the records of one round are all that sits in
// memory besides the caller's buffer, whatever the write's size.
constexpr size_t writeRound = 16 * 1024;

// Text for a failed SSL_* call: the first queued OpenSSL reason, else the system error.
std::string sslErrorText(int sslError, int savedErrno) {
  unsigned long e = ERR_peek_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    ERR_clear_error();
    if (reason != nullptr) return reason;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
  }
  if (sslError == SSL_ERROR_SYSCALL) {
    return savedErrno != 0 ? std::strerror(savedErrno) : "unexpected EOF";
  }
  // The peer closed before the handshake ended (reported so because unexpected EOF is ignored).
  if (sslError == SSL_ERROR_ZERO_RETURN) return "EOF";
  return "error " + std::to_string(sslError);
}

std::optional<int64_t> unixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  int64_t days = daysFromCivil(int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::string der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// The server's Certificate message as it came off the wire: OpenSSL's parsed certificates
// re-encode to other bytes when the peer's encoding is not canonical DER, and the receiver's
// signature covers the bytes it sent.
struct RawCertificates {
  bool parsed = false;
  std::vector<std::string> certs;
};

void onHandshakeMessage(int written, int, int contentType, const void* buf, size_t len, SSL* ssl,
                        void* arg) {
  const auto* msg = static_cast<const uint8_t*>(buf);
  if (written || contentType != SSL3_RT_HANDSHAKE || len == 0 || msg[0] != SSL3_MT_CERTIFICATE) {
    return;
  }
  auto* raw = static_cast<RawCertificates*>(arg);
  raw->parsed = parseCertificateMessage(msg, len, SSL_version(ssl) == TLS1_3_VERSION, raw->certs);
}

using platform::Interest;
using platform::WaitOutcome;

// Waits for the socket alone, or for it and the waker.
Result<WaitOutcome> waitFor(const platform::TcpSocket& socket, Interest interest,
                            const platform::Waker* waker, Clock::time_point deadline) {
  platform::WaitItem item{socket.handle(), interest};
  return platform::waitUntil({&item, 1}, waker, deadline);
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

SSL* newClient() {
  // The program reads no configuration file and no environment variable, so OpenSSL must not
  // load openssl.cnf (or the file OPENSSL_CONF names); the library's own defaults apply. This is
  // the first OpenSSL call of a relay, so the setting takes effect.
  static const bool initialised = OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  if (!initialised) return nullptr;
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Renegotiation stays off: a TLS 1.2 write that has to read would steal the reader's data.
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Reading ahead takes in many small records per system call instead of two calls per record.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  return SSL_new(ctx.get());  // the SSL keeps its own reference to the context
}

// Every holder of the connection's mutex keeps it for about one record's encryption or less,
// so a short spin usually gets it without the two system calls of sleeping and being woken.
std::unique_lock<std::mutex> lockBriefly(std::mutex& mu) {
  for (int i = 0; i < 64; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

}  // namespace

Result<std::unique_ptr<TlsConnection>> dial(const platform::Endpoint& remote, std::string_view name,
                                            Clock::duration budget) {
  const auto deadline = Clock::now() + budget;
  const std::string prefix = "dial tcp " + std::string(name) + ": ";

  auto connectError = [&](const Error& e) {
    if (e.is(platform::timeoutError())) return Error::wrap(prefix + "%w", timeoutError());
    return Error(prefix + e.text());
  };
  Result<platform::TcpSocket> socket = platform::TcpSocket::startConnect(remote);
  if (!socket) return connectError(socket.error());
  // The first TLS context of a process takes milliseconds (OpenSSL fetches its algorithms): it
  // is made while the TCP handshake is on its way. Its failure is reported after the connect's
  // own outcome, as if it had been made afterwards; nothing in between touches OpenSSL's errors.
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(newClient());
  if (Status connected = socket->finishConnect(deadline); !connected) {
    return connectError(connected.error());
  }
  Result<platform::Endpoint> local = socket->localAddress();
  if (!local) return Error(prefix + local.error().text());

  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(socket->handle())) != 1) {
    return Error("tls: " + sslErrorText(SSL_ERROR_SSL, 0));
  }
  SSL_set_connect_state(ssl.get());
  RawCertificates raw;
  SSL_set_msg_callback(ssl.get(), onHandshakeMessage);
  SSL_set_msg_callback_arg(ssl.get(), &raw);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    if (r == 1) break;
    int savedErrno = errno;
    int err = SSL_get_error(ssl.get(), r);
    Interest interest = Interest::read;
    if (err == SSL_ERROR_WANT_WRITE) {
      interest = Interest::write;
    } else if (err != SSL_ERROR_WANT_READ) {
      return Error("tls: handshake: " + sslErrorText(err, savedErrno));
    }
    Result<WaitOutcome> waited = waitFor(*socket, interest, nullptr, deadline);
    if (!waited) return Error("tls: handshake: " + waited.error().text());
    if (*waited == WaitOutcome::timedOut) return Error::wrap("tls: handshake: %w", timeoutError());
  }

  SSL_set_msg_callback(ssl.get(), nullptr);

  // From here on records go to memory and the writing thread moves them to the socket itself.
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return Error("tls: out of memory");
  SSL_set0_wbio(ssl.get(), out);
  Result<platform::Waker> waker = platform::Waker::create();
  if (!waker) return waker.error();

  std::unique_ptr<TlsConnection> conn(
      new TlsConnection(std::move(*socket), std::move(*waker), ssl.release(), out));
  // On the client side the chain OpenSSL keeps starts with the leaf.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(conn->ssl_);
  const int count = chain != nullptr ? sk_X509_num(chain) : 0;
  if (raw.parsed && raw.certs.size() == static_cast<size_t>(count)) {
    conn->peerCerts_ = std::move(raw.certs);
  } else {
    for (int i = 0; i < count; ++i) conn->peerCerts_.push_back(der(sk_X509_value(chain, i)));
  }
  if (X509* leaf = SSL_get0_peer_certificate(conn->ssl_); leaf != nullptr) {
    if (conn->peerCerts_.empty()) conn->peerCerts_.push_back(der(leaf));
    auto nb = unixSeconds(X509_get0_notBefore(leaf));
    auto na = unixSeconds(X509_get0_notAfter(leaf));
    if (nb && na) conn->leafValidity_ = LeafValidity{*nb, *na};
  }
  conn->local_ = *local;
  return conn;
}

TlsConnection::~TlsConnection() {
  (void)close(Clock::duration::zero());
  SSL_free(ssl_);
  // Unread bytes at close() make the kernel send a reset, which can overtake the closure alert
  // at the peer; take in what has already arrived (bounded) first.
  uint8_t sink[16384];
  for (int i = 0; i < 64; ++i) {
    Result<size_t> got = socket_.receive(sink);
    if (!got || *got == 0 || *got == platform::kWouldBlock) break;
  }
}

Result<size_t> TlsConnection::read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (readPos_ < readEnd_) {
    if (closed_.load()) return detail::closedError();
    const size_t k = std::min(n, readEnd_ - readPos_);
    std::memcpy(buf, readBuf_.get() + readPos_, k);
    readPos_ += k;
    return k;
  }
  // Small reads (a frame's length, a short body) take a whole record into readBuf_, so that
  // the next ones need neither the mutex nor OpenSSL; large reads go straight to the caller.
  const bool direct = n >= readBufSize;
  uint8_t* into = direct ? buf : readBuf_.get();
  const size_t room = direct ? n : readBufSize;
  for (;;) {
    size_t got = 0;
    {
      auto lock = lockBriefly(mu_);
      if (closed_.load()) return detail::closedError();
      ERR_clear_error();
      int r = SSL_read_ex(ssl_, into, room, &got);
      int savedErrno = errno;
      // Records that reading produces (a key update answer, an alert) stay in the BIO: the
      // next write or close() sends them ahead of its own, which is all TLS asks for.
      if (r != 1) {
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (err != SSL_ERROR_WANT_READ) return Error("tls: " + sslErrorText(err, savedErrno));
      }
    }
    if (got > 0) {
      if (direct) return got;
      const size_t k = std::min(n, got);
      std::memcpy(buf, into, k);
      readPos_ = k;
      readEnd_ = got;
      return k;
    }
    Result<WaitOutcome> waited = waitFor(socket_, Interest::read, &waker_, readDeadline_.get());
    if (!waited) return waited.error();
    if (*waited == WaitOutcome::timedOut) return timeoutError();
    if (*waited == WaitOutcome::woken) return detail::closedError();
  }
}

std::span<const uint8_t> TlsConnection::atHand() {
  if (readPos_ < readEnd_) return {readBuf_.get() + readPos_, readEnd_ - readPos_};
  auto lock = lockBriefly(mu_);
  if (closed_.load()) return {};
  ERR_clear_error();
  size_t got = 0;
  // Whatever stops this read (nothing arrived, the end, an error) the next read() meets again.
  if (SSL_read_ex(ssl_, readBuf_.get(), readBufSize, &got) != 1) got = 0;
  ERR_clear_error();
  readPos_ = 0;
  readEnd_ = got;
  return {readBuf_.get(), got};
}

void TlsConnection::takeRecords() {
  const size_t have = pending_.size();
  const auto n = static_cast<size_t>(BIO_pending(out_));
  if (n == 0) return;
  pending_.resize(have + n);
  int got = BIO_read(out_, pending_.data() + have, static_cast<int>(n));
  pending_.resize(have + (got > 0 ? static_cast<size_t>(got) : 0));
}

Status TlsConnection::sendPending(Clock::time_point deadline) {
  while (pendingPos_ < pending_.size()) {
    Result<size_t> sent = socket_.send(std::span(pending_).subspan(pendingPos_));
    if (!sent) return detail::asOperation(sent.error(), "write");
    if (*sent != platform::kWouldBlock) {
      pendingPos_ += *sent;
      continue;
    }
    Result<WaitOutcome> waited = waitFor(socket_, Interest::write, &waker_, deadline);
    if (!waited) return waited.error();
    if (*waited == WaitOutcome::timedOut) return timeoutError();
    if (*waited == WaitOutcome::woken) return detail::closedError();
  }
  // A large write's buffer is not kept for the rest of the connection.
  if (pending_.capacity() > 4 * writeRound) std::vector<uint8_t>().swap(pending_);
  pending_.clear();
  pendingPos_ = 0;
  return ok();
}

bool TlsConnection::takeTurn(Clock::time_point until) {
  std::unique_lock lock(turnMu_);
  auto free = [this] { return !sending_; };
  if (until == Clock::time_point::max()) {
    turnFree_.wait(lock, free);
  } else if (!turnFree_.wait_until(lock, until, free)) {
    return false;
  }
  sending_ = true;
  return true;
}

void TlsConnection::giveTurn() {
  {
    std::lock_guard lock(turnMu_);
    sending_ = false;
  }
  turnFree_.notify_all();
}

Result<size_t> TlsConnection::write(const uint8_t* buf, size_t n) {
  // Writers come one at a time; the wait is for close() or a writer of another thread.
  (void)takeTurn(Clock::time_point::max());
  struct Turn {
    TlsConnection* c;
    ~Turn() { c->giveTurn(); }
  } turn{this};
  if (closed_.load()) return detail::closedError();
  if (!sendError_) return sendError_.error();
  size_t done = 0;
  while (done < n) {
    const size_t round = std::min(n - done, writeRound);
    {
      auto lock = lockBriefly(mu_);
      ERR_clear_error();
      size_t put = 0;
      // A memory BIO takes every record, so this encrypts the whole round.
      if (SSL_write_ex(ssl_, buf + done, round, &put) != 1) {
        int savedErrno = errno;
        sendError_ = Error("tls: " + sslErrorText(SSL_get_error(ssl_, 0), savedErrno));
        return sendError_.error();
      }
      done += put;
      takeRecords();
    }
    if (Status s = sendPending(writeDeadline_.get()); !s) {
      // Part of a record may be on the wire: nothing can follow it.
      sendError_ = s;
      return s.error();
    }
  }
  return n;
}

Status TlsConnection::setReadDeadline(Clock::time_point deadline) {
  if (closed_.load()) return detail::closedError();
  readDeadline_.set(deadline);
  return ok();
}

Status TlsConnection::setWriteDeadline(Clock::time_point deadline) {
  if (closed_.load()) return detail::closedError();
  writeDeadline_.set(deadline);
  return ok();
}

Status TlsConnection::close(Clock::duration timeout) {
  std::call_once(closeOnce_, [&] { closeStatus_ = closeOnce(timeout); });
  return closeStatus_;
}

Status TlsConnection::closeOnce(Clock::duration timeout) {
  closed_.store(true);  // no write or read starts from now on
  Status outcome = ok();
  std::optional<Clock::time_point> deadline;  // set when the alert is on its way
  if (!takeTurn(Clock::now() + timeout)) {
    // A write that still waits for room past our own time: wake it (the waker ends every
    // waiter); it fails, and with its bytes not all gone the alert cannot follow.
    waker_.signal();
    (void)takeTurn(Clock::time_point::max());
    outcome = timeoutError();
  } else if (!sendError_) {
    outcome = sendError_;
  } else {
    deadline = Clock::now() + timeout;
    {
      std::lock_guard lock(mu_);
      // The alert goes behind every record written before and the records reading left (a
      // key update answer). After a fatal error SSL_shutdown adds nothing: the fatal alert
      // is queued already.
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
      takeRecords();
    }
    outcome = sendPending(*deadline);
  }
  // The end of stream follows what reached the kernel; then the reader is let go. The closed
  // flag keeps it out of the SSL object from now on.
  (void)socket_.shutdownWrite();
  waker_.signal();
  if (outcome && deadline) outcome = linger(*deadline);
  giveTurn();
  return outcome;
}

Status TlsConnection::linger(Clock::time_point deadline) {
  // Acknowledgements wake no wait: the queue is looked at again after each short wait, the
  // waits growing to a few milliseconds.
  constexpr Clock::duration longestWait = std::chrono::milliseconds(8);
  Clock::duration wait = std::chrono::milliseconds(1);
  uint8_t sink[16384];
  for (;;) {
    Result<size_t> got = socket_.receive(sink);
    if (got && *got == 0) return ok();  // the peer closed: the rest of our bytes go on their own
    // Looked at after every read, so that a peer that never stops talking cannot hold the
    // close past its deadline.
    Result<size_t> left = socket_.unacknowledged();
    if (!left) return left.error();
    if (*left == 0) return ok();
    if (!got) return detail::asOperation(got.error(), "read");
    const auto now = Clock::now();
    if (now >= deadline) return timeoutError();
    if (*got != platform::kWouldBlock) continue;  // input has ended: what arrives is not passed on
    Result<WaitOutcome> waited =
        waitFor(socket_, Interest::read, nullptr, std::min(deadline, now + wait));
    if (!waited) return waited.error();
    wait = std::min(wait * 2, longestWait);
  }
}

}  // namespace cb::tls
