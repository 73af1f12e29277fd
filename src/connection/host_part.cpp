#include "connection/host_part.h"

namespace cb {

// A target given as ::ffff:a.b.c.d makes an IPv4 connection through an IPv6 socket: the
// connection's address is the IPv4 one, and a host can hand it on as such. formatHost says so.
std::string hostPart(const platform::Endpoint& address) { return platform::formatHost(address.address); }

}  // namespace cb
