#include "connection/address.h"

namespace cb {

Result<platform::Endpoint> castTarget(std::string_view address, int64_t port) {
  static const Error invalid("invalid Cast address");
  if (port < 1 || port > 65535) return invalid;
  // Strict text forms only: no leading zeros in IPv4 fields, no zones, no brackets.
  Result<platform::IpAddress> ip = platform::parseIpAddress(address);
  if (!ip) return invalid;
  return platform::Endpoint{*ip, static_cast<uint16_t>(port)};
}

}  // namespace cb
