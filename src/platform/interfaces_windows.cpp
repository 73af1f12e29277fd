#include <winsock2.h>
#include <iphlpapi.h>  // after winsock2.h, whose types it uses

#include <algorithm>
#include <string>

#include "platform/handle.h"
#include "platform/interfaces.h"
#include "platform/winsock_windows.h"

namespace cb::platform {
namespace {

std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

// Windows has no interface flags; these are the nearest meanings: up and running when the
// operational status is up, loopback and point-to-point from the interface type, broadcast
// for the rest, multicast unless the adapter says it takes none. The loop-back interface is
// not counted as multicast, as Linux's lo is not: browsing there finds only this host.
unsigned flagsOf(const IP_ADAPTER_ADDRESSES& a) {
  unsigned flags = 0;
  if (a.OperStatus == IfOperStatusUp) flags |= kInterfaceUp | kInterfaceRunning;
  bool multicast = (a.Flags & IP_ADAPTER_NO_MULTICAST) == 0;
  switch (a.IfType) {
    case IF_TYPE_SOFTWARE_LOOPBACK:
      flags |= kInterfaceLoopback;
      multicast = false;
      break;
    case IF_TYPE_PPP:
    case IF_TYPE_TUNNEL: flags |= kInterfacePointToPoint; break;
    default: flags |= kInterfaceBroadcast; break;
  }
  if (multicast) flags |= kInterfaceMulticast;
  return flags;
}

// The adapter list into `buffer`; the first entry, or null when there is none. The list can
// grow between the call that sizes it and the one that fills it: try again a few times, as the
// documentation advises (15 KB is its suggested first size).
Result<const IP_ADAPTER_ADDRESSES*> readAdapters(ULONG family, ULONG flags,
                                                 std::vector<unsigned char>& buffer) {
  buffer.resize(16 * 1024);
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    rc = ::GetAdaptersAddresses(family, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buffer.resize(std::max<size_t>(size, buffer.size() * 2));
  }
  if (rc == ERROR_NO_DATA) return static_cast<const IP_ADAPTER_ADDRESSES*>(nullptr);
  if (rc != NO_ERROR) return systemError("GetAdaptersAddresses", static_cast<int>(rc));
  return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
}

}  // namespace

namespace detail {

in_addr ipv4InterfaceAddress(uint32_t index) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buffer;
  Result<const IP_ADAPTER_ADDRESSES*> first = readAdapters(AF_INET, kFlags, buffer);
  if (first) {
    for (const IP_ADAPTER_ADDRESSES* a = *first; a != nullptr; a = a->Next) {
      if (a->IfIndex != index) continue;
      for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        if (u->Address.lpSockaddr != nullptr && u->Address.lpSockaddr->sa_family == AF_INET) {
          return reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr;
        }
      }
    }
  }
  in_addr byIndex{};
  byIndex.s_addr = htonl(index);
  return byIndex;
}

}  // namespace detail

Result<std::vector<NetworkInterface>> listInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_ALL_INTERFACES;
  std::vector<unsigned char> buffer;
  Result<const IP_ADAPTER_ADDRESSES*> first = readAdapters(AF_UNSPEC, kFlags, buffer);
  if (!first) return first.error();
  std::vector<NetworkInterface> list;
  for (const IP_ADAPTER_ADDRESSES* a = *first; a != nullptr; a = a->Next) {
    NetworkInterface ifi;
    // IPv4 and IPv6 share one index per interface; an adapter without IPv4 has only the IPv6 one.
    ifi.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    if (ifi.index == 0) continue;
    ifi.mtu = a->Mtu > 0x7fffffff ? 0x7fffffff : static_cast<int>(a->Mtu);
    ifi.name = utf8(a->FriendlyName);
    const ULONG n = std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    if (std::any_of(a->PhysicalAddress, a->PhysicalAddress + n, [](BYTE b) { return b != 0; })) {
      ifi.hardwareAddress.assign(a->PhysicalAddress, a->PhysicalAddress + n);
    }
    ifi.flags = flagsOf(*a);
    list.push_back(std::move(ifi));
  }
  return list;
}

}  // namespace cb::platform
