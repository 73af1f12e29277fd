/*
 * Implements the UDP socket on Linux: open sets the sharing options and binds, and the family
 * stored there later decides which option level and structure the multicast calls use. The
 * descriptor stays in blocking mode, so sendTo waits in the kernel for buffer room, while receive
 * asks for no waiting on each call. The object owns the descriptor, and a move leaves the source
 * without one.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/sockaddr.h"
#include "platform/udp.h"

namespace cb::platform {

Result<UdpSocket> UdpSocket::open(IpFamily family, uint16_t port) {
  UdpSocket s(::socket(detail::familyOf(family), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP),
              family);
  if (s.handle_ < 0) return lastSystemError("socket");
  const int on = 1;
  // Both options must be set before bind, which is where the system checks whether the port may be
  // shared.
  if (::setsockopt(s.handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::setsockopt(s.handle_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) {
    return lastSystemError("setsockopt");
  }
  // Limited to IPv6, this socket leaves the same port free for a separate IPv4 socket.
  if (family == IpFamily::v6 &&
      ::setsockopt(s.handle_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
    return lastSystemError("setsockopt");
  }
  Endpoint any;
  any.address.family = family;
  any.port = port;
  const detail::SystemAddress a = detail::toSystem(any);
  // On failure the error is read before s is destroyed, so the close cannot overwrite errno.
  if (::bind(s.handle_, a.get(), a.length) < 0) return lastSystemError("bind");
  return s;
}

UdpSocket::~UdpSocket() {
  if (handle_ != kInvalidHandle) ::close(handle_);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle)), family_(other.family_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    if (handle_ != kInvalidHandle) ::close(handle_);
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    family_ = other.family_;
  }
  return *this;
}

Status UdpSocket::joinGroup(const IpAddress& group, uint32_t interfaceIndex) {
  int rc;
  if (family_ == IpFamily::v6) {
    ipv6_mreq m{};
    // The group must match the socket's family: 16 address bytes are copied here, but only the
    // first 4 in the IPv4 branch.
    std::memcpy(&m.ipv6mr_multiaddr, group.bytes.data(), 16);
    m.ipv6mr_interface = interfaceIndex;
    rc = ::setsockopt(handle_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
  } else {
    // ip_mreqn takes an interface index, where the older ip_mreq names the interface by its IPv4
    // address.
    ip_mreqn m{};
    std::memcpy(&m.imr_multiaddr, group.bytes.data(), 4);
    m.imr_ifindex = static_cast<int>(interfaceIndex);
    rc = ::setsockopt(handle_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  if (rc < 0) return lastSystemError("setsockopt");
  return ok();
}

Status UdpSocket::setMulticastInterface(uint32_t interfaceIndex) {
  int rc;
  if (family_ == IpFamily::v6) {
    const int index = static_cast<int>(interfaceIndex);
    rc = ::setsockopt(handle_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  } else {
    // Only the index is filled in; the group and local address stay zero.
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(interfaceIndex);
    rc = ::setsockopt(handle_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  }
  if (rc < 0) return lastSystemError("setsockopt");
  return ok();
}

Status UdpSocket::sendTo(std::span<const uint8_t> datagram, const Endpoint& to) {
  const detail::SystemAddress a = detail::toSystem(to);
  for (;;) {
    // A datagram goes out whole or not at all, so any non-negative result is success and there is
    // no remainder to send.
    if (::sendto(handle_, datagram.data(), datagram.size(), MSG_NOSIGNAL, a.get(), a.length) >= 0) {
      return ok();
    }
    if (errno != EINTR) return lastSystemError("sendto");
  }
}

Result<size_t> UdpSocket::receive(std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(handle_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // A datagram longer than the buffer is cut and its rest dropped: 1500 bytes read into 512 give
    // 512. 0 is an empty datagram, not an end of input.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return lastSystemError("recv");
  }
}

}  // namespace cb::platform
