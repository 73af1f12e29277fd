/*
 * Implements the UDP socket on Winsock: open sets the sharing options, binds and stores the
 * family, which later picks the IPv4 or IPv6 form of the multicast options. The socket is
 * non-blocking, so receive can return kWouldBlock directly, while sendTo has to build its own
 * waiting out of waitUntil and a retry. IPv4 multicast options name an interface by address here,
 * so those paths first translate the index.
 */
#include <cstring>
#include <utility>

#include "platform/udp.h"
#include "platform/wait.h"
#include "platform/winsock_windows.h"

#include <mswsock.h>  // after winsock2.h, whose types it uses

namespace cb::platform {
namespace {

SOCKET native(NativeHandle h) { return static_cast<SOCKET>(h); }

// Gives every required option the same "setsockopt" error and hides the char pointer cast that
// Winsock wants. The size must be that of the type the option expects, such as DWORD or ip_mreq.
Status setOption(SOCKET s, int level, int name, const void* value, int size) {
  if (::setsockopt(s, level, name, static_cast<const char*>(value), size) != 0) {
    return lastSystemError("setsockopt");
  }
  return ok();
}

}  // namespace

Result<UdpSocket> UdpSocket::open(IpFamily family, uint16_t port) {
  UdpSocket s(static_cast<NativeHandle>(detail::openSocket(detail::familyOf(family), SOCK_DGRAM, IPPROTO_UDP)),
              family);
  if (native(s.handle_) == INVALID_SOCKET) {
    // Marks the object as empty, so that its destructor does not call closesocket on a socket that
    // was never made.
    s.handle_ = kInvalidHandle;
    return lastSystemError("socket");
  }
  // Windows has no SO_REUSEPORT: SO_REUSEADDR alone lets several sockets share a port (as
  // Bonjour's and Windows' own responders on 5353 do), each receiving every multicast datagram.
  const DWORD on = 1;
  // Has to come before bind, which fails if the port is already taken and sharing was not asked
  // for.
  if (Status st = setOption(native(s.handle_), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); !st) return st.error();
  if (family == IpFamily::v6) {
    if (Status st = setOption(native(s.handle_), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on); !st) return st.error();
  }
  // An ICMP port-unreachable for an earlier datagram would otherwise fail the next receive
  // with WSAECONNRESET.
  BOOL report = FALSE;
  // WSAIoctl requires a place for the byte count when no overlapped structure is given, even
  // though nothing is returned. The result is ignored: the socket still works without this
  // setting.
  DWORD got = 0;
  (void)::WSAIoctl(native(s.handle_), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got,
                   nullptr, nullptr);
  Endpoint any;
  any.address.family = family;
  any.port = port;
  const detail::SystemAddress a = detail::toSystem(any);
  if (::bind(native(s.handle_), a.get(), a.length) != 0) return lastSystemError("bind");
  return s;
}

UdpSocket::~UdpSocket() {
  if (handle_ != kInvalidHandle) ::closesocket(native(handle_));
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidHandle)), family_(other.family_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // A self-move must do nothing: closing first would leave the object holding a closed socket.
  if (this != &other) {
    if (handle_ != kInvalidHandle) ::closesocket(native(handle_));
    handle_ = std::exchange(other.handle_, kInvalidHandle);
    family_ = other.family_;
  }
  return *this;
}

Status UdpSocket::joinGroup(const IpAddress& group, uint32_t interfaceIndex) {
  if (family_ == IpFamily::v6) {
    ipv6_mreq m{};
    // The copy length follows the socket's family, not the group's, so the caller must pass a
    // group of the same family: 16 bytes here, the first 4 for IPv4.
    std::memcpy(&m.ipv6mr_multiaddr, group.bytes.data(), 16);
    m.ipv6mr_interface = interfaceIndex;
    return setOption(native(handle_), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m);
  }
  ip_mreq m{};
  std::memcpy(&m.imr_multiaddr, group.bytes.data(), 4);
  // ip_mreq has no index field, so the interface is given by one of its IPv4 addresses.
  m.imr_interface = detail::ipv4InterfaceAddress(interfaceIndex);
  return setOption(native(handle_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

Status UdpSocket::setMulticastInterface(uint32_t interfaceIndex) {
  if (family_ == IpFamily::v6) {
    const DWORD index = interfaceIndex;
    return setOption(native(handle_), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  }
  // Uses the same lookup as joinGroup, so one index means the same interface for joining and for
  // sending.
  const in_addr address = detail::ipv4InterfaceAddress(interfaceIndex);
  return setOption(native(handle_), IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
}

Status UdpSocket::sendTo(std::span<const uint8_t> datagram, const Endpoint& to) {
  const detail::SystemAddress a = detail::toSystem(to);
  // Loops because room seen by the wait can be gone again by the next sendto, for instance when
  // another thread sends on the same socket.
  for (;;) {
    if (::sendto(native(handle_), reinterpret_cast<const char*>(datagram.data()),
                 static_cast<int>(datagram.size()), 0, a.get(), a.length) != SOCKET_ERROR) {
      return ok();
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return lastSystemError("sendto");
    // The socket is non-blocking for receive's sake; a full buffer is waited out.
    WaitItem item{handle_, Interest::write};
    // With no waker and no deadline the wait can end only as ready or with an error, so the
    // outcome itself needs no check.
    Result<WaitOutcome> w = waitUntil({&item, 1}, nullptr, Clock::time_point::max());
    if (!w) return w.error();
  }
}

Result<size_t> UdpSocket::receive(std::span<uint8_t> buffer) {
  // recv takes an int, and a larger size would not fit it. The cap loses nothing, as a UDP
  // datagram is under 64 KiB.
  const int len = buffer.size() > 0x7fffffff ? 0x7fffffff : static_cast<int>(buffer.size());
  const int n = ::recv(native(handle_), reinterpret_cast<char*>(buffer.data()), len, 0);
  if (n >= 0) return static_cast<size_t>(n);
  switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK: return kWouldBlock;
    // Winsock reports a cut datagram as an error, while Linux returns the shortened count.
    // Returning the buffer's size makes both agree: 1500 bytes into 512 give 512.
    case WSAEMSGSIZE: return buffer.size();  // the buffer holds the datagram's first bytes
    default: return lastSystemError("recv");
  }
}

}  // namespace cb::platform
