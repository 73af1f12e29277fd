// castbridge discover / discover-fcast end to end, inside network namespaces made by the test:
// the program in one, a crafted responder or avahi-daemon in the other, joined by a veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "netns.h"

namespace cb::test {
namespace {

const std::string kSource = CB_SOURCE_DIR;
const std::string kResponder = kSource + "/tests/mdns/tools/responder.py";

class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveRoot()) GTEST_SKIP() << "discovery tests need root to create network namespaces";
  }
};

ProcessResult castbridge(const NetnsPair& net, const std::string& mode) {
  return runProcess(NetnsPair::in(net.program(), {CB_CASTBRIDGE, mode}));
}

// The crafted responder, ready once it has written its ready file.
std::unique_ptr<BackgroundProcess> startResponder(const NetnsPair& net, const std::string& scenario,
                                                  int flood = 0) {
  const std::string& d = net.directory();
  auto p = std::make_unique<BackgroundProcess>(
      NetnsPair::in(net.responder(),
                    {"python3", kResponder, "--interface", "cbv1", "--scenario", scenario, "--log",
                     d + "/queries.txt", "--ready", d + "/ready.txt", "--flood",
                     std::to_string(flood)}),
      d + "/responder.log");
  EXPECT_TRUE(waitFor([&] { return !readFile(d + "/ready.txt").empty(); },
                      std::chrono::milliseconds(10000)))
      << readFile(d + "/responder.log");
  return p;
}

struct Query {
  std::string family;
  int sourcePort = 0;
  std::string hex;
};

std::vector<Query> queriesSeen(const NetnsPair& net) {
  std::vector<Query> out;
  std::istringstream in(readFile(net.directory() + "/queries.txt"));
  Query q;
  while (in >> q.family >> q.sourcePort >> q.hex) out.push_back(q);
  return out;
}

// The PTR query for one service: 16 random bits of ID, then fixed bytes.
void expectQueries(const std::vector<Query>& seen, const std::string& nameHex, bool delivered) {
  const std::string tail = "0000" "0001" "0000" "0000" "0000" + nameHex + "000c0001";
  int perFamily[2] = {0, 0};
  for (const Query& q : seen) {
    EXPECT_EQ(q.sourcePort, 5353);
    ASSERT_GE(q.hex.size(), 4u);
    EXPECT_EQ(q.hex.substr(4), tail);
    ++perFamily[q.family == "v6" ? 1 : 0];
  }
  for (int n : perFamily) {
    // Two at the start; a third only when nothing was delivered and the first wait (2 to 6 s)
    // ended within the three seconds.
    if (delivered) {
      EXPECT_EQ(n, 2);
    } else {
      EXPECT_TRUE(n == 2 || n == 3) << n;
    }
  }
}

const std::string kGoogleCastName = "0b5f676f6f676c6563617374045f746370056c6f63616c00";
const std::string kFcastName = "065f6663617374045f746370056c6f63616c00";

struct Case {
  const char* scenario;
  const char* mode;
  const char* out;
};

const Case kCases[] = {
    {"silent", "discover", "[]\n"},
    {"complete", "discover", R"([{"id":"abc","name":"TV","address":"10.77.0.2","port":8009}])" "\n"},
    // Later answers of the same instance (IPv6, new TXT strings) change nothing.
    {"repeat", "discover", R"([{"id":"abc","name":"First","address":"10.77.0.2","port":8009}])" "\n"},
    // In the next four only the control instance, sent last, is listed.
    {"split", "discover", R"([{"id":"ctl","name":"Control","address":"10.77.0.9","port":8009}])" "\n"},
    {"aaaa-only", "discover", R"([{"id":"ctl","name":"Control","address":"10.77.0.9","port":8009}])" "\n"},
    {"aaaa-first", "discover",
     R"([{"id":"abc","name":"TV","address":"10.77.0.2","port":8009},)"
     R"({"id":"ctl","name":"Control","address":"10.77.0.9","port":8009}])" "\n"},
    {"malformed", "discover", R"([{"id":"ctl","name":"Control","address":"10.77.0.9","port":8009}])" "\n"},
    {"letter-case", "discover", R"([{"id":"ctl","name":"Control","address":"10.77.0.9","port":8009}])" "\n"},
    {"goodbye", "discover", R"([{"id":"abc","name":"TV","address":"10.77.0.2","port":8009}])" "\n"},
    {"reannounce", "discover", R"([{"id":"abc","name":"New","address":"10.77.0.5","port":8009}])" "\n"},
    {"same-id", "discover", R"([{"id":"same","name":"Second","address":"10.77.0.12","port":8009}])" "\n"},
    {"fcast", "discover-fcast",
     R"([{"id":"Living Room","name":"Living Room","address":"10.77.0.2","port":46899}])" "\n"},
    {"fcast-dot", "discover-fcast",
     R"([{"id":"Desk\\","name":"Desk\\","address":"10.77.0.3","port":46899},)"
     R"({"id":"Room.","name":"Room.","address":"10.77.0.2","port":46899}])" "\n"},
};

// The array's elements in byte order: the order of the listing carries no meaning. Splits at
// "},{", which none of the expected texts holds inside a string.
std::vector<std::string> elements(const std::string& line) {
  std::vector<std::string> out;
  if (line.size() < 3 || line.front() != '[' || line.substr(line.size() - 2) != "]\n") return {line};
  const std::string inner = line.substr(1, line.size() - 3);
  for (size_t pos = 0; !inner.empty();) {
    size_t cut = inner.find("},{", pos);
    out.push_back(inner.substr(pos, cut == std::string::npos ? std::string::npos : cut + 1 - pos));
    if (cut == std::string::npos) break;
    pos = cut + 2;
  }
  std::sort(out.begin(), out.end());
  return out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario << " " << c.mode; }

class CraftedResponder : public Discover, public ::testing::WithParamInterface<Case> {};

TEST_P(CraftedResponder, ListsWhatOneDatagramDescribes) {
  const Case& c = GetParam();
  NetnsPair net;
  ASSERT_EQ(net.error(), "");
  auto responder = startResponder(net, c.scenario);
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = castbridge(net, c.mode);
  // However early a receiver answers, the browse lasts its three seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  responder->stop();
  EXPECT_EQ(elements(r.out), elements(c.out)) << r.out << readFile(net.directory() + "/responder.log");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expectQueries(queriesSeen(net), std::string(c.mode) == "discover" ? kGoogleCastName : kFcastName,
                std::string(c.scenario) != "silent");
}

std::string scenarioName(const ::testing::TestParamInfo<Case>& param) {
  std::string n = param.param.scenario;
  for (char& ch : n) {
    if (ch == '-') ch = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CraftedResponder, ::testing::ValuesIn(kCases), scenarioName);

TEST_F(Discover, ListsAvahiServices) {
  const std::string avahi = kSource + "/tests/mdns/avahi";
  const std::string base = readFile(avahi + "/avahi-daemon.conf");
  ASSERT_NE(base.find("[publish]\n"), std::string::npos);
  struct Config {
    const char* what;
    const char* publish;  // added to the [publish] section
  } configs[] = {
      // avahi's default: answers over IPv6 carry AAAA records alone, so an instance is listed
      // from the IPv4 answer whichever family answers first.
      {"addresses of the answer's family", ""},
      {"addresses of both families", "publish-a-on-ipv6=yes\npublish-aaaa-on-ipv4=yes\n"},
  };
  for (const Config& config : configs) {
    SCOPED_TRACE(config.what);
    NetnsPair net;
    ASSERT_EQ(net.error(), "");
    std::string conf = base;
    conf.insert(conf.find("[publish]\n") + 10, config.publish);
    const std::string confPath = net.directory() + "/avahi-daemon.conf";
    ASSERT_TRUE(writeFile(confPath, conf));
    const std::string log = net.directory() + "/avahi.log";
    // Its own mount namespace (from ip netns exec) keeps the pid file and the services
    // directory private to this daemon.
    BackgroundProcess daemon(
        NetnsPair::in(net.responder(),
                      {"sh", "-c",
                       "mount -t tmpfs tmpfs /run && mount --bind '" + avahi +
                           "/services' /etc/avahi/services && exec avahi-daemon -f '" + confPath +
                           "' --no-drop-root --no-chroot --no-rlimits --no-proc-title --debug"}),
        log);
    // Probing and announcing take a second or two; browse only once both services are up.
    ASSERT_TRUE(waitFor(
        [&] {
          std::string text = readFile(log);
          return text.find("\"Living Room TV\" (/etc/avahi/services/googlecast.service) "
                           "successfully established") != std::string::npos &&
                 text.find("\"Kitchen Speaker\" (/etc/avahi/services/fcast.service) successfully "
                           "established") != std::string::npos;
        },
        std::chrono::milliseconds(20000)))
        << readFile(log);
    // avahi announces again about 1 s and 3.3 s after establishing, and leaves a query that
    // comes right after an announcement unanswered; browsing in that moment would race it.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));

    ProcessResult cast = castbridge(net, "discover");
    EXPECT_EQ(cast.out,
              R"([{"id":"0123456789abcdef","name":"Living Room TV","address":"10.77.0.2","port":8009}])"
              "\n");
    EXPECT_EQ(cast.err, "");
    EXPECT_EQ(cast.status, 0);

    ProcessResult fcast = castbridge(net, "discover-fcast");
    EXPECT_EQ(fcast.out,
              R"([{"id":"Kitchen Speaker","name":"Kitchen Speaker","address":"10.77.0.2","port":46899}])"
              "\n");
    EXPECT_EQ(fcast.err, "");
    EXPECT_EQ(fcast.status, 0);
    daemon.stop();
    if (HasFailure()) ADD_FAILURE() << readFile(log);
  }
}

void expectFailure(const ProcessResult& r, const std::string& text) {
  EXPECT_EQ(r.out, R"({"error":")" + text + R"(","event":"error"})" "\n");
  EXPECT_EQ(r.err, text + "\n");
  EXPECT_EQ(r.status, 1);
}

// The browse is one loop on the main thread: while it runs (three seconds, in the middle of
// them here) the process has exactly one thread.
TEST_F(Discover, BrowsesOnOneThread) {
  NetnsPair net;
  ASSERT_EQ(net.error(), "");
  auto responder = startResponder(net, "complete");
  // `ip netns exec` enters the namespace and then executes the program in the same process.
  BackgroundProcess p(NetnsPair::in(net.program(), {CB_CASTBRIDGE, "discover"}),
                      net.directory() + "/discover.log");
  const std::string status = "/proc/" + std::to_string(p.pid()) + "/status";
  ASSERT_TRUE(waitFor([&] { return readFile(status).find("Name:\tcastbridge\n") != std::string::npos; },
                      std::chrono::milliseconds(2000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string during = readFile(status);
  EXPECT_NE(during.find("Name:\tcastbridge\n"), std::string::npos) << during;
  EXPECT_NE(during.find("Threads:\t1\n"), std::string::npos) << during;
  EXPECT_TRUE(waitFor([&] { return !p.running(); }, std::chrono::milliseconds(10000)));
}

TEST_F(Discover, FailsWithoutMulticastIPv6) {
  // Below 1280 bytes of MTU the link has no IPv6, so the only interface cannot join ff02::fb.
  NetnsPair net(LinkOptions{.programMtu = 1000});
  ASSERT_EQ(net.error(), "");
  for (const char* mode : {"discover", "discover-fcast"}) {
    expectFailure(castbridge(net, mode),
                  "udp6: failed to join any of these interfaces: "
                  "[{7 1000 cbv0 02:00:00:00:07:01 up|broadcast|multicast|running}]");
  }
}

TEST_F(Discover, FailsWithoutMulticastInterface) {
  // A new namespace's loopback lacks the multicast flag even when up.
  NetnsPair net(LinkOptions{.veth = false, .loopbackUp = true});
  ASSERT_EQ(net.error(), "");
  expectFailure(castbridge(net, "discover"), "udp4: failed to join any of these interfaces: []");
}

TEST_F(Discover, FailsWhenThePortIsTakenWithoutReuse) {
  struct {
    const char* family;
    const char* address;
    const char* error;
  } cases[] = {
      {"AF_INET", "('0.0.0.0', 5353)",
       "listen udp4 224.0.0.0:5353: bind: Address already in use"},
      {"AF_INET6", "('::', 5353)", "listen udp6 [ff02::]:5353: bind: Address already in use"},
  };
  for (const auto& c : cases) {
    NetnsPair net;
    ASSERT_EQ(net.error(), "");
    const std::string ready = net.directory() + "/bound";
    const std::string script = std::string("import socket, time\n") +
                               "s = socket.socket(socket." + c.family + ", socket.SOCK_DGRAM)\n" +
                               "if s.family == socket.AF_INET6:\n"
                               "    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n" +
                               "s.bind(" + c.address + ")\n" + "open('" + ready +
                               "', 'w').write('x')\n" + "time.sleep(60)\n";
    BackgroundProcess holder(NetnsPair::in(net.program(), {"python3", "-c", script}),
                             net.directory() + "/holder.log");
    ASSERT_TRUE(waitFor([&] { return !readFile(ready).empty(); }, std::chrono::milliseconds(10000)))
        << readFile(net.directory() + "/holder.log");
    expectFailure(castbridge(net, "discover"), c.error);
  }
}

}  // namespace
}  // namespace cb::test
