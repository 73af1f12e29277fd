// UDP sockets with what multicast DNS needs: a shared port, a group joined per
// interface, and the interface a multicast datagram leaves by.
//
//   Result<UdpSocket> s = UdpSocket::open(IpFamily::v6, 5353);   // [::]:5353, IPv6 only
//   s->joinGroup(group, ifindex);  s->setMulticastInterface(ifindex);  s->sendTo(q, {group, 5353});
//
// The multicast hop limits and loop-back stay at the system's defaults. The handle is closed
// by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/address.h"
#include "platform/handle.h"

namespace cb::platform {

class UdpSocket {
 public:
  // A socket bound to `port` of the unspecified address of `family`, sharing the port with
  // other sockets (address and port reuse; an IPv6 socket takes IPv6 only). Fails with
  // "socket: ...", "setsockopt: ..." or "bind: ...".
  [[nodiscard]] static Result<UdpSocket> open(IpFamily family, uint16_t port);

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Joins multicast `group` (of the socket's family) on the interface with this index.
  Status joinGroup(const IpAddress& group, uint32_t interfaceIndex);
  // Multicast datagrams sent from now on leave by this interface.
  Status setMulticastInterface(uint32_t interfaceIndex);
  // Sends one datagram, waiting for room in the socket's buffer; an IPv6 destination's zone
  // picks the link. Fails with "sendto: ...".
  Status sendTo(std::span<const uint8_t> datagram, const Endpoint& to);
  // The next datagram's length (truncated to the buffer), or kWouldBlock when none is queued:
  // never waits.
  [[nodiscard]] Result<size_t> receive(std::span<uint8_t> buffer);

  NativeHandle handle() const { return handle_; }

 private:
  explicit UdpSocket(NativeHandle h, IpFamily f) : handle_(h), family_(f) {}
  NativeHandle handle_ = kInvalidHandle;
  IpFamily family_ = IpFamily::v4;
};

}  // namespace cb::platform
