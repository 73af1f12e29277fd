// Receiver records and the record functions that turn service instances into them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"
#include "mdns/service_instance.h"

namespace cb {

// One listed receiver; written as JSON with the members id, name, address, port in that order.
struct device {
  std::string ID;
  std::string Name;
  std::string Address;  // dotted-decimal IPv4
  int64_t Port = 0;
};

json::Value toJSON(const device& d);

// A record function: the device and whether the instance was accepted. Callers guarantee that
// ipv4Addresses is not empty.
using recordFunction = std::pair<device, bool> (*)(const serviceInstance&);

std::pair<device, bool> googleCastDevice(const serviceInstance& s);
std::pair<device, bool> fcastDevice(const serviceInstance& s);

// Undoes the label escapes of DNS presentation form (\DDD and \X).
std::string unescapeDNSLabel(std::string_view s);

}  // namespace cb
