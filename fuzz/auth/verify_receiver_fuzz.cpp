// Arbitrary bytes as an AuthResponse, verified against the packaged roots: every outcome is an
// error value (or, for a genuine device over the fixed TLS bytes, success); nothing crashes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/records.h"
#include "auth/roots.h"
#include "auth/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cb::auth;
  static const cb::x509::CertPool roots = castRoots();
  // The input is the response itself: put it into field 2 of an envelope.
  std::string envelope = "\x12";
  for (size_t n = size;; n >>= 7) {
    envelope += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  envelope.append(reinterpret_cast<const char*>(data), size);
  cb::Result<AuthMessage> m = decodeAuthMessage(envelope);
  if (!m || !m->response) return 0;
  const std::string nonce(16, '\x5a');
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1735689600));
  (void)verifyReceiver(*m->response, nonce, "STRING", roots, when);
  return 0;
}
