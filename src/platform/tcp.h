// A non-blocking TCP connection: connect with a deadline, send and receive what the socket
// takes or has now, shut the write side, and the kernel's view of the connection.
//
//   Result<TcpSocket> s = TcpSocket::connect(remote, Clock::now() + 3s);
//   Result<size_t> n = s->send(bytes);   // kWouldBlock: wait for Interest::write, then again
//
// One thread may send while another receives. The handle is closed by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/address.h"
#include "platform/handle.h"

namespace cb::platform {

class TcpSocket {
 public:
  // Connects to `remote` (an IPv4-mapped IPv6 address connects over IPv4 through an IPv6
  // socket), with Nagle's algorithm off. Fails with timeoutError() when `deadline` passes
  // first, else with "socket: ...", "connect: ..." or "poll: ...".
  [[nodiscard]] static Result<TcpSocket> connect(const Endpoint& remote, Clock::time_point deadline);
  // connect in two steps, so that the caller can work while the TCP handshake is on its way:
  // startConnect makes the socket and sends the connection request ("socket: ...",
  // "connect: ..." when it fails at once); finishConnect waits for the answer until `deadline`
  // and fails as connect does. Nothing but finishConnect may be called in between.
  [[nodiscard]] static Result<TcpSocket> startConnect(const Endpoint& remote);
  [[nodiscard]] Status finishConnect(Clock::time_point deadline);

  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Bytes the socket took (at least one), or kWouldBlock. A closed peer fails ("send: ..."),
  // never raises a signal.
  [[nodiscard]] Result<size_t> send(std::span<const uint8_t> bytes);
  // Bytes read (at least one), 0 at the end of the stream, or kWouldBlock.
  [[nodiscard]] Result<size_t> receive(std::span<uint8_t> buffer);
  // No more sends: the peer reads the end of the stream after what was sent.
  Status shutdownWrite();
  // The local end as the system chose it ("getsockname: ...").
  [[nodiscard]] Result<Endpoint> localAddress() const;
  // Bytes sent that the peer has not acknowledged yet (SIOCOUTQ on Linux).
  [[nodiscard]] Result<size_t> unacknowledged() const;

  NativeHandle handle() const { return handle_; }
  bool isOpen() const { return handle_ != kInvalidHandle; }

 private:
  explicit TcpSocket(NativeHandle h) : handle_(h) {}
  NativeHandle handle_ = kInvalidHandle;
  bool connecting_ = false;  // between startConnect and finishConnect, with the answer pending
};

}  // namespace cb::platform
