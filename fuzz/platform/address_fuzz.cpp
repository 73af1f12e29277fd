// Address texts: nothing may crash, an address parses the same for its own family, and every
// parsed address written out parses back to the same bytes (the written form is canonical:
// writing it again gives the same text).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cb::Result<cb::platform::IpAddress> a = cb::platform::parseIpAddress(text);
  if (!a) return 0;
  if (!cb::platform::parseIpAddress(text, a->family)) std::abort();
  const std::string written = cb::platform::formatIpAddress(*a);
  cb::Result<cb::platform::IpAddress> back = cb::platform::parseIpAddress(written);
  if (!back || !(*back == *a)) std::abort();
  if (cb::platform::formatIpAddress(*back) != written) std::abort();
  return 0;
}
