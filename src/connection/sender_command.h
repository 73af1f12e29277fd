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

struct senderCommand {
  int64_t ID = 0;                       // "id"; copied into the payload as "requestId"
  std::string Namespace;                // "namespace"
  std::string Destination;              // "destination"
  std::optional<json::Object> Payload;  // "payload"; absent when missing or null
};

// Fails with the JSON reader's error (an empty line included).
Result<senderCommand> readSenderCommand(std::string_view line);

}  // namespace cb
