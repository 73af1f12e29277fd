// Arbitrary text to the PEM decoder.
#include <string_view>

#include "x509/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto blocks = cb::x509::decodePem(std::string_view(reinterpret_cast<const char*>(data), size));
  size_t total = 0;
  for (const auto& b : blocks) total += b.bytes.size();
  if (total > size) __builtin_trap();  // decoding never grows the data
  return 0;
}
