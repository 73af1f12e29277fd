/*
 * Builds errors as shared immutable nodes, so copies are cheap and keep their identity, which `is`
 * relies on when it walks the tree of wrapped errors.
 */
#include "base/error.h"

namespace cb {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), {}})) {}

namespace {
// Inserted texts are not scanned again, so a "%w" inside one stays as it is. A "%w" with no error
// left prints nothing.
std::string format(std::string_view fmt, const std::vector<Error>& inner) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 'w') {
      if (next < inner.size()) out += inner[next++].text();
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}
}  // namespace

Error Error::wrapAll(std::string_view fmt, std::vector<Error> inner) {
  // The text must be built first, because the next line moves `inner` away.
  auto text = format(fmt, inner);
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(inner)}));
}

Error Error::wrap(std::string_view fmt, const Error& inner) { return wrapAll(fmt, {inner}); }

Error Error::wrap(std::string_view fmt, const Error& first, const Error& second) {
  return wrapAll(fmt, {first, second});
}

bool Error::is(const Error& kind) const {
  // Wrapping depth is small and bounded by the code that builds errors, so recursion is safe.
  if (*this == kind) return true;
  for (const Error& e : wrapped()) {
    if (e.is(kind)) return true;
  }
  return false;
}

}  // namespace cb
