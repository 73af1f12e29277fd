// IP addresses and their text forms. Pure computation: no system call, the same on every
// platform (except interfaceName, which asks the system for a zone's name).
//
//   Result<IpAddress> a = parseIpAddress("fe80::1");   // strict: no zone, no brackets
//   std::string t = formatIpAddress(*a);               // "fe80::1"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cb::platform {

enum class IpFamily : uint8_t { v4, v6 };

struct IpAddress {
  IpFamily family = IpFamily::v4;
  std::array<uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first four
  uint32_t zone = 0;                // IPv6 interface index of a scoped address; 0 for none

  static IpAddress v4(const std::array<uint8_t, 4>& b);
  static IpAddress v6(const std::array<uint8_t, 16>& b, uint32_t zone = 0);
  size_t size() const { return family == IpFamily::v4 ? 4 : 16; }
  // ::ffff:a.b.c.d, an IPv4 connection made through an IPv6 socket.
  bool isV4Mapped() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct Endpoint {
  IpAddress address;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Dotted decimal (exactly four fields of 0 to 255 without leading zeros) when the text has no
// colon, else an RFC 4291 text form (groups of one to four hex digits, one "::" standing for
// at least one zero group, an IPv4 tail in place of the last two groups). No zone, no
// brackets, no surrounding space; an embedded NUL fails. Fails with "invalid IP address".
[[nodiscard]] Result<IpAddress> parseIpAddress(std::string_view text);
// The same for one family only: IPv4 text for v4, IPv6 text for v6.
[[nodiscard]] Result<IpAddress> parseIpAddress(std::string_view text, IpFamily family);

// Dotted decimal for IPv4. For IPv6 the RFC 5952 form: lower-case hex without leading zeros,
// the first longest run of two or more zero groups as "::"; an IPv4-mapped address as
// "::ffff:a.b.c.d" and one in the old IPv4-compatible form (::a.b.c.d, a.b not 0.0) with its
// dotted tail as well. The zone is not written (see formatHost).
std::string formatIpAddress(const IpAddress& address);

// The host part of a connection's address: formatIpAddress, except that an IPv4-mapped address
// is written as its IPv4 address and a scoped one gets "%" and the interface's name (its index
// when the interface has no name any more).
std::string formatHost(const IpAddress& address);

// The name of the interface with this index, or its decimal index when there is none.
std::string interfaceName(uint32_t index);

}  // namespace cb::platform
