// One command line of the relay's standard input, read by the program's JSON reading rules:
// {"id": integer, "namespace": text, "destination": text, "payload": object}, member names
// matched exactly, else without regard to letter case; other members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace cb {

// Members are named as the JSON members they hold ("namespace" takes a trailing underscore, as
// in CastMessage), so that the mapping stays obvious.
struct SenderCommand {
  int64_t id = 0;                       // copied into the payload as "requestId"
  std::string namespace_;
  std::string destination;
  std::optional<json::Object> payload;  // absent when missing or null
};

// Fails with the JSON reader's error (an empty line included).
Result<SenderCommand> readSenderCommand(std::string_view line);

}  // namespace cb
