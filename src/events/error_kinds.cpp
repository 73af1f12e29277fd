/*
 * Each function builds its Error on the first call, as a local static that C++ initialises once
 * even under concurrent calls, and returns that instance afterwards.
 */
#include "events/error_kinds.h"

namespace cb {

const Error& errUntrustedCertificate() {
  static const Error e("untrusted Cast device certificate");
  return e;
}
const Error& errInvalidAuthentication() {
  static const Error e("invalid Cast authentication");
  return e;
}
const Error& errAuthenticationDeclined() {
  static const Error e("Cast receiver did not authenticate");
  return e;
}
const Error& errAudioOnly() {
  static const Error e("Cast certificate is restricted to audio");
  return e;
}

}  // namespace cb
