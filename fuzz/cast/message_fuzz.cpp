// Arbitrary bytes as a CastMessage body; whatever decodes must survive encode and decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cast/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  cb::Result<cb::cast::CastMessage> m = cb::cast::decodeCastMessage(in);
  if (!m.ok()) return 0;
  cb::Result<std::string> bytes = cb::cast::encode(*m);
  if (!bytes.ok()) std::abort();  // a decoded message has every required field
  cb::Result<cb::cast::CastMessage> back = cb::cast::decodeCastMessage(*bytes);
  if (!back.ok() || !(*back == *m)) std::abort();
  return 0;
}
