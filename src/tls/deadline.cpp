#include "tls/deadline.h"

#include <string>

#include "platform/handle.h"

namespace cb::tls {

// One error for every passed deadline, the platform's, so that identity checks hold across layers.
const Error& timeoutError() { return platform::timeoutError(); }

namespace detail {

Error asOperation(const Error& systemError, std::string_view operation) {
  const std::string& text = systemError.text();
  const size_t colon = text.find(": ");
  if (colon == std::string::npos) return systemError;
  return Error(std::string(operation) + text.substr(colon));
}

const Error& closedError() {
  static const Error e("use of closed network connection");
  return e;
}

}  // namespace detail
}  // namespace cb::tls
