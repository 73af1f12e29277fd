#include "connection/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace cb {

Result<tls::SocketAddress> castTarget(std::string_view address, int64_t port) {
  static const Error invalid("invalid Cast address");
  // inet_pton takes a NUL-terminated text; an embedded NUL must not cut the address short.
  if (port < 1 || port > 65535 || address.empty() || address.find('\0') != std::string_view::npos) {
    return invalid;
  }
  const std::string text(address);
  const auto netPort = htons(static_cast<uint16_t>(port));
  tls::SocketAddress out;
  // glibc's inet_pton refuses leading zeros in IPv4 fields, more or fewer than four fields,
  // groups of more than four hex digits, zones and brackets, as the relay needs.
  if (text.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, text.c_str(), &a->sin_addr) != 1) return invalid;
    a->sin_family = AF_INET;
    a->sin_port = netPort;
    out.length = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) != 1) return invalid;
    a->sin6_family = AF_INET6;
    a->sin6_port = netPort;
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

}  // namespace cb
