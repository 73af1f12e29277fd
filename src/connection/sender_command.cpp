#include "connection/sender_command.h"

namespace cb {

Result<senderCommand> readSenderCommand(std::string_view line) {
  senderCommand c;
  Status s = json::decodeRecord(line, {{"id", &c.ID},
                                       {"namespace", &c.Namespace},
                                       {"destination", &c.Destination},
                                       {"payload", &c.Payload}});
  if (!s) return s.error();
  return c;
}

}  // namespace cb
