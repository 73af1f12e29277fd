// Arbitrary bytes read as a record of unknown fields: every field is skipped, groups included.
// The reader must stop at the end or at its first error without reading past the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protowire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cb::protowire::Reader r(std::string_view(reinterpret_cast<const char*>(data), size));
  size_t fields = 0;
  for (cb::protowire::Key k; r.next(k);) {
    if (++fields > size) std::abort();  // every key takes at least one byte
    if (k.wire == cb::protowire::kBytes && (k.field & 1)) {
      // Odd numbers as nested records, to walk sub-readers too.
      r.message([](cb::protowire::Reader& sub) {
        for (cb::protowire::Key kk; sub.next(kk);) sub.skip(kk.wire);
      });
      continue;
    }
    r.skip(k.wire);
  }
  return 0;
}
