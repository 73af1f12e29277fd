#include "support/dns.h"

namespace cb::dns {

Result<Message> decode(std::span<const uint8_t> datagram) {
  Message m;
  if (Status s = decodeInto(datagram, m); !s) return s.error();
  return m;
}

}  // namespace cb::dns
