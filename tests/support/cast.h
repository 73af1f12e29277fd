// Cast records as a receiver or a test builds them: whole CastMessage bodies (the transport
// appends them to a frame instead) and AuthError, which the program only reads inside an
// AuthMessage.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "cast/message.h"
#include "protowire/wire.h"

namespace cb::cast {

// appendEncoded into a fresh text.
Result<std::string> encode(const CastMessage& m);

// Fails when error_type is absent.
Result<std::string> encode(const AuthError& m);
// Writes the fields of `m` with `w`, e.g. inside Writer::message; nothing when one is missing.
Status write(protowire::Writer& w, const AuthError& m);
Result<AuthError> decodeAuthError(std::string_view bytes);

}  // namespace cb::cast
