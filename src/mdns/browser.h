// The multicast DNS service browser: two sockets on port 5353, PTR queries for one service
// type, and delivery of every service instance that one received datagram describes fully.
//
//   Result<mdns::Browser> b = mdns::Browser::open();   // sockets bound, groups joined
//   Status s = b->browse(deadline, "_googlecast._tcp", "local.",
//                        [&](mdns::ServiceInstance&& found) { ... });
//
// A browse is one loop on the calling thread: it sends two queries, then waits on both
// sockets until the earlier of the deadline and the next query (one more after a wait of 2 to
// 6 s, while nothing has been delivered); each datagram read is decoded, assembled and passed
// through the delivered set, and what it lets through goes to the callback at once. Nothing is
// logged; send failures are ignored; a datagram that does not decode is dropped; a socket whose
// read fails is read no more.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mdns/interfaces.h"
#include "mdns/service_instance.h"
#include "platform/handle.h"
#include "platform/udp.h"

namespace cb::mdns {

class Browser {
 public:
  using Clock = platform::Clock;
  using Found = std::function<void(ServiceInstance&&)>;

  // Binds the IPv4 and then the IPv6 socket and joins the groups on the multicast interfaces.
  // Fails with "listen udp4 224.0.0.0:5353: CALL: ..." (udp6 "[ff02::]:5353" alike), or
  // "udp4: failed to join any of these interfaces: [...]" (udp6 alike) when no interface joined.
  [[nodiscard]] static Result<Browser> open();

  // Browses until `deadline`, handing each delivered instance to `found` in arrival order.
  // Returns at the deadline. Fails when the first query cannot be built, the random source
  // fails, or waiting on the sockets fails ("poll: ...").
  [[nodiscard]] Status browse(Clock::time_point deadline, std::string_view serviceType,
                              std::string_view domain, const Found& found);

 private:
  Browser(platform::UdpSocket v4, platform::UdpSocket v6, std::vector<NetworkInterface> interfaces);
  void sendQuery(const std::vector<uint8_t>& query);

  platform::UdpSocket v4_, v6_;
  std::vector<NetworkInterface> interfaces_;
};

}  // namespace cb::mdns
