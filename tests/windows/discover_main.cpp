// castbridge's discovery modes alone, for Windows builds made before the relay builds there:
// the same entry steps (process set-up, discover, the error event and text, exit status) as
// the full program, so that the discovery tests under Wine compare the same bytes.
#include <string>
#include <string_view>

#include "base/output.h"
#include "discovery/discover.h"
#include "events/events.h"
#include "events/line_encoder.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  cb::platform::prepareProcess();
  const std::string_view mode = argc == 2 ? argv[1] : "";
  cb::Status outcome = mode == "discover"        ? cb::discover("_googlecast._tcp", cb::googleCastDevice)
                       : mode == "discover-fcast" ? cb::discover("_fcast._tcp", cb::fcastDevice)
                                                  : cb::Status(cb::Error("usage: discover | discover-fcast"));
  if (outcome) cb::platform::exitProcess(0);
  cb::LineEncoder events(cb::standardOutput());
  (void)events.encode(cb::castErrorMessage(outcome.error()));
  (void)cb::standardError().write(outcome.error().text() + "\n");
  cb::platform::exitProcess(1);
}
