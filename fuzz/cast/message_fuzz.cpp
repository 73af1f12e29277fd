// Arbitrary bytes as a CastMessage body; whatever decodes must survive encode and decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cast/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  cb::Result<cb::cast::CastMessage> m = cb::cast::decodeCastMessage(in);
  if (!m.ok()) return 0;
  std::string bytes;
  // A decoded message has every required field, so it encodes.
  if (!cb::cast::appendEncoded(bytes, *m).ok()) std::abort();
  cb::Result<cb::cast::CastMessage> back = cb::cast::decodeCastMessage(bytes);
  if (!back.ok() || !(*back == *m)) std::abort();
  return 0;
}
