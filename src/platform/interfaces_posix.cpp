#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/handle.h"
#include "platform/interfaces.h"

namespace cb::platform {
namespace {

// One RTM_GETLINK dump over rtnetlink: index, name, MTU, flags and link address in one pass,
// with the exact address length (ioctls only give a fixed-size sockaddr).
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

unsigned flagsOf(unsigned iff) {
  static constexpr struct {
    unsigned iff;
    unsigned flag;
  } kMap[] = {{IFF_UP, kInterfaceUp},           {IFF_BROADCAST, kInterfaceBroadcast},
              {IFF_LOOPBACK, kInterfaceLoopback}, {IFF_POINTOPOINT, kInterfacePointToPoint},
              {IFF_MULTICAST, kInterfaceMulticast}, {IFF_RUNNING, kInterfaceRunning}};
  unsigned flags = 0;
  for (const auto& m : kMap) {
    if (iff & m.iff) flags |= m.flag;
  }
  return flags;
}

// Parses one RTM_NEWLINK payload; false when it is malformed.
bool parseLink(const nlmsghdr* h, NetworkInterface& out) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  out.index = static_cast<uint32_t>(info->ifi_index);
  out.flags = flagsOf(info->ifi_flags);
  int remaining = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, remaining); a = RTA_NEXT(a, remaining)) {
    const auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
    size_t len = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case IFLA_IFNAME:
        out.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), len));
        break;
      case IFLA_MTU:
        if (len >= sizeof(uint32_t)) {
          uint32_t mtu;
          std::memcpy(&mtu, data, sizeof mtu);
          out.mtu = static_cast<int>(mtu);
        }
        break;
      case IFLA_ADDRESS:
        // Loopback and some tunnels report an all-zero address: that is no address.
        if (std::any_of(data, data + len, [](uint8_t b) { return b != 0; })) {
          out.hardwareAddress.assign(data, data + len);
        }
        break;
      default:
        break;
    }
  }
  return true;
}

Error unreadable() { return Error("netlink: malformed link dump"); }

}  // namespace

Result<std::vector<NetworkInterface>> listInterfaces() {
  NetlinkSocket sock;
  if (sock.fd() < 0) return lastSystemError("socket");

  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return lastSystemError("sendto");
  }

  std::vector<NetworkInterface> list;
  // Large enough for any dump part the kernel sends; a truncated part makes the list unreadable.
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(sock.fd(), &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastSystemError("recvmsg");
    if (n == 0 || (msg.msg_flags & MSG_TRUNC)) return unreadable();
    // The kernel aligns every message of a part; a length that leaves the part ends the walk.
    for (size_t pos = 0; pos + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data() + pos);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > static_cast<size_t>(n) - pos) return unreadable();
      pos += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE) return list;
      if (h->nlmsg_type == NLMSG_ERROR) return unreadable();
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      NetworkInterface ifi;
      if (!parseLink(h, ifi)) return unreadable();
      list.push_back(std::move(ifi));
    }
  }
}

}  // namespace cb::platform
