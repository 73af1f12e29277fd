#include "connection/address.h"

#include <arpa/inet.h>
#include <string>

namespace cb {

bool isIPAddress(std::string_view address) {
  // inet_pton takes a NUL-terminated text; an embedded NUL must not cut the address short.
  if (address.empty() || address.find('\0') != std::string_view::npos) return false;
  std::string text(address);
  unsigned char buf[16];
  // glibc's inet_pton refuses leading zeros in IPv4 fields, more or fewer than four fields,
  // groups of more than four hex digits, zones and brackets, as the relay needs.
  if (text.find(':') == std::string::npos) return inet_pton(AF_INET, text.c_str(), buf) == 1;
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool isCastTarget(std::string_view address, int64_t port) {
  return port >= 1 && port <= 65535 && isIPAddress(address);
}

}  // namespace cb
