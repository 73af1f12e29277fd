// TLS helpers for tests and benchmarks: the time-out test by identity, and dialing a target
// written as text.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "tls/client.h"

namespace cb::testing {

// True when `e` is or wraps tls::timeoutError(): another error that merely reads "i/o timeout"
// is no time-out.
bool isTimeout(const Error& e);

// tls::dial for "a.b.c.d:port" or "[v6addr]:port" (IP literals, no zone); a target of another
// form fails as dial fails for an unusable address, "dial tcp TARGET: invalid address".
Result<std::unique_ptr<tls::TlsConnection>> dialTarget(std::string_view target,
                                                       tls::Clock::duration budget);

}  // namespace cb::testing
