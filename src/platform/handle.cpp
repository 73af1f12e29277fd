/*
 * Keeps one timeout error, built on first use, for all callers.
 */
#include "platform/handle.h"

namespace cb::platform {

const Error& timeoutError() {
  static const Error e("i/o timeout");
  return e;
}

}  // namespace cb::platform
