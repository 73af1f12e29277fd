#include "mdns/browser.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "base/random.h"
#include "mdns/backoff.h"

namespace cb::mdns {
namespace {

constexpr uint16_t kPort = 5353;
constexpr size_t kDatagramBuffer = 65536;
// Decoded datagrams waiting for the message task. A flood then backs up into the kernel's socket
// buffer, which drops the excess, instead of growing our memory.
constexpr size_t kInboxCapacity = 8;
// Handled messages kept for the reception tasks to decode into again: a decode into a used
// message keeps its records' storage, so a stream of large answers allocates nothing.
constexpr size_t kSpareMessages = 2;
constexpr int kReadsPerPoll = 64;

Error systemError(std::string_view call) {
  return Error(std::string(call) + ": " + std::strerror(errno));
}

Error listenError(std::string_view network, std::string_view address, std::string_view call) {
  return Error("listen " + std::string(network) + " " + std::string(address) + ": " +
               std::string(call) + ": " + std::strerror(errno));
}

// A UDP socket on port 5353 of the unspecified address, sharing the port with the host's own
// responder.
Result<int> openSocket(int family) {
  const bool v6 = family == AF_INET6;
  const char* network = v6 ? "udp6" : "udp4";
  const char* address = v6 ? "[ff02::]:5353" : "224.0.0.0:5353";
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return listenError(network, address, "socket");
  auto fail = [&](const char* call) {
    Error e = listenError(network, address, call);
    ::close(fd);
    return e;
  };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) {
    return fail("setsockopt");
  }
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
    return fail("setsockopt");
  }
  int rc;
  if (v6) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kPort);
    any.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  if (rc < 0) return fail("bind");
  return fd;
}

in_addr group4() {
  in_addr a{};
  ::inet_pton(AF_INET, "224.0.0.251", &a);
  return a;
}

in6_addr group6() {
  in6_addr a{};
  ::inet_pton(AF_INET6, "ff02::fb", &a);
  return a;
}

// Joins the group on every interface; true when at least one join succeeded.
bool joinGroups(int fd, int family, const std::vector<NetworkInterface>& interfaces) {
  size_t failures = 0;
  for (const NetworkInterface& ifi : interfaces) {
    int rc;
    if (family == AF_INET6) {
      ipv6_mreq m{};
      m.ipv6mr_multiaddr = group6();
      m.ipv6mr_interface = static_cast<unsigned>(ifi.index);
      rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    } else {
      ip_mreqn m{};
      m.imr_multiaddr = group4();
      m.imr_ifindex = ifi.index;
      rc = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    if (rc < 0) ++failures;
  }
  return failures < interfaces.size();
}

// Starts a task; thread creation failing is reported as an error value, not an exception.
template <typename F>
Status startTask(std::thread& t, F&& f) {
  try {
    t = std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return Error(std::string("browse: cannot start task: ") + e.what());
  }
  return ok();
}

}  // namespace

Result<std::unique_ptr<Browser>> Browser::open() {
  std::vector<NetworkInterface> interfaces = multicastInterfaces();

  Result<int> fd4 = openSocket(AF_INET);
  if (!fd4) return fd4.error();
  if (!joinGroups(*fd4, AF_INET, interfaces)) {
    ::close(*fd4);
    return Error("udp4: failed to join any of these interfaces: " + formatInterfaces(interfaces));
  }
  Result<int> fd6 = openSocket(AF_INET6);
  if (!fd6) {
    ::close(*fd4);
    return fd6.error();
  }
  if (!joinGroups(*fd6, AF_INET6, interfaces)) {
    ::close(*fd4);
    ::close(*fd6);
    return Error("udp6: failed to join any of these interfaces: " + formatInterfaces(interfaces));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = systemError("eventfd");
    ::close(*fd4);
    ::close(*fd6);
    return e;
  }
  return std::unique_ptr<Browser>(new Browser(*fd4, *fd6, wake, std::move(interfaces)));
}

Browser::Browser(int fd4, int fd6, int wake, std::vector<NetworkInterface> interfaces)
    : fd4_(fd4), fd6_(fd6), wake_(wake), interfaces_(std::move(interfaces)) {}

Browser::~Browser() {
  cancel();
  for (std::thread* t : {&message_, &periodic_, &reception4_, &reception6_}) {
    if (t->joinable()) t->join();
  }
  // Only now that no task polls them can the descriptors be closed.
  ::close(fd4_);
  ::close(fd6_);
  ::close(wake_);
}

void Browser::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  wakeAll();
}

void Browser::wakeAll() {
  inboxReady_.notify_all();
  inboxSpace_.notify_all();
  stateChanged_.notify_all();
}

Status Browser::browse(Clock::time_point deadline, std::string_view serviceType,
                       std::string_view domain, InstanceQueue& results) {
  service_ = serviceName(serviceType, domain);
  deadline_ = deadline;
  results_ = &results;

  if (Status s = startTask(message_, [this] { messageTask(); }); !s) {
    results.close();
    return s;
  }
  Result<std::vector<uint8_t>> first = makeQuery();
  if (!first) {
    cancel();  // the message task closes the queue
    return first.error();
  }
  sendQuery(*first);
  if (Status s = startTask(periodic_, [this] { periodicTask(); }); !s) {
    cancel();
    return s;
  }
  // Datagrams that arrived since open() wait in the sockets' buffers until these start.
  for (auto [t, fd] : {std::pair{&reception4_, fd4_}, std::pair{&reception6_, fd6_}}) {
    if (Status s = startTask(*t, [this, fd = fd] { receptionTask(fd); }); !s) {
      cancel();
      return s;
    }
  }
  return ok();
}

Result<std::vector<uint8_t>> Browser::makeQuery() const {
  uint8_t id[2];
  if (Status s = secureRandom(id, sizeof id); !s) return s.error();
  return dns::encodeQuery(static_cast<uint16_t>(id[0] << 8 | id[1]), service_, dns::PTR,
                          dns::kClassIN);
}

void Browser::sendQuery(const std::vector<uint8_t>& query) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  sockaddr_in to4{};
  to4.sin_family = AF_INET;
  to4.sin_port = htons(kPort);
  to4.sin_addr = group4();
  for (const NetworkInterface& ifi : interfaces_) {
    ip_mreqn m{};
    m.imr_ifindex = ifi.index;
    if (::setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) < 0) continue;
    (void)::sendto(fd4_, query.data(), query.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to4), sizeof to4);
  }
  for (const NetworkInterface& ifi : interfaces_) {
    const int index = ifi.index;
    if (::setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) < 0) continue;
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(kPort);
    to6.sin6_addr = group6();
    to6.sin6_scope_id = static_cast<uint32_t>(index);
    (void)::sendto(fd6_, query.data(), query.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to6), sizeof to6);
  }
}

void Browser::messageTask() {
  dns::Message message;
  bool handled = false;  // `message` holds a datagram already delivered
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (handled && spare_.size() < kSpareMessages) spare_.push_back(std::move(message));
      inboxReady_.wait_until(lock, deadline_, [&] { return cancelled_ || !inbox_.empty(); });
      // A datagram still waiting at the end is dropped.
      if (cancelled_ || Clock::now() >= deadline_) break;
      message = std::move(inbox_.front());
      inbox_.pop_front();
      inboxSpace_.notify_one();
    }
    if (!deliver(message)) break;
    handled = true;
  }
  endBrowse();
}

bool Browser::deliver(const dns::Message& message) {
  AssembledMessage assembled(message, service_);
  return delivered_.deliver(assembled, [this](ServiceInstance&& instance) {
    // Only this task closes the queue, so a refused hand-over would mean the browse is over.
    if (!results_->put(std::move(instance))) return false;
    raiseStop();
    return true;
  });
}

void Browser::endBrowse() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    inbox_.clear();
    spare_.clear();
    wakeAll();
  }
  results_->close();
  // Wakes the reception tasks out of poll(); the sockets are closed once they have exited.
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Browser::raiseStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopQueries_) return;
  stopQueries_ = true;
  stateChanged_.notify_all();
}

void Browser::receptionTask(int fd) {
  std::vector<uint8_t> buffer(kDatagramBuffer);
  dns::Message message;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Drain what is queued before polling again, but look at the wake-up now and then.
    for (int i = 0; i < kReadsPerPoll; ++i) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return;
      }
      if (!dns::decodeInto({buffer.data(), static_cast<size_t>(n)}, message)) continue;
      // Traffic about other services would make no entry; it need not wake the message task.
      if (!concernsService(message, service_)) continue;
      std::unique_lock<std::mutex> lock(mutex_);
      inboxSpace_.wait(lock, [&] { return ended_ || inbox_.size() < kInboxCapacity; });
      if (ended_) return;
      inbox_.push_back(std::move(message));
      if (spare_.empty()) {
        message = dns::Message();
      } else {
        message = std::move(spare_.back());
        spare_.pop_back();
      }
      inboxReady_.notify_one();
    }
  }
}

void Browser::periodicTask() {
  const Clock::time_point start = Clock::now();
  QueryBackoff backoff;
  // The waits need no secure randomness; only the seed comes from the secure source.
  uint32_t seed = static_cast<uint32_t>(start.time_since_epoch().count());
  (void)secureRandom(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
  std::minstd_rand rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (;;) {
    if (Result<std::vector<uint8_t>> query = makeQuery()) sendQuery(*query);
    // The schedule gives up, and ends the browse, long after any browse of the program is over;
    // nothing waits for a failure of this task.
    if (Clock::now() - start > QueryBackoff::kGiveUp) {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
      wakeAll();
      return;
    }
    // A wait that would outlast the browse ends with it: the message task marks the end only a
    // moment after the deadline, and no query may leave in between.
    const Clock::time_point until = std::min(Clock::now() + backoff.next(uniform(rng)), deadline_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (stateChanged_.wait_until(lock, until,
                                 [&] { return ended_ || cancelled_ || stopQueries_; }) ||
        Clock::now() >= deadline_) {
      return;
    }
  }
}

}  // namespace cb::mdns
