/*
 * Fills the buffer chunk by chunk from the system's preferred generator and stops at the first
 * failure.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "platform/handle.h"
#include "platform/random.h"

namespace cb::platform {

Status secureRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    // The call takes a 32-bit ULONG, which a larger size_t would not fit: 600 MiB goes as 256, 256
    // and 88.
    const ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      char text[48];
      std::snprintf(text, sizeof text, "BCryptGenRandom: status 0x%08lx",
                    static_cast<unsigned long>(status));
      return Error(text);
    }
    out += chunk;
    n -= chunk;
  }
  return ok();
}

}  // namespace cb::platform
