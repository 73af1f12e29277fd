// One DNS-SD service instance as the browser delivers it. Texts that come from DNS data are in
// presentation form (see dns/). It lives with the browser that makes it; the record functions of
// discovery/ read it from above.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace cb::mdns {

struct ServiceInstance {
  std::string instance;                           // instance label, presentation form
  std::string hostName;                           // SRV target, presentation form, ends in "."
  int port = 0;                                   // SRV port; 0 when no SRV record was seen
  std::vector<std::string> txt;                   // TXT character-strings, presentation form
  uint32_t ttl = 0;                               // TTL of the last PTR, SRV or TXT record
  std::vector<std::array<uint8_t, 4>> ipv4Addresses;   // A records of hostName, message order
  std::vector<std::array<uint8_t, 16>> ipv6Addresses;  // AAAA records of hostName
};

}  // namespace cb::mdns
