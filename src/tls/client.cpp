#include "tls/client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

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

Result<std::unique_ptr<TlsConnection>> dial(const SocketAddress& remote, std::string_view name,
                                            Clock::duration budget) {
  const auto deadline = Clock::now() + budget;
  const std::string prefix = "dial tcp " + std::string(name) + ": ";
  const sa_family_t family = remote.storage.ss_family;
  if ((family != AF_INET && family != AF_INET6) || remote.length == 0) {
    return Error(prefix + "invalid address");
  }

  FdGuard fd{::socket(remote.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return Error(prefix + detail::errnoError("socket", errno).text());

  // The first TLS context of a process takes milliseconds (OpenSSL fetches its algorithms): it
  // is made while the TCP handshake is on its way. Its failure is reported after the connect's
  // own outcome, as if it had been made afterwards; nothing in between touches OpenSSL's errors.
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(newClient());
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&remote.storage), remote.length) < 0) {
    if (errno != EINPROGRESS) return Error(prefix + detail::errnoError("connect", errno).text());
    switch (detail::waitFd(fd.fd, POLLOUT, -1, deadline)) {
      case detail::WaitResult::ready: break;
      case detail::WaitResult::timedOut: return Error::wrap(prefix + "%w", timeoutError());
      case detail::WaitResult::woken:
      case detail::WaitResult::failed:
        return Error(prefix + detail::errnoError("poll", errno).text());
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &soError, &len) < 0) soError = errno;
    if (soError != 0) return Error(prefix + detail::errnoError("connect", soError).text());
  }
  // Frames are small and latency matters (heartbeat answers); the TLS layer already batches.
  int one = 1;
  ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SocketAddress local;
  local.length = sizeof local.storage;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) < 0) {
    return Error(prefix + detail::errnoError("getsockname", errno).text());
  }

  if (!ssl || SSL_set_fd(ssl.get(), fd.fd) != 1) {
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
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return Error("tls: handshake: " + sslErrorText(err, savedErrno));
    }
    switch (detail::waitFd(fd.fd, events, -1, deadline)) {
      case detail::WaitResult::ready: break;
      case detail::WaitResult::timedOut: return Error::wrap("tls: handshake: %w", timeoutError());
      case detail::WaitResult::woken:
      case detail::WaitResult::failed:
        return Error("tls: handshake: " + detail::errnoError("poll", errno).text());
    }
  }

  SSL_set_msg_callback(ssl.get(), nullptr);

  // From here on records go to memory and the writing thread moves them to the socket itself.
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return Error("tls: out of memory");
  SSL_set0_wbio(ssl.get(), out);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return detail::errnoError("eventfd", errno);

  std::unique_ptr<TlsConnection> conn(new TlsConnection(fd.release(), wake, ssl.release(), out));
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
  conn->local_ = local;
  return conn;
}

TlsConnection::~TlsConnection() {
  (void)close(Clock::duration::zero());
  SSL_free(ssl_);
  // Unread bytes at close() make the kernel send a reset, which can overtake the closure alert
  // at the peer; take in what has already arrived (bounded) first.
  uint8_t sink[16384];
  for (int i = 0; i < 64; ++i) {
    if (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  ::close(fd_);
  ::close(wake_);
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
    switch (detail::waitFd(fd_, POLLIN, wake_, readDeadline_.get())) {
      case detail::WaitResult::ready: break;
      case detail::WaitResult::timedOut: return timeoutError();
      case detail::WaitResult::woken: return detail::closedError();
      case detail::WaitResult::failed: return detail::errnoError("poll", errno);
    }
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
    ssize_t r = ::send(fd_, pending_.data() + pendingPos_, pending_.size() - pendingPos_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      pendingPos_ += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return detail::errnoError("write", errno);
    switch (detail::waitFd(fd_, POLLOUT, wake_, deadline)) {
      case detail::WaitResult::ready: break;
      case detail::WaitResult::timedOut: return timeoutError();
      case detail::WaitResult::woken: return detail::closedError();
      case detail::WaitResult::failed: return detail::errnoError("poll", errno);
    }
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
  uint64_t one = 1;
  Status outcome = ok();
  std::optional<Clock::time_point> deadline;  // set when the alert is on its way
  if (!takeTurn(Clock::now() + timeout)) {
    // A write that still waits for room past our own time: wake it (the eventfd wakes every
    // waiter); it fails, and with its bytes not all gone the alert cannot follow.
    // The counter goes up twice at most per connection: never full.
    [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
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
  ::shutdown(fd_, SHUT_WR);
  [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
  if (outcome && deadline) outcome = linger(*deadline);
  giveTurn();
  return outcome;
}

Status TlsConnection::linger(Clock::time_point deadline) {
  // Acknowledgements wake no poll: the queue is looked at again after each short wait, the
  // waits growing to a few milliseconds.
  constexpr Clock::duration longestWait = std::chrono::milliseconds(8);
  Clock::duration wait = std::chrono::milliseconds(1);
  uint8_t sink[16384];
  for (;;) {
    ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0) return ok();  // the peer closed: the rest of our bytes go on their own
    if (got < 0 && errno == EINTR) continue;
    const int readErrno = got < 0 ? errno : 0;
    // Looked at after every read, so that a peer that never stops talking cannot hold the
    // close past its deadline.
    Result<size_t> left = detail::unacknowledgedBytes(fd_);
    if (!left) return left.error();
    if (*left == 0) return ok();
    if (got < 0 && readErrno != EAGAIN && readErrno != EWOULDBLOCK) {
      return detail::errnoError("read", readErrno);
    }
    const auto now = Clock::now();
    if (now >= deadline) return timeoutError();
    if (got > 0) continue;  // input has ended: what the peer still says is not passed on
    switch (detail::waitFd(fd_, POLLIN, -1, std::min(deadline, now + wait))) {
      case detail::WaitResult::ready:
      case detail::WaitResult::timedOut: break;
      case detail::WaitResult::woken:
      case detail::WaitResult::failed: return detail::errnoError("poll", errno);
    }
    wait = std::min(wait * 2, longestWait);
  }
}

}  // namespace cb::tls
