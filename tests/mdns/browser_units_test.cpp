// The browser's pure parts: assembly of one message, the delivered set, the query back-off,
// the interface list text and the keyed hash.
#include <gtest/gtest.h>
#include <malloc.h>
#include <net/if.h>

#include <set>

#include "mdns/assembly.h"
#include "mdns/backoff.h"
#include "mdns/interfaces.h"
#include "support/mdns.h"

namespace cb::mdns {
namespace {

constexpr std::string_view kService = "_googlecast._tcp.local.";

dns::Record rec(std::string owner, uint16_t type, uint32_t ttl = 120) {
  dns::Record r;
  r.name = std::move(owner);
  r.type = type;
  r.klass = dns::kClassIN | dns::kCacheFlush;
  r.ttl = ttl;
  return r;
}
dns::Record ptr(std::string owner, std::string target, uint32_t ttl = 120) {
  dns::Record r = rec(std::move(owner), dns::PTR, ttl);
  r.target = std::move(target);
  return r;
}
dns::Record srv(std::string owner, std::string target, uint16_t port, uint32_t ttl = 120) {
  dns::Record r = rec(std::move(owner), dns::SRV, ttl);
  r.target = std::move(target);
  r.port = port;
  r.priority = 7;
  return r;
}
dns::Record txt(std::string owner, std::vector<std::string> strings, uint32_t ttl = 120) {
  dns::Record r = rec(std::move(owner), dns::TXT, ttl);
  r.txt = std::move(strings);
  return r;
}
dns::Record a(std::string owner, std::array<uint8_t, 4> address) {
  dns::Record r = rec(std::move(owner), dns::A);
  r.a = address;
  return r;
}
dns::Record aaaa(std::string owner, uint8_t last) {
  dns::Record r = rec(std::move(owner), dns::AAAA);
  r.aaaa = {0xfd, 0x77};
  r.aaaa[15] = last;
  return r;
}
dns::Message msg(std::vector<dns::Record> answers, std::vector<dns::Record> additionals = {},
                 std::vector<dns::Record> authorities = {}) {
  dns::Message m;
  m.answers = std::move(answers);
  m.authorities = std::move(authorities);
  m.additionals = std::move(additionals);
  return m;
}

TEST(Assemble, OneDatagramMakesACompleteInstance) {
  const std::string full = "Living\\ Room._googlecast._tcp.local.";
  // Records spread over the three sections, addresses before the SRV that names their host.
  dns::Message m = msg({ptr("_googlecast._tcp.local.", full)},
                       {a("tv.local.", {10, 0, 0, 5}), aaaa("tv.local.", 2),
                        a("tv.local.", {192, 168, 1, 20}), txt(full, {"id=abc", "fn=K\\195\\188che"})},
                       {srv(full, "tv.local.", 8009, 75)});
  std::vector<AssembledInstance> got = assemble(m, kService);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, full);
  const ServiceInstance& s = got[0].instance;
  EXPECT_EQ(s.instance, "Living\\ Room");
  EXPECT_EQ(s.hostName, "tv.local.");
  EXPECT_EQ(s.port, 8009);
  EXPECT_EQ(s.txt, (std::vector<std::string>{"id=abc", "fn=K\\195\\188che"}));
  // The TXT record in the additional section is the last instance record taken.
  EXPECT_EQ(s.ttl, 120u);
  ASSERT_EQ(s.ipv4Addresses.size(), 2u);
  EXPECT_EQ(s.ipv4Addresses[0], (std::array<uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_EQ(s.ipv4Addresses[1], (std::array<uint8_t, 4>{192, 168, 1, 20}));
  ASSERT_EQ(s.ipv6Addresses.size(), 1u);
  EXPECT_EQ(s.ipv6Addresses[0][15], 2);
}

TEST(Assemble, InstanceLabelsAndKeys) {
  struct Case {
    dns::Record record;
    std::string key, instance;
  } cases[] = {
      // A PTR target loses every copy of the service name, an SRV/TXT owner only the first.
      {ptr("_googlecast._tcp.local.", "x._googlecast._tcp.local._googlecast._tcp.local."),
       "x._googlecast._tcp.local._googlecast._tcp.local.", "x"},
      {srv("x._googlecast._tcp.local._googlecast._tcp.local.", "h.local.", 1),
       "x._googlecast._tcp.local._googlecast._tcp.local.", "x._googlecast._tcp.local"},
      {txt("..dots.._googlecast._tcp.local.", {}), "..dots.._googlecast._tcp.local.", "dots"},
      // A full stop after an odd number of backslashes belongs to the label; after an even
      // number (escaped backslashes) it separates.
      {srv("a\\.._googlecast._tcp.local.", "h.local.", 1), "a\\.._googlecast._tcp.local.", "a\\."},
      {ptr("_googlecast._tcp.local.", "Room\\.._googlecast._tcp.local."),
       "Room\\.._googlecast._tcp.local.", "Room\\."},
      {srv("a\\\\.._googlecast._tcp.local.", "h.local.", 1), "a\\\\.._googlecast._tcp.local.",
       "a\\\\"},
      {srv("a\\\\\\.._googlecast._tcp.local.", "h.local.", 1),
       "a\\\\\\.._googlecast._tcp.local.", "a\\\\\\."},
      {txt("\\.\\.._googlecast._tcp.local.", {}), "\\.\\.._googlecast._tcp.local.", "\\.\\."},
      {srv("\\..._googlecast._tcp.local.", "h.local.", 1), "\\..._googlecast._tcp.local.", "\\."},
      {ptr("_googlecast._tcp.local.", "elsewhere.example."), "elsewhere.example.",
       "elsewhere.example"},
  };
  for (const Case& c : cases) {
    std::vector<AssembledInstance> got = assemble(msg({c.record}), kService);
    ASSERT_EQ(got.size(), 1u) << c.key;
    EXPECT_EQ(got[0].key, c.key);
    EXPECT_EQ(got[0].instance.instance, c.instance) << c.key;
  }
}

TEST(Assemble, NamesMatchByteForByte) {
  const std::string full = "TV._googlecast._tcp.local.";
  dns::Message m = msg({
      ptr("_GoogleCast._tcp.local.", "Other._googlecast._tcp.local."),  // owner case differs
      ptr("x._googlecast._tcp.local.", "Other2._googlecast._tcp.local."),  // not the service
      srv("Up._GoogleCast._tcp.local.", "tv.local.", 1),
      txt("Up._googlecast._tcp.LOCAL.", {"id=1"}),
      srv(full, "tv.local.", 8009),
      a("TV.local.", {10, 0, 0, 1}),   // owner case differs from the SRV target
      a("tv.local", {10, 0, 0, 2}),    // no final full stop: another name
      aaaa("tv.local.", 9),
  });
  std::vector<AssembledInstance> got = assemble(m, kService);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, full);
  EXPECT_TRUE(got[0].instance.ipv4Addresses.empty());
  EXPECT_EQ(got[0].instance.ipv6Addresses.size(), 1u);
}

TEST(Assemble, LaterRecordsOfOneInstanceOverrideEarlierOnes) {
  const std::string full = "TV._googlecast._tcp.local.";
  const std::string other = "Two._googlecast._tcp.local.";
  dns::Message m = msg({
      txt(full, {"fn=Old"}, 50),
      srv(full, "tv.local.", 8009, 60),
      txt(full, {"fn=New"}, 0),            // replaces the strings; its TTL 0 comes last
      srv(other, "tv.local.", 9000, 0),
      ptr("_googlecast._tcp.local.", other, 30),  // the PTR's TTL is the last one here
      a("tv.local.", {10, 0, 0, 1}),       // both instances share the host
      rec("tv.local.", dns::HINFO),        // other types take no part
  });
  std::vector<AssembledInstance> got = assemble(m, kService);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].instance.txt, (std::vector<std::string>{"fn=New"}));
  EXPECT_EQ(got[0].instance.ttl, 0u);
  EXPECT_EQ(got[1].instance.ttl, 30u);
  EXPECT_EQ(got[1].instance.port, 9000);
  EXPECT_EQ(got[0].instance.ipv4Addresses.size(), 1u);
  EXPECT_EQ(got[1].instance.ipv4Addresses.size(), 1u);
}

TEST(Assemble, InstancesSharingAHostHoldItsAddressesOnce) {
  // One datagram's worth: many instances naming one host that has many addresses. Copying the
  // addresses into every instance up front would hold 1500 x 1500 of them (36 MB).
  constexpr size_t kInstances = 1500, kAddresses = 1500;
  std::vector<dns::Record> records;
  for (size_t i = 0; i < kInstances; ++i) {
    records.push_back(srv("i" + std::to_string(i) + "._googlecast._tcp.local.", "h.local.", 1));
  }
  for (size_t i = 0; i < kAddresses; ++i) records.push_back(aaaa("h.local.", uint8_t(i)));
  records.push_back(a("h.local.", {10, 0, 0, 1}));
  const dns::Message m = msg(std::move(records));
  // Sanitizer builds allocate outside glibc's arenas and measure nothing here.
  const size_t before = mallinfo2().uordblks;
  AssembledMessage assembled(m, kService);
  const size_t held = mallinfo2().uordblks - before;
  EXPECT_LT(held, size_t{4} << 20);
  ASSERT_EQ(assembled.size(), kInstances);
  for (size_t i = 0; i < kInstances; ++i) {
    std::optional<AssembledInstance> e = assembled.take(i);
    ASSERT_TRUE(e) << i;
    ASSERT_EQ(e->instance.ipv6Addresses.size(), kAddresses) << i;
    ASSERT_EQ(e->instance.ipv4Addresses.size(), 1u) << i;
    EXPECT_EQ(e->instance.ipv6Addresses[7][15], 7);  // message order
  }
}

TEST(Assemble, AnEntryIsTakenOnce) {
  // The last take of a host's entries moves its address lists out; nothing may hand out the
  // emptied entry again.
  const std::string full = "TV._googlecast._tcp.local.";
  const dns::Message m = msg({srv(full, "tv.local.", 8009), a("tv.local.", {10, 0, 0, 5})});
  AssembledMessage assembled(m, kService);
  ASSERT_EQ(assembled.size(), 1u);
  std::optional<AssembledInstance> first = assembled.take(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, full);
  EXPECT_EQ(first->instance.ipv4Addresses.size(), 1u);
  EXPECT_FALSE(assembled.take(0));
  EXPECT_FALSE(assembled.take(1));
}

TEST(Assemble, PointerOnlyInstanceHasNoHostAndNoAddress) {
  dns::Message m = msg({ptr("_googlecast._tcp.local.", "TV._googlecast._tcp.local."),
                        a("tv.local.", {10, 0, 0, 1})});
  std::vector<AssembledInstance> got = assemble(m, kService);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instance.hostName, "");
  EXPECT_EQ(got[0].instance.port, 0);
  EXPECT_TRUE(got[0].instance.ipv4Addresses.empty());
  AssembledMessage assembled(m, kService);
  std::optional<EntrySummary> summary = assembled.summary(0);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->hasIPv4);
  DeliveryFilter f;
  EXPECT_FALSE(f.admit(*summary));
}

TEST(DeliveryFilter, DeliversOnceUntilGoodbye) {
  auto entry = [](uint32_t ttl, bool v4) {
    constexpr std::string_view key = "TV._googlecast._tcp.local.";
    return EntrySummary{.key = key, .hash = KeyHasher()(key), .ttl = ttl, .hasIPv4 = v4};
  };
  struct Step {
    EntrySummary e;
    bool admitted;
  } steps[] = {
      {entry(120, false), false},  // no IPv4 address yet: a later datagram may deliver it
      {entry(0, true), false},     // goodbye for something never delivered
      {entry(120, true), true},
      {entry(120, true), false},   // already delivered
      {entry(0, false), false},    // goodbye: forgotten, whatever its addresses
      {entry(120, false), false},
      {entry(120, true), true},    // announced again
      {entry(120, true), false},
  };
  DeliveryFilter f;
  int i = 0;
  for (const Step& s : steps) EXPECT_EQ(f.admit(s.e), s.admitted) << "step " << i++;
}

// Datagrams of one browse in order, through the delivery the message task runs: which
// instances each one hands over.
TEST(DeliveryFilter, DatagramsOfOneBrowse) {
  const std::string tv = "TV._googlecast._tcp.local.";
  const std::string two = "Two._googlecast._tcp.local.";
  auto answer = [&](const std::string& full, std::vector<dns::Record> addresses, uint32_t ttl = 120) {
    std::vector<dns::Record> records = {srv(full, "tv.local.", 8009, ttl), txt(full, {"id=1"}, ttl)};
    records.insert(records.end(), addresses.begin(), addresses.end());
    return msg(std::move(records));
  };
  struct Step {
    const char* what;
    dns::Message message;
    std::vector<std::string> handedOver;  // instance labels
  } steps[] = {
      {"pointer only", msg({ptr("_googlecast._tcp.local.", tv)}), {}},
      {"AAAA only, as over IPv6", answer(tv, {aaaa("tv.local.", 2)}), {}},
      {"the IPv4 answer after it", answer(tv, {a("tv.local.", {10, 0, 0, 5})}), {"TV"}},
      {"the same again", answer(tv, {aaaa("tv.local.", 2), a("tv.local.", {10, 0, 0, 6})}), {}},
      {"another instance beside it",
       msg({srv(tv, "tv.local.", 8009), srv(two, "tv.local.", 9000), a("tv.local.", {10, 0, 0, 5})}),
       {"Two"}},
      {"goodbye", answer(tv, {a("tv.local.", {10, 0, 0, 5})}, 0), {}},
      {"announced again, AAAA only", answer(tv, {aaaa("tv.local.", 3)}), {}},
      {"announced again", answer(tv, {a("tv.local.", {10, 0, 0, 7})}), {"TV"}},
  };
  DeliveryFilter f;
  for (Step& s : steps) {
    AssembledMessage assembled(s.message, kService);
    std::vector<std::string> got;
    EXPECT_TRUE(f.deliver(assembled, [&](ServiceInstance&& instance) {
      EXPECT_FALSE(instance.ipv4Addresses.empty()) << s.what;
      got.push_back(instance.instance);
      return true;
    }));
    EXPECT_EQ(got, s.handedOver) << s.what;
  }
}

TEST(QueryBackoff, IntervalGrowsByHalfPerDraw) {
  QueryBackoff b;
  const double expected[] = {4, 6, 9, 13.5};
  for (double c : expected) {
    EXPECT_DOUBLE_EQ(QueryBackoffProbe::interval(b), c);
    EXPECT_NEAR(std::chrono::duration<double>(b.next(0.5)).count(), c, 1e-6);
  }
  QueryBackoff low, high;
  EXPECT_NEAR(std::chrono::duration<double>(low.next(0.0)).count(), 2.0, 1e-6);
  EXPECT_NEAR(std::chrono::duration<double>(high.next(0.999999)).count(), 6.0, 1e-4);
}

TEST(FormatInterfaces, WritesTheTriedInterfaces) {
  using namespace platform;
  NetworkInterface lo{1, 65536, "lo", {}, kInterfaceUp | kInterfaceLoopback | kInterfaceRunning};
  NetworkInterface eth{7, 1500, "eth0", {0x02, 0xab, 0, 0, 0x07, 0x01},
                       kInterfaceUp | kInterfaceBroadcast | kInterfaceMulticast | kInterfaceRunning};
  NetworkInterface tun{9, 1400, "tun0", {}, kInterfaceUp | kInterfacePointToPoint | kInterfaceMulticast};
  NetworkInterface down{3, 1500, "x", {0xff}, 0};
  EXPECT_EQ(formatInterfaces({}), "[]");
  EXPECT_EQ(formatInterfaces({lo}), "[{1 65536 lo  up|loopback|running}]");
  EXPECT_EQ(formatInterfaces({eth, tun, down}),
            "[{7 1500 eth0 02:ab:00:00:07:01 up|broadcast|multicast|running} "
            "{9 1400 tun0  up|pointtopoint|multicast} {3 1500 x ff }]");
}

TEST(Interfaces, MulticastListIsTheUpAndMulticastSubsetInOrder) {
  Result<std::vector<NetworkInterface>> all = platform::listInterfaces();
  ASSERT_TRUE(all.ok()) << all.error().text();
  std::vector<NetworkInterface> mc = multicastInterfaces();
  size_t j = 0;
  for (const NetworkInterface& i : *all) {
    if ((i.flags & platform::kInterfaceUp) && (i.flags & platform::kInterfaceMulticast)) {
      ASSERT_LT(j, mc.size());
      EXPECT_EQ(mc[j++].index, i.index);
    }
    EXPECT_FALSE(i.name.empty());
    EXPECT_GT(i.index, 0u);
  }
  EXPECT_EQ(j, mc.size());
  EXPECT_FALSE(all->empty());  // there is always a loopback interface
}

// The key decides the hashes: names a responder made to collide under one key spread under
// another, and equal keys give equal hashes, as assembly and the delivered set rely on.
TEST(KeyHasher, KeyedPerBrowse) {
  const KeyHasher ka(1, 2), kb(3, 4), ka2(1, 2);
  std::set<size_t> underA, underB;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "Device-" + std::to_string(i) + "._googlecast._tcp.local.";
    EXPECT_EQ(ka(name), ka2(name));
    underA.insert(ka(name) & 0xff);
    underB.insert(kb(name) & 0xff);
  }
  EXPECT_NE(ka("x"), kb("x"));
  EXPECT_NE(ka(""), ka(std::string_view("\0", 1)));
  EXPECT_NE(ka("12345678"), ka("123456789"));  // a whole word, then one more byte
  EXPECT_GT(underA.size(), 32u);
  EXPECT_GT(underB.size(), 32u);
}

// Delivery under a keyed filter: the summaries' hashes are the filter's, so a delivered
// instance is found again in the next datagram.
TEST(DeliveryFilter, SeededFilterRemembersWhatItDelivered) {
  DeliveryFilter f(KeyHasher(0x1234, 0x5678));
  dns::Message m;
  m.answers = {srv("TV._googlecast._tcp.local.", "tv.local.", 8009),
               txt("TV._googlecast._tcp.local.", {"id=1"}), a("tv.local.", {10, 0, 0, 1})};
  int handed = 0;
  for (int pass = 0; pass < 2; ++pass) {
    AssembledMessage assembled(m, kService, f.hasher());
    EXPECT_TRUE(f.deliver(assembled, [&](ServiceInstance&&) { return ++handed > 0; }));
  }
  EXPECT_EQ(handed, 1);
}

}  // namespace
}  // namespace cb::mdns
