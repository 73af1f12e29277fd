// The system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace cb::platform {

// Fills `out` from the system's cryptographically secure random source (getrandom on Linux,
// BCryptGenRandom on Windows). Fails ("getrandom: ...") only when the source is unavailable.
Status secureRandom(uint8_t* out, size_t n);

}  // namespace cb::platform
