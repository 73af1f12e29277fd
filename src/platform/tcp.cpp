/*
 * Runs both connect steps back to back; when the second fails, the local socket's destructor
 * closes the handle.
 */
#include "platform/tcp.h"

namespace cb::platform {

Result<TcpSocket> TcpSocket::connect(const Endpoint& remote, Clock::time_point deadline) {
  Result<TcpSocket> s = startConnect(remote);
  if (!s) return s;
  if (Status done = s->finishConnect(deadline); !done) return done.error();
  return s;
}

}  // namespace cb::platform
