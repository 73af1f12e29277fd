// The multicast DNS service browser: two sockets on port 5353, PTR queries for one service
// type, and delivery of every service instance that one received datagram describes fully.
//
//   Result<std::unique_ptr<mdns::Browser>> b = mdns::Browser::open();  // sockets bound, joined
//   mdns::InstanceQueue q;                        // a consumer task takes from q until closed
//   Status s = (*b)->browse(deadline, "_googlecast._tcp", "local.", q);
//   ...
//   b->reset();                                   // waits for the browser's tasks, closes sockets
//
// Tasks of one browse: a message task (assembly and delivery, in arrival order), one reception
// task per socket, and a periodic query task that stops at the first delivery. The message task
// closes the queue exactly once, when the deadline has passed or the browse was cancelled.
// Nothing is logged; send failures are ignored; a datagram that does not decode is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "dns/message.h"
#include "mdns/assembly.h"
#include "mdns/interfaces.h"
#include "mdns/queue.h"
#include "mdns/service_instance.h"

namespace cb::mdns {

using InstanceQueue = HandoffQueue<ServiceInstance>;

class Browser {
 public:
  using Clock = std::chrono::steady_clock;

  // Binds the IPv4 and the IPv6 socket and joins the groups on the multicast interfaces. Fails
  // with the listen error, or "udp4: failed to join any of these interfaces: [...]" (udp6 alike)
  // when no interface could join.
  [[nodiscard]] static Result<std::unique_ptr<Browser>> open();

  // Starts one browse that ends at `deadline` (or at cancel()). Instances go to `results`,
  // which the browse closes exactly once after it has ended, also when this call fails. Fails
  // only when the first query cannot be built or a task cannot be started. Call once.
  [[nodiscard]] Status browse(Clock::time_point deadline, std::string_view serviceType,
                              std::string_view domain, InstanceQueue& results);

  // Waits for every task of the browse, then closes the sockets. The results queue must be
  // drained by its consumer for the browse to end.
  ~Browser();

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

 private:
  Browser(int fd4, int fd6, int wake, std::vector<NetworkInterface> interfaces);

  void cancel();  // ends the browse before its deadline
  Result<std::vector<uint8_t>> makeQuery() const;
  void sendQuery(const std::vector<uint8_t>& query);
  void messageTask();
  bool deliver(const dns::Message& message);  // message task only; false once the queue refuses
  void receptionTask(int fd);
  void periodicTask();
  void raiseStop();
  void endBrowse();  // message task only
  void wakeAll();    // with mutex_ held

  const int fd4_, fd6_, wake_;
  const std::vector<NetworkInterface> interfaces_;
  std::string service_;
  Clock::time_point deadline_;
  InstanceQueue* results_ = nullptr;
  DeliveryFilter delivered_;  // message task only

  std::mutex sendMutex_;  // one interface choice and datagram at a time per socket
  std::mutex mutex_;
  std::condition_variable inboxReady_;  // the message task waits: a datagram, or the end
  std::condition_variable inboxSpace_;  // reception tasks wait: room in the inbox, or the end
  std::condition_variable stateChanged_;  // the query task waits: stop signal, or the end
  std::deque<dns::Message> inbox_;  // decoded datagrams waiting for the message task
  std::vector<dns::Message> spare_;  // handled datagrams, their storage kept for the next decode
  bool cancelled_ = false;
  bool ended_ = false;
  bool stopQueries_ = false;

  std::thread message_, reception4_, reception6_, periodic_;
};

}  // namespace cb::mdns
