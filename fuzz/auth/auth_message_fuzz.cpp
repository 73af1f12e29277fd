// Arbitrary bytes as the payload_binary of an authentication reply: decoding never fails other
// than with an error value, and what decodes encodes and decodes again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/records.h"
#include "support/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cb::auth;
  cb::Result<AuthMessage> m =
      decodeAuthMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  cb::Result<std::string> again = encode(*m);
  if (!again) abort();  // a decoded record has every required field
  cb::Result<AuthMessage> back = decodeAuthMessage(*again);
  if (!back) abort();
  if (m->response.has_value() != back->response.has_value() ||
      m->error.has_value() != back->error.has_value() ||
      m->challenge.has_value() != back->challenge.has_value()) {
    abort();
  }
  if (m->response) {
    const AuthResponse& a = *m->response;
    const AuthResponse& b = *back->response;
    if (a.signature != b.signature || a.client_auth_certificate != b.client_auth_certificate ||
        a.intermediate_certificate != b.intermediate_certificate ||
        a.sender_nonce != b.sender_nonce || a.hash_algorithm != b.hash_algorithm ||
        a.signature_algorithm != b.signature_algorithm) {
      abort();
    }
  }
  return 0;
}
