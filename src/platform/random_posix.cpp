/*
 * Fills the buffer by repeated getrandom calls until no byte is left to fill.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/handle.h"
#include "platform/random.h"

namespace cb::platform {

Status secureRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return lastSystemError("getrandom");
    }
    // A call may return fewer bytes than asked, so the next one continues after them.
    out += got;
    n -= static_cast<size_t>(got);
  }
  return ok();
}

}  // namespace cb::platform
