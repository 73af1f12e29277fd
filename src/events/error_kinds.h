// The four kinds of device-authentication failure, each with its code in the error event.
// Single instances for the whole run; other errors wrap them to add context, and
// castErrorMessage finds them at any depth (Error::is).
#pragma once

#include "base/error.h"

namespace cb {

const Error& errUntrustedCertificate();   // "untrusted Cast device certificate"
const Error& errInvalidAuthentication();  // "invalid Cast authentication"
const Error& errAuthenticationDeclined(); // "Cast receiver did not authenticate"
const Error& errAudioOnly();              // "Cast certificate is restricted to audio"

}  // namespace cb
