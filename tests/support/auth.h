// Whole authentication envelopes as a receiver sends them: the program itself only encodes
// challenges (challengeEnvelope).
#pragma once

#include <string>

#include "auth/records.h"
#include "base/result.h"

namespace cb::auth {

// Fields in ascending number, absent ones omitted. Fails when a present error lacks error_type.
Result<std::string> encode(const AuthMessage& m);

}  // namespace cb::auth
