// TCP and UDP sockets on loopback, and waits with a deadline and a wake-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "platform/udp.h"
#include "platform/wait.h"

namespace cb::platform {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1 with a port of the kernel's choice.
struct Listener {
  explicit Listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  Endpoint endpoint() const { return {IpAddress::v4({127, 0, 0, 1}), port}; }
  int fd = -1;
  uint16_t port = 0;
};

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(TcpSocket, ConnectsSendsReceivesAndShutsTheWriteSide) {
  Listener l;
  Result<TcpSocket> s = TcpSocket::connect(l.endpoint(), Clock::now() + 3s);
  ASSERT_TRUE(s.ok()) << s.error().text();
  const int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  Result<Endpoint> local = s->localAddress();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->address, IpAddress::v4({127, 0, 0, 1}));
  EXPECT_NE(local->port, 0);

  uint8_t buf[64];
  Result<size_t> none = s->receive(buf);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, kWouldBlock);

  Result<size_t> sent = s->send(bytes("hello"));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 5u);
  char got[8] = {};
  EXPECT_EQ(::read(peer, got, sizeof got), 5);
  EXPECT_STREQ(got, "hello");

  EXPECT_EQ(::write(peer, "back", 4), 4);
  WaitItem item{s->handle(), Interest::read};
  Result<WaitOutcome> w = waitUntil({&item, 1}, nullptr, Clock::now() + 3s);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, WaitOutcome::ready);
  EXPECT_TRUE(item.ready);
  Result<size_t> n = s->receive(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "back");

  // After the shutdown the peer reads the end of the stream; it can still send to us.
  EXPECT_TRUE(s->shutdownWrite().ok());
  EXPECT_EQ(::read(peer, got, sizeof got), 0);
  ::close(peer);
  ASSERT_TRUE(waitUntil({&item, 1}, nullptr, Clock::now() + 3s).ok());
  Result<size_t> end = s->receive(buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST(TcpSocket, UnacknowledgedCountsWhatThePeerHasNotTakenYet) {
  Listener l;
  Result<TcpSocket> s = TcpSocket::connect(l.endpoint(), Clock::now() + 3s);
  ASSERT_TRUE(s.ok());
  const int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  Result<size_t> idle = s->unacknowledged();
  ASSERT_TRUE(idle.ok()) << idle.error().text();
  EXPECT_EQ(*idle, 0u);
  // The peer reads nothing: once its window is full, what we send stays with us.
  const std::vector<uint8_t> chunk(65536, 'x');
  size_t total = 0;
  for (;;) {
    Result<size_t> n = s->send(chunk);
    ASSERT_TRUE(n.ok());
    if (*n == kWouldBlock) break;
    total += *n;
  }
  Result<size_t> queued = s->unacknowledged();
  ASSERT_TRUE(queued.ok());
  EXPECT_GT(*queued, 0u);
  EXPECT_LE(*queued, total);
  // Drained by the peer, everything is acknowledged in the end.
  std::vector<char> sink(1 << 20);
  size_t read = 0;
  while (read < total) {
    const ssize_t r = ::read(peer, sink.data(), sink.size());
    ASSERT_GT(r, 0);
    read += static_cast<size_t>(r);
  }
  const auto until = Clock::now() + 3s;
  while (*s->unacknowledged() != 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*s->unacknowledged(), 0u);
  ::close(peer);
}

TEST(TcpSocket, ConnectsInTwoSteps) {
  Listener l;
  Result<TcpSocket> s = TcpSocket::startConnect(l.endpoint());
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(s->finishConnect(Clock::now() + 3s).ok());
  const int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const uint8_t byte = 7;
  Result<size_t> sent = s->send({&byte, 1});
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 1u);
  uint8_t got = 0;
  EXPECT_EQ(::recv(peer, &got, 1, 0), 1);
  EXPECT_EQ(got, 7);
  ::close(peer);
}

TEST(TcpSocket, ConnectFailures) {
  uint16_t closedPort;
  {
    Listener l;
    closedPort = l.port;
  }
  Result<TcpSocket> refused =
      TcpSocket::connect({IpAddress::v4({127, 0, 0, 1}), closedPort}, Clock::now() + 3s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "connect: Connection refused");
  // In two steps the refusal comes from one of them, with the same text.
  Result<TcpSocket> started = TcpSocket::startConnect({IpAddress::v4({127, 0, 0, 1}), closedPort});
  Status finished = started.ok() ? started->finishConnect(Clock::now() + 3s) : started.error();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().text(), "connect: Connection refused");

  // A listener whose queue is full drops further handshakes: the deadline ends the connect.
  Listener full(0);
  std::vector<TcpSocket> queued;
  bool timedOut = false;
  for (int i = 0; i < 8 && !timedOut; ++i) {
    Result<TcpSocket> s = TcpSocket::connect(full.endpoint(), Clock::now() + 200ms);
    if (s.ok()) {
      queued.push_back(std::move(*s));
      continue;
    }
    EXPECT_TRUE(s.error() == timeoutError()) << s.error().text();
    timedOut = true;
  }
  EXPECT_TRUE(timedOut);
}

TEST(UdpSocket, SharesItsPortAndReceivesWithoutWaiting) {
  // A port of the kernel's choice, then two sockets sharing it.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  ::close(probe);

  Result<UdpSocket> first = UdpSocket::open(IpFamily::v4, port);
  ASSERT_TRUE(first.ok()) << first.error().text();
  Result<UdpSocket> second = UdpSocket::open(IpFamily::v4, port);
  ASSERT_TRUE(second.ok()) << second.error().text();
  Result<UdpSocket> v6 = UdpSocket::open(IpFamily::v6, port);  // IPv6 only: no clash with v4
  ASSERT_TRUE(v6.ok()) << v6.error().text();

  uint8_t buf[16];
  Result<size_t> empty = first->receive(buf);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, kWouldBlock);

  EXPECT_TRUE(first->sendTo(bytes("ping-datagram"), {IpAddress::v4({127, 0, 0, 1}), port}).ok());
  WaitItem items[] = {{first->handle(), Interest::read}, {second->handle(), Interest::read}};
  Result<WaitOutcome> w = waitUntil(items, nullptr, Clock::now() + 3s);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(*w, WaitOutcome::ready);
  UdpSocket& got = items[0].ready ? *first : *second;
  uint8_t small[4];
  Result<size_t> n = got.receive(small);  // longer than the buffer: cut to it
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 4), "ping");
  EXPECT_EQ(*got.receive(buf), kWouldBlock);  // the rest of that datagram is gone

  const IpAddress group = IpAddress::v4({224, 0, 0, 251});
  Status noInterface = first->joinGroup(group, 999999);
  ASSERT_FALSE(noInterface.ok());
  EXPECT_EQ(noInterface.error().text(), "setsockopt: No such device");
  EXPECT_FALSE(first->setMulticastInterface(999999).ok());

  // The port taken without reuse: binding fails.
  const int plain = ::socket(AF_INET6, SOCK_DGRAM, 0);
  const int on = 1;
  ::setsockopt(plain, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  socklen_t len6 = sizeof a6;
  ::getsockname(plain, reinterpret_cast<sockaddr*>(&a6), &len6);
  Result<UdpSocket> taken = UdpSocket::open(IpFamily::v6, ntohs(a6.sin6_port));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().text(), "bind: Address already in use");
  ::close(plain);
}

TEST(Wait, DeadlineWakerAndSkippedItems) {
  // No item: the wait lasts until the deadline.
  const auto start = Clock::now();
  Result<WaitOutcome> slept = waitUntil({}, nullptr, start + 50ms);
  ASSERT_TRUE(slept.ok());
  EXPECT_EQ(*slept, WaitOutcome::timedOut);
  EXPECT_GE(Clock::now(), start + 50ms);
  // A deadline already past ends the wait at once.
  EXPECT_EQ(*waitUntil({}, nullptr, start), WaitOutcome::timedOut);

  Result<Waker> waker = Waker::create();
  ASSERT_TRUE(waker.ok());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  WaitItem items[] = {{kInvalidHandle, Interest::read}, {pair[0], Interest::read}};
  // Another thread's signal ends a wait without a deadline, and every later one.
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    waker->signal();
  });
  Result<WaitOutcome> woken = waitUntil(items, &*waker, Clock::time_point::max());
  signaller.join();
  ASSERT_TRUE(woken.ok());
  EXPECT_EQ(*woken, WaitOutcome::woken);
  // Woken wins over ready; without the waker the same item is ready, the invalid one never.
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_EQ(*waitUntil(items, &*waker, Clock::now() + 1s), WaitOutcome::woken);
  EXPECT_EQ(*waitUntil(items, nullptr, Clock::now() + 1s), WaitOutcome::ready);
  EXPECT_FALSE(items[0].ready);
  EXPECT_TRUE(items[1].ready);
  // A hang-up counts as ready: the next read reports it.
  WaitItem writeSide{pair[1], Interest::write};
  EXPECT_EQ(*waitUntil({&writeSide, 1}, nullptr, Clock::now() + 1s), WaitOutcome::ready);
  ::close(pair[0]);
  WaitItem hungUp{pair[1], Interest::read};
  EXPECT_EQ(*waitUntil({&hungUp, 1}, nullptr, Clock::now() + 1s), WaitOutcome::ready);
  ::close(pair[1]);
}

}  // namespace
}  // namespace cb::platform
