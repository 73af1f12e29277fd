/*
 * Decodes one JSON line through a table pairing member names with fields of a local command, which
 * is returned only when decoding succeeded.
 */
#include "connection/sender_command.h"

namespace cb {

Result<SenderCommand> readSenderCommand(std::string_view line) {
  SenderCommand c;
  Status s = json::decodeRecord(line, {{"id", &c.id},
                                       {"namespace", &c.namespace_},
                                       {"destination", &c.destination},
                                       {"payload", &c.payload}});
  if (!s) return s.error();
  return c;
}

}  // namespace cb
