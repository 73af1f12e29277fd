// A scripted Cast receiver for end-to-end tests: a TLS server on a loopback address that the
// test drives frame by frame (read the challenge, answer it well or badly, send messages, raw
// bytes or nothing, close with or without the closure alert), recording every frame it gets.
//
// One connection per receiver. Not thread-safe: one thread drives it at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "tools/cast_frame.h"
#include "tools/test_pki.h"

namespace cb::testing {

using std::chrono::milliseconds;

enum class Family { kIPv4, kIPv6 };

enum class ReadStatus {
  kFrame,               // a whole frame arrived and decoded
  kBadFrame,            // a whole frame arrived but its body does not decode
  kClosedWithAlert,     // the peer sent the TLS closure alert
  kClosedWithoutAlert,  // the connection ended without it (FIN or reset)
  kTimeout,
  kError,
};

// Ways to answer the challenge. kValid is a reply the product must accept from the test PKI.
enum class AuthReply {
  kValid,
  kRefusal,         // envelope carrying an error report
  kOtherNamespace,  // good envelope on the receiver namespace
  kCapitalSource,   // source "Receiver-0"
  kToEveryone,      // destination "*"
  kStringType,      // payload_type STRING around a good envelope
  kEmptyBinary,     // payload_binary present and empty
  kUndecodable,     // payload_binary that ends inside a field
  kUnsigned,        // response without its signature
  kWrongSignature,  // signature over the TLS certificate alone while the nonce is echoed
};

class FakeReceiver {
 public:
  struct Options {
    Family family = Family::kIPv4;
    // TLS certificate lifetime, in seconds relative to `now` (default: the real clock).
    long notBeforeOffset = -3600;
    long notAfterOffset = 48 * 3600;
    std::optional<time_t> now;
    // The device that signs the replies, and the intermediates sent with it; default: the
    // test PKI's device and intermediate.
    std::optional<Credential> device;
    std::vector<std::string> intermediates;
    // SO_RCVBUF of the connection, set before accept (0: the system's default). A small one
    // makes a receiver that stops reading hold little in the kernel on its side.
    int receiveBuffer = 0;
    // The address to listen on, of `family` (empty: its loopback address), for a receiver in a
    // network namespace of its own.
    std::string address;
  };

  FakeReceiver();
  explicit FakeReceiver(Options options);
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  uint16_t port() const { return port_; }
  std::string host() const;  // the address, by default "127.0.0.1" or "::1"
  const Credential& tls() const { return tls_; }
  // Descriptors for a caller's own poll loop: the listening socket, and the connection (-1
  // before accept and after close). Frames may already be buffered when the connection's
  // descriptor is not readable, so read with a zero time-out until it times out.
  int listenerFd() const { return listenFd_; }
  int connectionFd() const { return fd_; }

  // Accepts the one TCP connection and completes the TLS handshake.
  bool accept(milliseconds timeout = milliseconds(5000));

  ReadStatus read(CastFrame& out, milliseconds timeout = milliseconds(5000));
  // Reads one frame and returns its nonce when it is a well-formed challenge.
  std::optional<std::string> readChallenge(milliseconds timeout = milliseconds(5000));
  CastFrame authReplyFrame(AuthReply kind, std::string_view nonce) const;
  // accept + readChallenge + the valid reply.
  bool authenticate(milliseconds timeout = milliseconds(5000));

  bool send(const CastFrame& frame);
  bool sendString(std::string_view ns, std::string_view payload,
                  std::string_view source = kReceiverId, std::string_view destination = kSenderId);
  bool sendRaw(std::string_view bytes);

  // Ends the connection; with `alert` the TLS closure alert goes first.
  void close(bool alert = true);

  // Every frame read so far, decoded, and the raw bodies in the same order.
  const std::vector<CastFrame>& received() const { return received_; }
  const std::vector<std::string>& receivedBodies() const { return bodies_; }
  // Benchmarks switch recording off so that the peer's memory does not grow with the traffic.
  void setRecording(bool on) { recording_ = on; }

 private:
  enum class Fill { kData, kAlert, kEof, kTimeout, kError };
  Fill fill(std::chrono::steady_clock::time_point deadline);

  Options options_;
  Credential tls_;
  int listenFd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;  // bytes read; those before consumed_ are framed already
  size_t consumed_ = 0;
  bool recording_ = true;
  std::vector<CastFrame> received_;
  std::vector<std::string> bodies_;
};

// A loopback port on which nothing listens (bound, then released).
uint16_t unusedPort(Family family = Family::kIPv4);

}  // namespace cb::testing
