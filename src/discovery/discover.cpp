// browse and discover: three seconds of multicast DNS browsing for one service type, one device
// per ID, written as one JSON array line.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <system_error>

#include "discovery/discover.h"
#include "events/line_encoder.h"
#include "json/json.h"
#include "mdns/browser.h"

namespace cb {
namespace {

constexpr auto kBrowseTime = std::chrono::seconds(3);
constexpr std::string_view kDomain = "local.";

}  // namespace

Result<std::vector<Device>> browse(std::string_view serviceType, RecordFunction fn) {
  Result<std::unique_ptr<mdns::Browser>> opened = mdns::Browser::open();
  if (!opened) return opened.error();
  std::unique_ptr<mdns::Browser> browser = std::move(*opened);
  // Counted from the moment the sockets are ready.
  const auto deadline = mdns::Browser::Clock::now() + kBrowseTime;

  mdns::InstanceQueue queue;
  std::map<std::string, Device> table;  // the collector's until it has ended
  std::thread collector;
  try {
    collector = std::thread([&] {
      while (std::optional<mdns::ServiceInstance> s = queue.take()) {
        if (s->ipv4Addresses.empty()) continue;
        auto [d, accepted] = fn(*s);
        if (accepted) table.insert_or_assign(d.id, std::move(d));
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
