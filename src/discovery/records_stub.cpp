// Placeholder until the record functions land.
#include "discovery/records.h"

namespace cb {

json::Value toJSON(const device& d) {
  return json::Value::record({{"id", d.ID}, {"name", d.Name}, {"address", d.Address}, {"port", d.Port}});
}
// Both record functions reject every instance, so a caller that checks the flag lists no device.
std::pair<device, bool> googleCastDevice(const serviceInstance&) { return {device{}, false}; }
std::pair<device, bool> fcastDevice(const serviceInstance&) { return {device{}, false}; }
// Escapes are kept as written: \032 stays four characters.
std::string unescapeDNSLabel(std::string_view s) { return std::string(s); }

}  // namespace cb
