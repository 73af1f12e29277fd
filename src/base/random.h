// The cryptographically secure random source (the kernel's getrandom).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace cb {

Status secureRandom(uint8_t* out, size_t n);

}  // namespace cb
