// The relay mode: connect to one Cast receiver, authenticate it, and relay JSON both ways
// between standard input and output and the Cast channel until standard input ends.
//
// On success the host has seen {"address":…,"event":"connected"} and then one "message" event
// per received message whose payload is JSON; every stdin line became one Cast message. The
// connection is closed on every way out after the dial. A reader-side failure (receiver gone,
// 30 s of silence, bad frame, stdout write failure) before closing began ends the process at
// once with status 1 and no output; connect never returns in that case. Once connect has begun
// to close, no event is begun any more, and one being written is let finish (up to 5 s).
// At the end of input success means the receiver's TCP acknowledged every command and then the
// closure alert (or closed its side first), all within the write deadline of the close;
// otherwise that error ("i/o timeout" when the time ran out) is the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "x509/x509.h"

namespace cb {

// Returns success when standard input has ended. Trusts the packaged Cast roots.
Status connect(std::string_view address, int64_t port);

// Builds the trust pool for one connection; called once, after the TLS handshake.
using RootsProvider = std::function<x509::CertPool()>;

// connect with the roots chosen by the caller: the one seam for test roots.
Status connectWithRoots(std::string_view address, int64_t port, const RootsProvider& roots);

}  // namespace cb
