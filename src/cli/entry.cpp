#include "cli/entry.h"

#include <string>

#include <openssl/crypto.h>

#include "base/decimal.h"
#include "base/output.h"
#include "base/quote.h"
#include "connection/connect.h"
#include "discovery/discover.h"
#include "events/events.h"
#include "events/line_encoder.h"
#include "platform/arguments.h"
#include "platform/process.h"

namespace cb {

namespace {

Error portError(std::string_view text, const char* why) {
  return Error("parsePort: parsing " + quoteText(text) + ": " + why);
}

}  // namespace

Result<int64_t> parsePort(std::string_view text) {
  const ParsedDecimal port = parseDecimal(text);
  if (port.fault == DecimalFault::syntax) return portError(text, "invalid syntax");
  if (port.fault == DecimalFault::range) return portError(text, "value out of range");
  return port.value;
}

void prepareOpenSSL() {
  // Only the base and the decision: the TLS client's own set-up loads the rest when a relay
  // starts, so that the command-line errors cost no more than they did. A failure here shows
  // again, and is reported, where the relay makes its TLS context.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

Modes programModes() {
  return Modes{
      [](std::string_view serviceType, RecordFunction fn) { return discover(serviceType, fn); },
      [](std::string_view address, int64_t port) { return connect(address, port); },
  };
}

Status dispatch(const std::vector<std::string_view>& args, const Modes& modes) {
  if (args.size() == 1) {
    if (args[0] == "discover") return modes.discover("_googlecast._tcp", googleCastDevice);
    if (args[0] == "discover-fcast") return modes.discover("_fcast._tcp", fcastDevice);
  } else if (args.size() == 2) {
    auto port = parsePort(args[1]);
    if (!port) return port.error();
    return modes.connect(args[0], *port);
  }
  return Error(std::string(kUsageText));
}

void finish(const Status& outcome) {
  if (outcome) platform::exitProcess(0);
  const Error& e = outcome.error();
  LineEncoder events(standardOutput());
  (void)events.encode(castErrorMessage(e));
  (void)standardError().write(e.text() + "\n");
  platform::exitProcess(1);
}

void runEntry(int argc, char** argv) {
  const std::vector<std::string> given = platform::programArguments(argc, argv);
  const std::vector<std::string_view> args(given.begin(), given.end());
  finish(dispatch(args, programModes()));
}

}  // namespace cb
