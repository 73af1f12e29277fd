/*
 * Turns errno values into error texts; lastSystemError must run before another call can overwrite
 * errno.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/handle.h"

namespace cb::platform {

Error systemError(std::string_view call, int code) {
  return Error(std::string(call) + ": " + std::strerror(code));
}

Error lastSystemError(std::string_view call) { return systemError(call, errno); }

}  // namespace cb::platform
