// LineEncoder: writes one JSON value and a line feed per call, as one write request.
//
// The whole line is built in memory first. A value that cannot be written returns the JSON
// writer's error, writes nothing and leaves the encoder usable. A failed write is final: that
// error is returned by this call and every later one, which write nothing.
// One task at a time may use an encoder; several encoders may share a stream.
#pragma once

#include <optional>

#include "base/output.h"
#include "json/json.h"

namespace cb {

class LineEncoder {
 public:
  explicit LineEncoder(OutputStream& out) : out_(out) {}

  Status encode(const json::Value& value);
  // Writes whole lines built elsewhere (each ended by its line feed) as one write request,
  // under the same failure rule as encode.
  Status writeLines(std::string_view lines);

 private:
  OutputStream& out_;
  std::optional<Error> failed_;
};

}  // namespace cb
