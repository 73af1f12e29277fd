// The program entry: tells the mode from the arguments, runs it, and turns its outcome into
// output and the exit status.
//
//   castbridge discover | discover-fcast | ADDRESS PORT
//
// parsePort and finish are shared with test-only front ends (castbridge-testroots), which read
// their port and report their outcome exactly as the program does.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discovery/records.h"

namespace cb {

// The text of the usage error, which wraps nothing.
inline constexpr std::string_view kUsageText = "expected discover, discover-fcast or address and port";

// The port argument: an optional "+" or "-" and one or more decimal digits, nothing else
// (leading zeros allowed), within the signed 64-bit range; 1 to 65535 is connect's test.
// Errors, without a code:
//   parsePort: parsing "0x1": invalid syntax
//   parsePort: parsing "99999999999999999999": value out of range
// The argument is quoted by quoteText (base/quote.h): printable characters, UTF-8 ones
// included, stand for themselves; what cannot be printed is escaped.
Result<int64_t> parsePort(std::string_view text);

// The operations the command lines select.
struct Modes {
  std::function<Status(std::string_view serviceType, RecordFunction fn)> discover;
  std::function<Status(std::string_view address, int64_t port)> connect;
};

// The program's own modes: cb::discover and cb::connect.
Modes programModes();

// Runs the mode that `args` (the arguments after the program path) select, or returns the
// usage error or the port error. The comparison of the one-argument words is byte for byte.
Status dispatch(const std::vector<std::string_view>& args, const Modes& modes);

// Ends the process with the outcome: status 0 on success, writing nothing. On an error, the
// error event on standard output (a write failure is ignored), the error's text and a line
// feed on standard error (ignored too), then status 1. Exits at once: a relay's reader thread may
// still run and must not race static destructors.
[[noreturn]] void finish(const Status& outcome);

// dispatch(argv[1..], programModes()), then finish.
[[noreturn]] void runEntry(int argc, char** argv);

}  // namespace cb
