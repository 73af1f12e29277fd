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
// Members are named as the JSON members they become.
struct Device {
  std::string id;
  std::string name;
  std::string address;  // dotted-decimal IPv4
  int64_t port = 0;
};

json::Value toJSON(const Device& d);

// A record function: the device and whether the instance was accepted. Callers guarantee that
// ipv4Addresses is not empty.
using RecordFunction = std::pair<Device, bool> (*)(const mdns::ServiceInstance&);

std::pair<Device, bool> googleCastDevice(const mdns::ServiceInstance& s);
std::pair<Device, bool> fcastDevice(const mdns::ServiceInstance& s);

// Undoes the label escapes of DNS presentation form (\DDD and \X).
std::string unescapeDNSLabel(std::string_view s);

}  // namespace cb
