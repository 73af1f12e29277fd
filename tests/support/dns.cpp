/*
 * Wraps decodeInto and writeLabel, which fill storage given by the caller, so that tests get a
 * fresh Message or a grown string.
 */
#include "support/dns.h"

#include "dns/presentation.h"

namespace cb::dns {

Result<Message> decode(std::span<const uint8_t> datagram) {
  Message m;
  if (Status s = decodeInto(datagram, m); !s) return s.error();
  return m;
}

void appendLabel(std::string& out, std::string_view labelBytes) {
  const size_t start = out.size();
  // Makes room for four characters a byte, the length of a \DDD escape, then cuts to the end
  // writeLabel returns: "abc" after 2 characters grows the text to 14, then leaves 5.
  out.resize(start + 4 * labelBytes.size());
  out.resize(static_cast<size_t>(writeLabel(out.data() + start, labelBytes) - out.data()));
}

}  // namespace cb::dns
