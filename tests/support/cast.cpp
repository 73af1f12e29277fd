/*
 * Turns cast records into whole strings and back by wrapping a fresh output or a view around the
 * shared encoding and decoding calls.
 */
#include "support/cast.h"

namespace cb::cast {

Result<std::string> encode(const CastMessage& m) {
  std::string out;
  if (Status s = appendEncoded(out, m); !s) return s.error();
  return out;
}

Status write(protowire::Writer& w, const AuthError& m) {
  // Tested before the first write, so that a failure adds nothing to `w` and error_type is set
  // when it is dereferenced below.
  if (std::string path = missing(m); !path.empty()) return protowire::errRequiredNotSet(path);
  w.enumValue(1, static_cast<int32_t>(*m.error_type));
  return ok();
}

Result<std::string> encode(const AuthError& m) {
  std::string out;
  protowire::Writer w(out);
  if (Status s = write(w, m); !s) return s.error();
  return out;
}

Result<AuthError> decodeAuthError(std::string_view bytes) {
  return protowire::decode<AuthError>(bytes);
}

}  // namespace cb::cast
