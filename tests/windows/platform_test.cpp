// The Windows platform layer under Wine (or Windows): standard streams through pipes, waits
// and their wake-up, TCP and UDP on the loop-back interface, the interface list, system error
// texts and the random source. Listeners and pipes are made with the system's calls directly:
// the layer offers neither.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/address.h"
#include "platform/interfaces.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/stdio.h"
#include "platform/tcp.h"
#include "platform/udp.h"
#include "platform/wait.h"

namespace cb::platform {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() { EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, 0)); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  NativeHandle reader() const { return reinterpret_cast<NativeHandle>(read_); }
  NativeHandle writer() const { return reinterpret_cast<NativeHandle>(write_); }
  void closeRead() {
    if (read_ != nullptr) ::CloseHandle(read_);
    read_ = nullptr;
  }
  void closeWrite() {
    if (write_ != nullptr) ::CloseHandle(write_);
    write_ = nullptr;
  }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

std::string readToEnd(NativeHandle h) {
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    Result<size_t> n = readSome(h, buffer);
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

class Platform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prepareProcess(); }
};

TEST_F(Platform, StreamBytesPassUnchanged) {
  // Line feeds stay single, a CR LF stays two bytes, a lone CR, NUL, Ctrl+Z (the text-mode
  // end of file) and bytes that are not UTF-8 pass through.
  const std::string bytes = std::string("a\nb\r\nc\rd\0e\x1a", 12) + "\xff\xfe\xc3\xa9\n";
  Pipe pipe;
  ASSERT_TRUE(writeAll(pipe.writer(), bytes));
  pipe.closeWrite();
  EXPECT_EQ(readToEnd(pipe.reader()), bytes);
}

TEST_F(Platform, LargeWriteArrivesWholeAndInOrder) {
  // Far above a pipe's buffer: writeAll loops until the reader has taken every byte.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  Pipe pipe;
  std::string got;
  std::thread reader([&] { got = readToEnd(pipe.reader()); });
  EXPECT_TRUE(writeAll(pipe.writer(), bytes));
  pipe.closeWrite();
  reader.join();
  EXPECT_TRUE(got == bytes) << got.size() << " bytes read of " << bytes.size();
}

TEST_F(Platform, ClosedPipeIsEndOfInputAndWriteError) {
  Pipe input;
  input.closeWrite();
  std::array<char, 16> buffer;
  Result<size_t> n = readSome(input.reader(), buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);

  Pipe output;
  output.closeRead();
  Status s = writeAll(output.writer(), "line\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("write: ", 0), 0u) << s.error().text();
}

TEST_F(Platform, StandardHandlesAreThePipesTheHostGave) {
  EXPECT_EQ(standardHandle(StandardStream::output),
            reinterpret_cast<NativeHandle>(::GetStdHandle(STD_OUTPUT_HANDLE)));
  EXPECT_EQ(standardHandle(StandardStream::error),
            reinterpret_cast<NativeHandle>(::GetStdHandle(STD_ERROR_HANDLE)));
}

TEST_F(Platform, SystemErrorTextsAreTheSystemsInUtf8) {
  struct Case {
    const char* call;
    int code;
  };
  for (const Case& c : {Case{"bind", WSAEADDRINUSE}, Case{"connect", WSAECONNREFUSED},
                        Case{"write", ERROR_BROKEN_PIPE}, Case{"read", ERROR_ACCESS_DENIED}}) {
    const std::string text = systemError(c.call, c.code).text();
    const std::string prefix = std::string(c.call) + ": ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size()) << text;
    // One line: the message's own line break is cut off.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
    EXPECT_NE(text.back(), '.') << text;
  }
  // A code the system has no message for still names itself.
  EXPECT_EQ(systemError("bind", 0x3fffffff).text(), "bind: error 1073741823");
}

TEST_F(Platform, WaitEndsAtItsDeadlineAndNotBefore) {
  Result<UdpSocket> s = UdpSocket::open(IpFamily::v4, 0);
  ASSERT_TRUE(s) << s.error().text();
  WaitItem items[] = {{s->handle(), Interest::read}, {kInvalidHandle, Interest::read}};
  const auto deadline = Clock::now() + 150ms;
  Result<WaitOutcome> w = waitUntil(items, nullptr, deadline);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, WaitOutcome::timedOut);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_FALSE(items[0].ready);
  EXPECT_FALSE(items[1].ready);

  // Only skipped items: the wait still keeps its deadline.
  WaitItem none[] = {{kInvalidHandle, Interest::write}};
  const auto later = Clock::now() + 50ms;
  w = waitUntil(none, nullptr, later);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, WaitOutcome::timedOut);
  EXPECT_GE(Clock::now(), later);
}

TEST_F(Platform, WakerEndsAWaitFromAnotherThreadAndStaysSignalled) {
  Result<Waker> waker = Waker::create();
  ASSERT_TRUE(waker) << waker.error().text();
  Result<UdpSocket> s = UdpSocket::open(IpFamily::v4, 0);
  ASSERT_TRUE(s) << s.error().text();
  WaitItem items[] = {{s->handle(), Interest::read}};
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    waker->signal();
  });
  Result<WaitOutcome> w = waitUntil(items, &*waker, Clock::time_point::max());
  signaller.join();
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, WaitOutcome::woken);
  // Every later wait ends at once, and `woken` wins over a ready item.
  WaitItem writable[] = {{s->handle(), Interest::write}};
  w = waitUntil(writable, &*waker, Clock::now() + 10s);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, WaitOutcome::woken);
  // A moved waker keeps its state.
  Waker moved = std::move(*waker);
  w = waitUntil({}, &moved, Clock::now() + 10s);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, WaitOutcome::woken);
}

// A listening TCP socket on the loop-back address of `family`, for connect to reach.
class Listener {
 public:
  explicit Listener(int family) {
    s_ = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s_, INVALID_SOCKET);
    sockaddr_storage a{};
    int len;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      const DWORD off = 0;  // takes IPv4-mapped connections too
      ::setsockopt(s_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
      len = sizeof *v6;
    }
    EXPECT_EQ(::bind(s_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(s_, 4), 0);
    EXPECT_EQ(::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  ~Listener() {
    if (peer_ != INVALID_SOCKET) ::closesocket(peer_);
    ::closesocket(s_);
  }
  uint16_t port() const { return port_; }
  SOCKET accept() {
    peer_ = ::accept(s_, nullptr, nullptr);
    return peer_;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

Endpoint loopback(uint16_t port) { return Endpoint{*parseIpAddress("127.0.0.1"), port}; }

TEST_F(Platform, TcpConnectSendReceiveAndShutdown) {
  Listener listener(AF_INET);
  Result<TcpSocket> s = TcpSocket::connect(loopback(listener.port()), Clock::now() + 3s);
  ASSERT_TRUE(s) << s.error().text();
  SOCKET peer = listener.accept();
  ASSERT_NE(peer, INVALID_SOCKET);

  Result<Endpoint> local = s->localAddress();
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(formatHost(local->address), "127.0.0.1");
  EXPECT_NE(local->port, 0);

  // Nothing to read yet: kWouldBlock, not a wait.
  std::array<uint8_t, 64> buffer;
  Result<size_t> n = s->receive(buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, kWouldBlock);

  const std::string hello = "hello\r\n";
  ASSERT_EQ(::send(peer, hello.data(), static_cast<int>(hello.size()), 0), static_cast<int>(hello.size()));
  WaitItem item{s->handle(), Interest::read};
  Result<WaitOutcome> w = waitUntil({&item, 1}, nullptr, Clock::now() + 5s);
  ASSERT_TRUE(w && *w == WaitOutcome::ready);
  EXPECT_TRUE(item.ready);
  n = s->receive(buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(*n)), hello);

  const uint8_t reply[] = {0, 1, 2, 0xff};
  n = s->send(reply);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, sizeof reply);
  ASSERT_TRUE(s->shutdownWrite());
  char got[16];
  int total = 0;
  for (int r; (r = ::recv(peer, got + total, static_cast<int>(sizeof got) - total, 0)) > 0;) total += r;
  EXPECT_EQ(total, 4);  // then the end of the stream
  EXPECT_EQ(std::memcmp(got, reply, 4), 0);

  // The peer leaves: the end of the stream reads as 0.
  ::shutdown(peer, SD_SEND);
  w = waitUntil({&item, 1}, nullptr, Clock::now() + 5s);
  ASSERT_TRUE(w && *w == WaitOutcome::ready);
  n = s->receive(buffer);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);
}

TEST_F(Platform, TcpConnectToMappedAddressGoesOverIpv4) {
  Listener listener(AF_INET);
  Result<IpAddress> mapped = parseIpAddress("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped);
  Result<TcpSocket> s = TcpSocket::connect({*mapped, listener.port()}, Clock::now() + 3s);
  ASSERT_TRUE(s) << s.error().text();
  Result<Endpoint> local = s->localAddress();
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(formatHost(local->address), "127.0.0.1");
}

TEST_F(Platform, TcpConnectRefusedIsAnErrorNotATimeout) {
  uint16_t port;
  {
    Listener gone(AF_INET);
    port = gone.port();
  }
  const auto start = Clock::now();
  Result<TcpSocket> s = TcpSocket::connect(loopback(port), start + 20s);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error() == timeoutError());
  EXPECT_EQ(s.error().text().rfind("connect: ", 0), 0u) << s.error().text();
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST_F(Platform, TcpConnectEndsByItsDeadline) {
  // A listener that accepts nothing, with its backlog filled: Linux (under Wine) drops the
  // next connection's SYN, so the connect waits until its deadline; Windows refuses it.
  Listener listener(AF_INET);
  std::vector<SOCKET> fillers;
  for (int i = 0; i < 8; ++i) {
    SOCKET f = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long on = 1;
    ::ioctlsocket(f, FIONBIO, &on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port());
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(100ms);
  const auto deadline = Clock::now() + 300ms;
  Result<TcpSocket> s = TcpSocket::connect(loopback(listener.port()), deadline);
  for (SOCKET f : fillers) ::closesocket(f);
  if (s) GTEST_SKIP() << "the backlog took one more connection";
  if (s.error() == timeoutError()) {
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_EQ(s.error().text(), "i/o timeout");
  } else {
    EXPECT_EQ(s.error().text().rfind("connect: ", 0), 0u) << s.error().text();
  }
}

TEST_F(Platform, UnacknowledgedCountsWhatThePeerHasNotTakenYet) {
  Listener listener(AF_INET);
  Result<TcpSocket> s = TcpSocket::connect(loopback(listener.port()), Clock::now() + 3s);
  ASSERT_TRUE(s) << s.error().text();
  SOCKET peer = listener.accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  Result<size_t> idle = s->unacknowledged();
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_EQ(*idle, 0u);
  // The peer reads nothing: once its window is full, what is sent stays on this side.
  const std::vector<uint8_t> chunk(65536, 'x');
  size_t total = 0;
  for (;;) {
    Result<size_t> n = s->send(chunk);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == kWouldBlock) break;
    total += *n;
  }
  Result<size_t> queued = s->unacknowledged();
  ASSERT_TRUE(queued) << queued.error().text();
  EXPECT_LE(*queued, total);
  std::vector<char> sink(1 << 20);
  size_t read = 0;
  while (read < total) {
    const int r = ::recv(peer, sink.data(), static_cast<int>(sink.size()), 0);
    ASSERT_GT(r, 0);
    read += static_cast<size_t>(r);
  }
  // Drained by the peer, everything is acknowledged in the end.
  const auto until = Clock::now() + 3s;
  while (*s->unacknowledged() != 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*s->unacknowledged(), 0u);
}

uint32_t loopbackIndex() {
  Result<std::vector<NetworkInterface>> list = listInterfaces();
  if (!list) return 0;
  for (const NetworkInterface& i : *list) {
    if (i.flags & kInterfaceLoopback) return i.index;
  }
  return 0;
}

TEST_F(Platform, InterfaceListHasTheLoopbackInterface) {
  Result<std::vector<NetworkInterface>> list = listInterfaces();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_FALSE(list->empty());
  bool sawLoopback = false;
  for (const NetworkInterface& i : *list) {
    EXPECT_NE(i.index, 0u);
    EXPECT_FALSE(i.name.empty());
    if (i.flags & kInterfaceLoopback) {
      sawLoopback = true;
      EXPECT_TRUE(i.hardwareAddress.empty());
      EXPECT_FALSE(i.flags & kInterfaceBroadcast);
      EXPECT_FALSE(i.flags & kInterfaceMulticast);
    } else {
      EXPECT_TRUE(i.flags & kInterfaceBroadcast);
    }
    if (i.flags & kInterfaceUp) {
      EXPECT_TRUE(i.flags & kInterfaceRunning);
    }
  }
  EXPECT_TRUE(sawLoopback);
}

TEST_F(Platform, UdpSharesItsPortAndTruncatesLongDatagrams) {
  Result<UdpSocket> a = UdpSocket::open(IpFamily::v4, 0);
  ASSERT_TRUE(a) << a.error().text();
  sockaddr_in bound{};
  int len = sizeof bound;
  ASSERT_EQ(::getsockname(static_cast<SOCKET>(a->handle()), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const uint16_t port = ntohs(bound.sin_port);
  // A second socket on the same port, as two responders on 5353 share it.
  Result<UdpSocket> b = UdpSocket::open(IpFamily::v4, port);
  ASSERT_TRUE(b) << b.error().text();

  std::array<uint8_t, 8> small;
  Result<size_t> n = a->receive(small);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, kWouldBlock);

  std::vector<uint8_t> datagram(100);
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(i);
  Result<UdpSocket> sender = UdpSocket::open(IpFamily::v4, 0);
  ASSERT_TRUE(sender) << sender.error().text();
  ASSERT_TRUE(sender->sendTo(datagram, loopback(port)));
  // Unicast to a shared port reaches one of the sockets.
  WaitItem items[] = {{a->handle(), Interest::read}, {b->handle(), Interest::read}};
  Result<WaitOutcome> w = waitUntil(items, nullptr, Clock::now() + 5s);
  ASSERT_TRUE(w && *w == WaitOutcome::ready);
  UdpSocket& ready = items[0].ready ? *a : *b;
  n = ready.receive(small);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, small.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), datagram.begin()));
  // The rest of the datagram is gone.
  n = ready.receive(small);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, kWouldBlock);
}

TEST_F(Platform, UdpMulticastOnTheLoopbackInterface) {
  const uint32_t index = loopbackIndex();
  ASSERT_NE(index, 0u);
  struct Case {
    IpFamily family;
    const char* group;
  };
  for (const Case& c : {Case{IpFamily::v4, "224.0.0.251"}, Case{IpFamily::v6, "ff02::fb"}}) {
    SCOPED_TRACE(c.group);
    Result<UdpSocket> s = UdpSocket::open(c.family, 0);
    ASSERT_TRUE(s) << s.error().text();
    Result<IpAddress> group = parseIpAddress(c.group);
    ASSERT_TRUE(group);
    Status joined = s->joinGroup(*group, index);
    if (!joined && c.family == IpFamily::v6) {
      // A loop-back interface without IPv6 (a namespace that has it off) cannot join.
      GTEST_SKIP() << joined.error().text();
    }
    ASSERT_TRUE(joined) << joined.error().text();
    EXPECT_TRUE(s->setMulticastInterface(index));
  }
  // A join on an interface that does not exist fails with the system's text.
  Result<UdpSocket> s = UdpSocket::open(IpFamily::v6, 0);
  ASSERT_TRUE(s) << s.error().text();
  Status joined = s->joinGroup(*parseIpAddress("ff02::fb"), 99999);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text().rfind("setsockopt: ", 0), 0u) << joined.error().text();
}

TEST_F(Platform, UdpBindConflictNamesTheCall) {
  // Without address reuse on the first socket the port cannot be shared.
  SOCKET plain = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(plain, INVALID_SOCKET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  BOOL exclusive = TRUE;
  ::setsockopt(plain, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  ASSERT_EQ(::getsockname(plain, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Result<UdpSocket> s = UdpSocket::open(IpFamily::v4, ntohs(a.sin_port));
  ::closesocket(plain);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("bind: ", 0), 0u) << s.error().text();
  EXPECT_GT(s.error().text().size(), 6u);
}

TEST_F(Platform, ZonesAreWrittenAsTheInterfaceNumber) {
  Result<IpAddress> a = parseIpAddress("fe80::1");
  ASSERT_TRUE(a);
  a->zone = 12;
  EXPECT_EQ(formatHost(*a), "fe80::1%12");
  EXPECT_EQ(interfaceName(7), "7");
}

TEST_F(Platform, RandomSourceFillsEveryByte) {
  // More than one call's worth of a small buffer, and a large one.
  for (size_t size : {size_t{1}, size_t{33}, size_t{1} << 20}) {
    std::vector<uint8_t> a(size, 0), b(size, 0);
    ASSERT_TRUE(secureRandom(a.data(), a.size()));
    ASSERT_TRUE(secureRandom(b.data(), b.size()));
    if (size >= 33) {
      EXPECT_NE(a, b);
      // No long run of untouched bytes at the end.
      EXPECT_TRUE(std::any_of(a.end() - 16, a.end(), [](uint8_t x) { return x != 0; }));
    }
  }
}

}  // namespace
}  // namespace cb::platform
