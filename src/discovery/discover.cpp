// browse and discover: three seconds of multicast DNS browsing for one service type, one device
// per ID, written as one JSON array line.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <system_error>

#include "events/line_encoder.h"
#include "discovery/discover.h"
#include "json/json.h"
#include "mdns/browser.h"

namespace cb {
namespace {

constexpr auto kBrowseTime = std::chrono::seconds(3);
constexpr std::string_view kDomain = "local.";

}  // namespace

Result<std::vector<device>> browse(std::string_view serviceType, recordFunction fn) {
  Result<std::unique_ptr<mdns::browser>> opened = mdns::browser::open();
  if (!opened) return opened.error();
  std::unique_ptr<mdns::browser> browser = std::move(*opened);
  // Counted from the moment the sockets are ready.
  const auto deadline = mdns::browser::clock::now() + kBrowseTime;

  mdns::instanceQueue queue;
  std::map<std::string, device> table;  // the collector's until it has ended
  std::thread collector;
  try {
    collector = std::thread([&] {
      while (std::optional<serviceInstance> s = queue.take()) {
        if (s->ipv4Addresses.empty()) continue;
        auto [d, accepted] = fn(*s);
        if (accepted) table.insert_or_assign(d.ID, std::move(d));
      }
    });
  } catch (const std::system_error& e) {
    return Error(std::string("browse: cannot start collector: ") + e.what());
  }

  Status started = browser->browse(deadline, serviceType, kDomain, queue);
  if (!started) {
    // The browser has closed the queue, so the collector is already on its way out.
    collector.join();
    return started.error();
  }
  std::this_thread::sleep_until(deadline);
  collector.join();
  browser.reset();

  std::vector<device> devices;
  devices.reserve(table.size());
  for (auto& [id, d] : table) devices.push_back(std::move(d));
  return devices;
}

Status discover(std::string_view serviceType, recordFunction fn) {
  Result<std::vector<device>> devices = browse(serviceType, fn);
  if (!devices) return devices.error();
  json::Array array;
  array.reserve(devices->size());
  for (const device& d : *devices) array.push_back(toJSON(d));
  lineEncoder out(standardOutput());
  return out.encode(json::Value(std::move(array)));
}

}  // namespace cb
