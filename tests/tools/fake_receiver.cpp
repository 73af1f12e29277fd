/*
 * Plays the receiver's side of a Cast connection over TLS on a listening socket, driven step by
 * step by a test. The constructor makes the certificate and the listener; accept does the
 * handshake and must come before reading or sending. Incoming bytes go through fill into pending_,
 * from which read cuts frames, and outgoing frames all end in sendRaw. authenticate chains accept,
 * the challenge and a valid reply, while authReplyFrame can also build faulty replies. The socket
 * is non-blocking, so each wait goes through waitFor with a deadline.
 */
#include "tools/fake_receiver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace cb::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fake receiver: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// A write to a peer that has gone must be an error here, not the death of the test.
void ignoreSigpipeOnce() {
  static bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Listens on `address` (IP text of `family`; empty: the loopback address) on a free port.
int makeListener(Family family, uint16_t& port, int receiveBuffer = 0, const std::string& address = "") {
  int af = family == Family::kIPv4 ? AF_INET : AF_INET6;
  int fd = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it; it must be set before the handshake sizes the window.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // The port stays zero in the cleared address, so the kernel picks a free one, which getsockname
  // reads back below.
  sockaddr_storage ss{};
  socklen_t len;
  if (af == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &sin->sin_addr) != 1) fail("listen address");
    len = sizeof(sockaddr_in);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    if (!address.empty() && inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr) != 1) fail("listen address");
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind");
  if (::listen(fd, 4) != 0) fail("listen");
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(af == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                             : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// Waits for `events` on fd until the deadline; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Computed again on each turn, so an interrupted poll does not extend the wait.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left) + 1);
    // Errors and hang-ups count as ready too; the caller's next call on the socket then reports
    // them.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

FakeReceiver::FakeReceiver() : FakeReceiver(Options{}) {}

FakeReceiver::FakeReceiver(Options options) : options_(options) {
  ignoreSigpipeOnce();
  time_t now = options.now ? *options.now : time(nullptr);
  // Without a device, the intermediates are replaced together with it, so that the chain matches;
  // a given device keeps the intermediates given.
  if (!options_.device) {
    options_.device = testPki().device;
    options_.intermediates = {testPki().intermediate.der};
  }
  // Both offsets count from options.now when it is set, otherwise from the system clock.
  tls_ = makeTlsCredential(now + options.notBeforeOffset, now + options.notAfterOffset);
  listenFd_ = makeListener(options.family, port_, options.receiveBuffer, options.address);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // A TLS 1.3 server would otherwise send session tickets after the handshake, on top of what the
  // test sends.
  SSL_CTX_set_num_tickets(ctx_, 0);
  if (SSL_CTX_use_certificate(ctx_, tls_.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, tls_.key.get()) != 1)
    fail("SSL_CTX_use_certificate");
}

FakeReceiver::~FakeReceiver() {
  // SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close it. No closing
  // alert is sent here; close does that on request.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

std::string FakeReceiver::host() const {
  if (!options_.address.empty()) return options_.address;
  return options_.family == Family::kIPv4 ? "127.0.0.1" : "::1";
}

bool FakeReceiver::accept(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (!waitFor(listenFd_, POLLIN, deadline)) return false;
  fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd_ < 0) return false;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  for (;;) {
    int r = SSL_accept(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!waitFor(fd_, POLLIN, deadline)) return false;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd_, POLLOUT, deadline)) return false;
    } else {
      // Entries left in OpenSSL's error queue for this thread could make a later SSL_get_error
      // report a failure that did not happen.
      ERR_clear_error();
      return false;
    }
  }
}

FakeReceiver::Fill FakeReceiver::fill(Clock::time_point deadline) {
  if (!ssl_) return Fill::kError;
  char buf[65536];
  for (;;) {
    // One successful read is enough, since the caller checks for a whole frame after each. The
    // other results are retried after a wait or end the call.
    int r = SSL_read(ssl_, buf, sizeof buf);
    if (r > 0) {
      pending_.append(buf, static_cast<size_t>(r));
      return Fill::kData;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!waitFor(fd_, POLLIN, deadline)) return Fill::kTimeout;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd_, POLLOUT, deadline)) return Fill::kTimeout;
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      return Fill::kAlert;
    } else {
      // A FIN without the alert, or a reset: OpenSSL reports both as errors.
      ERR_clear_error();
      return Fill::kEof;
    }
  }
}

ReadStatus FakeReceiver::read(CastFrame& out, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered frames are served before the socket is read, so they are still returned after the
    // peer has closed or the deadline has passed.
    size_t have = pending_.size() - consumed_;
    if (have >= 4) {
      // Going through uint8_t keeps bytes from 0x80 up from being sign-extended, and uint32_t
      // gives the shift by 24 room.
      auto b = [&](size_t i) { return uint32_t{static_cast<uint8_t>(pending_[consumed_ + i])}; };
      size_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
      // A length of 5 needs 9 buffered bytes. A length with too little behind it keeps reading
      // until the data, an end or the time-out comes; a length of 0 gives a frame without fields.
      if (have >= 4 + n) {
        std::string_view body(pending_.data() + consumed_ + 4, n);
        // Moved on before decoding, so that after a bad body the next read starts at the following
        // frame. The body still points into pending_, which must not change until it has been
        // decoded and recorded.
        consumed_ += 4 + n;
        bool good = decodeBody(body, out);
        if (recording_ && good) {
          received_.push_back(out);
          bodies_.emplace_back(body);
        }
        return good ? ReadStatus::kFrame : ReadStatus::kBadFrame;
      }
    }
    // Drop what was framed before reading more, so the buffer does not grow with the traffic.
    pending_.erase(0, consumed_);
    consumed_ = 0;
    switch (fill(deadline)) {
      case Fill::kData: break;
      case Fill::kAlert: return ReadStatus::kClosedWithAlert;
      case Fill::kEof: return ReadStatus::kClosedWithoutAlert;
      case Fill::kTimeout: return ReadStatus::kTimeout;
      case Fill::kError: return ReadStatus::kError;
    }
  }
}

std::optional<std::string> FakeReceiver::readChallenge(milliseconds timeout) {
  CastFrame f;
  // The first frame has to be the challenge: another one is consumed and gives nullopt.
  if (read(f, timeout) != ReadStatus::kFrame) return std::nullopt;
  AuthChallenge c;
  if (f.namespace_ != kDeviceAuthNs || f.payload_type != kBinary || !f.payload_binary ||
      !decodeChallenge(*f.payload_binary, c) || !c.sender_nonce)
    return std::nullopt;
  return c.sender_nonce;
}

CastFrame FakeReceiver::authReplyFrame(AuthReply kind, std::string_view nonce) const {
  AuthResponse r;
  // The signature covers the nonce followed by the TLS certificate, which ties the reply to this
  // challenge and this server. kWrongSignature signs the certificate alone, so the nonce is
  // missing from it.
  std::string signedData = std::string(nonce) + tls_.der;
  r.signature = sign(*options_.device, kind == AuthReply::kWrongSignature ? tls_.der : signedData);
  r.client_auth_certificate = options_.device->der;
  r.intermediate_certificate = options_.intermediates;
  r.signature_algorithm = 1;
  r.sender_nonce = std::string(nonce);
  r.hash_algorithm = 1;
  if (kind == AuthReply::kUnsigned) r.signature.reset();
  std::string envelope = encodeResponseEnvelope(r);

  CastFrame f = binaryFrame(kReceiverId, kSenderId, kDeviceAuthNs, envelope);
  // Each case changes one field of an otherwise valid frame. kWrongSignature and kUnsigned were
  // handled above and, like kValid, go through the default.
  switch (kind) {
    case AuthReply::kRefusal: f.payload_binary = encodeErrorEnvelope(0); break;
    case AuthReply::kOtherNamespace: f.namespace_ = "urn:x-cast:com.google.cast.receiver"; break;
    case AuthReply::kCapitalSource: f.source_id = "Receiver-0"; break;
    case AuthReply::kToEveryone: f.destination_id = "*"; break;
    // Only the declared type changes; the envelope stays in payload_binary.
    case AuthReply::kStringType: f.payload_type = kString; break;
    // Empty but present, so encodeBody still writes the field, with length 0.
    case AuthReply::kEmptyBinary: f.payload_binary = ""; break;
    case AuthReply::kUndecodable:
      // The literal is split because a hex escape runs on over following hex digits, and a and b
      // are such digits.
      f.payload_binary = std::string(
          "\x12\x05"
          "ab",
          4);
      break;
    default: break;
  }
  return f;
}

bool FakeReceiver::authenticate(milliseconds timeout) {
  // The timeout applies to accept and to the challenge separately, and send has its own limit, so
  // the whole call can take longer than timeout.
  if (!accept(timeout)) return false;
  auto nonce = readChallenge(timeout);
  return nonce && send(authReplyFrame(AuthReply::kValid, *nonce));
}

bool FakeReceiver::send(const CastFrame& frame) { return sendRaw(encodeFrame(frame)); }

bool FakeReceiver::sendString(std::string_view ns, std::string_view payload,
                              std::string_view source, std::string_view destination) {
  return send(stringFrame(source, destination, ns, payload));
}

bool FakeReceiver::sendRaw(std::string_view bytes) {
  if (!ssl_) return false;
  // One limit for all of the bytes, not for each chunk.
  auto deadline = Clock::now() + milliseconds(10000);
  while (!bytes.empty()) {
    // SSL_write takes an int, so 3 MiB goes out in three turns. After a wait it must be called
    // again with the same data and length, which holds because bytes moves on only after success.
    int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    int r = SSL_write(ssl_, bytes.data(), chunk);
    if (r > 0) {
      bytes.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd_, POLLOUT, deadline)) return false;
    } else if (e == SSL_ERROR_WANT_READ) {
      if (!waitFor(fd_, POLLIN, deadline)) return false;
    } else {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

// With the alert, the peer sees an orderly TLS close before the end of the stream; without it, the
// stream just ends. A second call does nothing. Frames already in pending_ can still be read
// afterwards, and then read gives kError.
void FakeReceiver::close(bool alert) {
  if (fd_ < 0) return;
  if (alert && ssl_) {
    // One attempt is enough: the alert only has to be queued on the socket.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    ::shutdown(fd_, SHUT_WR);
  } else {
    ::shutdown(fd_, SHUT_RDWR);
  }
  ::close(fd_);
  fd_ = -1;
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
}

// The kernel picks the port through a short-lived listener. It is released before the return, so
// nothing listens on it or reserves it for the caller.
uint16_t unusedPort(Family family) {
  uint16_t port = 0;
  int fd = makeListener(family, port);
  ::close(fd);
  return port;
}

}  // namespace cb::testing
