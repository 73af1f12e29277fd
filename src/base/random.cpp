/*
 * Fills the buffer with repeated getrandom calls, since one may deliver fewer bytes than asked;
 * after an error it may be partly filled.
 */
#include "base/random.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace cb {

Status secureRandom(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return ok();
}

}  // namespace cb
