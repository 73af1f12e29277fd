// The peer's Certificate handshake message, both layouts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tls/cert_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> certs;
  // The first byte picks the layout; the rest is the message.
  if (cb::tls::parseCertificateMessage(data + 1, size - 1, data[0] & 1, certs)) {
    size_t total = 0;
    for (const auto& c : certs) total += c.size();
    if (total > size) __builtin_trap();
  }
  return 0;
}
