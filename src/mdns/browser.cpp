/*
 * Opens one multicast socket per IP family and runs a whole browse as a single loop over both. The
 * service name is built once per browse and used for the queries as well as for matching the
 * answers. Every datagram goes through the same steps: decode, a quick relevance test, assembly,
 * then the delivery filter, which calls the callback. The first delivery clears `querying`, which
 * ends the repeated queries and lets the loop wait right up to the deadline.
 */
#include "mdns/browser.h"

#include <algorithm>
#include <random>

#include "dns/message.h"
#include "mdns/assembly.h"
#include "mdns/backoff.h"
#include "platform/random.h"
#include "platform/wait.h"

namespace cb::mdns {
namespace {

constexpr uint16_t kPort = 5353;
// The UDP length field has 16 bits, so an ordinary datagram of the largest size still fits.
constexpr size_t kDatagramBuffer = 65536;
// Datagrams read from one socket before the other one gets its turn.
constexpr int kReadsPerTurn = 64;

// The multicast DNS group of the family. The objects are static, so the returned reference stays
// valid after the call.
const platform::IpAddress& group(platform::IpFamily family) {
  static const platform::IpAddress v4 = platform::IpAddress::v4({224, 0, 0, 251});
  static const platform::IpAddress v6 =
      platform::IpAddress::v6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb});
  return family == platform::IpFamily::v4 ? v4 : v6;
}

// A UDP socket on port 5353 of the unspecified address, sharing the port with the host's own
// responder, joined to the group on the interfaces.
Result<platform::UdpSocket> openSocket(platform::IpFamily family,
                                       const std::vector<NetworkInterface>& interfaces) {
  const bool v6 = family == platform::IpFamily::v6;
  Result<platform::UdpSocket> s = platform::UdpSocket::open(family, kPort);
  if (!s) {
    return Error::wrap(v6 ? "listen udp6 [ff02::]:5353: %w" : "listen udp4 224.0.0.0:5353: %w",
                       s.error());
  }
  size_t failures = 0;
  for (const NetworkInterface& ifi : interfaces) {
    if (!s->joinGroup(group(family), ifi.index)) ++failures;
  }
  // One successful join is enough. An empty list also fails here, since 0 failures equal 0
  // interfaces, so no socket is returned that has joined nothing.
  if (failures == interfaces.size()) {
    return Error(std::string(v6 ? "udp6" : "udp4") +
                 ": failed to join any of these interfaces: " + formatInterfaces(interfaces));
  }
  return s;
}

Result<std::vector<uint8_t>> makeQuery(const std::string& service) {
  uint8_t id[2];
  if (Status s = platform::secureRandom(id, sizeof id); !s) return s.error();
  // Each query draws its own id; the bytes 0x12 and 0x34 make 0x1234.
  return dns::encodeQuery(static_cast<uint16_t>(id[0] << 8 | id[1]), service, dns::PTR,
                          dns::kClassIN);
}

// Random bytes are written straight over the object, so T must be a type for which every byte
// pattern is a valid value, such as an unsigned integer or an array of them.
template <typename T>
Result<T> secureValue() {
  T v{};
  if (Status s = platform::secureRandom(reinterpret_cast<uint8_t*>(&v), sizeof v); !s) return s.error();
  return v;
}

}  // namespace

Result<Browser> Browser::open() {
  // The list is read once and kept in the Browser: queries go out on these interfaces even if the
  // system's list changes later.
  std::vector<NetworkInterface> interfaces = multicastInterfaces();
  Result<platform::UdpSocket> v4 = openSocket(platform::IpFamily::v4, interfaces);
  if (!v4) return v4.error();
  Result<platform::UdpSocket> v6 = openSocket(platform::IpFamily::v6, interfaces);
  if (!v6) return v6.error();
  return Browser(std::move(*v4), std::move(*v6), std::move(interfaces));
}

Browser::Browser(platform::UdpSocket v4, platform::UdpSocket v6,
                 std::vector<NetworkInterface> interfaces)
    : v4_(std::move(v4)), v6_(std::move(v6)), interfaces_(std::move(interfaces)) {}

void Browser::sendQuery(const std::vector<uint8_t>& query) {
  for (platform::UdpSocket* s : {&v4_, &v6_}) {
    const platform::IpFamily family = s == &v4_ ? platform::IpFamily::v4 : platform::IpFamily::v6;
    for (const NetworkInterface& ifi : interfaces_) {
      // Selects the interface for the send below. If that fails the interface is passed over, and
      // the others still get the query.
      if (!s->setMulticastInterface(ifi.index)) continue;
      platform::Endpoint to{group(family), kPort};
      // The IPv6 group has link-local scope, so the address alone does not say which link is
      // meant; the zone does.
      if (family == platform::IpFamily::v6) to.address.zone = ifi.index;
      (void)s->sendTo(query, to);
    }
  }
}

Status Browser::browse(Clock::time_point deadline, std::string_view serviceType,
                       std::string_view domain, const Found& found) {
  const std::string service = serviceName(serviceType, domain);
  Result<std::vector<uint8_t>> first = makeQuery(service);
  if (!first) return first.error();
  Result<std::array<uint64_t, 2>> hashKey = secureValue<std::array<uint64_t, 2>>();
  if (!hashKey) return hashKey.error();
  // The filter belongs to this call, so another browse delivers the same instances again and
  // hashes them under a new key.
  DeliveryFilter delivered(KeyHasher((*hashKey)[0], (*hashKey)[1]));

  // The first query, then the one that opens the repeated ones.
  sendQuery(*first);
  // Only the first query is essential. If this one or a later one cannot be built, it is left out
  // and the browse goes on.
  if (Result<std::vector<uint8_t>> query = makeQuery(service)) sendQuery(*query);
  // The waits need no secure randomness; only the seed comes from the secure source.
  Result<uint32_t> seed = secureValue<uint32_t>();
  // Without a secure seed the clock serves instead, as the numbers only spread the waits.
  std::minstd_rand rng(seed ? *seed : static_cast<uint32_t>(Clock::now().time_since_epoch().count()));
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  QueryBackoff backoff;
  bool querying = true;  // until the first delivery
  Clock::time_point nextQuery = Clock::now() + backoff.next(uniform(rng));

  std::vector<uint8_t> buffer(kDatagramBuffer);
  dns::Message message;  // decoded into again and again: its records' storage is kept
  platform::WaitItem items[] = {{v4_.handle(), platform::Interest::read},
                                {v6_.handle(), platform::Interest::read}};
  platform::UdpSocket* sockets[] = {&v4_, &v6_};
  for (;;) {
    Clock::time_point now = Clock::now();
    // A deadline that has already passed ends the browse here, after the two opening queries have
    // gone out.
    if (now >= deadline) return ok();
    if (querying && now >= nextQuery) {
      if (Result<std::vector<uint8_t>> query = makeQuery(service)) sendQuery(*query);
      // Counts from the present, not from the time that was due, so a late turn is not followed by
      // a burst of queries.
      nextQuery = Clock::now() + backoff.next(uniform(rng));
    }
    Result<platform::WaitOutcome> waited =
        platform::waitUntil(items, nullptr, querying ? std::min(deadline, nextQuery) : deadline);
    if (!waited) return waited.error();
    // When the wait ends without a readable socket, the top of the loop checks the deadline and
    // sends a query that is due.
    if (*waited != platform::WaitOutcome::ready) continue;
    for (size_t i = 0; i < std::size(items); ++i) {
      if (!items[i].ready) continue;
      for (int n = 0; n < kReadsPerTurn; ++n) {
        Result<size_t> got = sockets[i]->receive(buffer);
        if (!got) {
          // The item is disabled but kept in place, because i must still pair items[i] with
          // sockets[i].
          items[i].handle = platform::kInvalidHandle;  // no longer waited on
          break;
        }
        // Must be tested before *got is used as a length: this value means that nothing is waiting
        // to be read.
        if (*got == platform::kWouldBlock) break;
        if (!dns::decodeInto({buffer.data(), *got}, message)) continue;
        // A datagram still unread at the end is dropped.
        if (Clock::now() >= deadline) return ok();
        // Traffic about other services makes no entry; skip assembling it.
        if (!concernsService(message, service)) continue;
        // Holds views into `message`, which the next decodeInto overwrites, so it must not live
        // beyond this turn of the loop.
        AssembledMessage assembled(message, service, delivered.hasher());
        (void)delivered.deliver(assembled, [&](ServiceInstance&& instance) {
          // Runs inside the read loop on the calling thread: while the callback works, no datagram
          // is read and the deadline is not checked.
          found(std::move(instance));
          querying = false;
          return true;
        });
      }
    }
  }
}

}  // namespace cb::mdns
