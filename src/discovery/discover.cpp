// browse and discover: three seconds of multicast DNS browsing for one service type, one device
// per ID, written as one JSON array line.
#include "discovery/discover.h"

#include <chrono>
#include <map>
#include <string>

#include "events/line_encoder.h"
#include "json/json.h"
#include "mdns/browser.h"

namespace cb {
namespace {

constexpr auto kBrowseTime = std::chrono::seconds(3);
constexpr std::string_view kDomain = "local.";

}  // namespace

Result<std::vector<Device>> browse(std::string_view serviceType, RecordFunction fn) {
  Result<mdns::Browser> browser = mdns::Browser::open();
  if (!browser) return browser.error();
  // Counted from the moment the sockets are ready.
  const auto deadline = mdns::Browser::Clock::now() + kBrowseTime;

  std::map<std::string, Device> table;
  Status browsed = browser->browse(deadline, serviceType, kDomain, [&](mdns::ServiceInstance&& s) {
    if (s.ipv4Addresses.empty()) return;
    auto [d, accepted] = fn(s);
    if (accepted) table.insert_or_assign(d.id, std::move(d));
  });
  if (!browsed) return browsed.error();

  std::vector<Device> devices;
  devices.reserve(table.size());
  for (auto& [id, d] : table) devices.push_back(std::move(d));
  return devices;
}

Status discover(std::string_view serviceType, RecordFunction fn) {
  Result<std::vector<Device>> devices = browse(serviceType, fn);
  if (!devices) return devices.error();
  json::Array array;
  array.reserve(devices->size());
  for (const Device& d : *devices) array.push_back(toJSON(d));
  LineEncoder out(standardOutput());
  return out.encode(json::Value(std::move(array)));
}

}  // namespace cb
