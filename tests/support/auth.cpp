/*
 * Encodes an AuthMessage by writing the parts that are present as nested messages of one Writer,
 * in field order. A present error part is checked for missing fields before any output is begun.
 */
#include "support/auth.h"

#include "protowire/wire.h"
#include "support/cast.h"

namespace cb::auth {
namespace {

void write(protowire::Writer& w, const AuthResponse& m) {
  w.bytes(1, m.signature);
  w.bytes(2, m.client_auth_certificate);
  for (const auto& c : m.intermediate_certificate) w.bytes(3, c);
  if (m.signature_algorithm) w.varint(4, *m.signature_algorithm);
  // An empty nonce counts as absent, while the two algorithm fields are left out only when their
  // optional is unset.
  if (!m.sender_nonce.empty()) w.bytes(5, m.sender_nonce);
  if (m.hash_algorithm) w.varint(6, *m.hash_algorithm);
}

}  // namespace

Result<std::string> encode(const AuthMessage& m) {
  if (m.error) {
    if (std::string path = cast::missing(*m.error); !path.empty()) {
      return protowire::errRequiredNotSet("error." + path);
    }
  }
  std::string out;
  protowire::Writer w(out);
  if (m.challenge) w.message(1, [&](protowire::Writer& s) { auth::write(s, *m.challenge); });
  if (m.response) w.message(2, [&](protowire::Writer& s) { write(s, *m.response); });
  if (m.error) {
    // Carries a failure of cast::write out of the callback, since the callback returns nothing.
    Status st;
    w.message(3, [&](protowire::Writer& s) { st = cast::write(s, *m.error); });
    if (!st) return st.error();
  }
  return out;
}

}  // namespace cb::auth
