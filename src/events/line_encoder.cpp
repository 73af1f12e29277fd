/*
 * Both methods test failed_ first, but only writeLines sets it, so an error from building the line
 * in encode does not block later calls.
 */
#include "events/line_encoder.h"

#include <string>

namespace cb {

Status LineEncoder::encode(const json::Value& value) {
  if (failed_) return *failed_;
  std::string line;
  Status built = json::appendEncoded(line, value);
  if (!built) return built;
  line += '\n';
  return writeLines(line);
}

Status LineEncoder::writeLines(std::string_view lines) {
  if (failed_) return *failed_;
  Status written = out_.write(lines);
  if (!written) failed_ = written.error();
  return written;
}

}  // namespace cb
