/*
 * Turns one decoded DNS message into service entries and decides which of them are handed over.
 * The constructor passes over the records three times: it counts the candidates, builds entries
 * from PTR, SRV and TXT records, then gathers A and AAAA records for the hosts those entries name.
 * A caller reads summary(), lets admit() decide and calls take() for what passes, which is the
 * point where an entry's texts and addresses leave the message. The hash stored at assembly is
 * used again in the delivered set, so both must use the same key.
 */
#include "mdns/assembly.h"

#include <bit>
#include <unordered_map>

namespace cb::mdns {
namespace {

// Removes the separating full stops at both ends. In presentation form a full stop after an odd
// number of backslashes is part of a label ("Room\." is the label "Room."), so it stays.
std::string_view trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') {
    const size_t dot = s.size() - 1;
    // Counts the run directly before the full stop. "a\\." has two backslashes, one escaped
    // backslash, so its full stop is a separator and is removed.
    size_t backslashes = 0;
    while (backslashes < dot && s[dot - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) break;
    s.remove_suffix(1);
  }
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a shorter s the subtraction would wrap around and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  size_t pos = 0;
  // Each search resumes behind the previous hit, so matches never overlap. `what` must not be
  // empty, or pos would stop advancing and the loop would not end.
  for (size_t hit; (hit = s.find(what, pos)) != std::string_view::npos; pos = hit + what.size()) {
    out.append(s.substr(pos, hit - pos));
  }
  out.append(s.substr(pos));
  return out;
}

std::string removeFirst(std::string_view s, std::string_view what) {
  std::string out(s);
  if (size_t hit = out.find(what); hit != std::string::npos) out.erase(hit, what.size());
  return out;
}

// The section order matters: it fixes the order of the entries, and where several records set the
// same field the last one visited wins.
template <typename F>
void forEachRecord(const dns::Message& m, F&& f) {
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const dns::Record& r : *section) f(r);
  }
}

}  // namespace

std::string serviceName(std::string_view serviceType, std::string_view domain) {
  // Trimming both parts keeps the joints single: "_googlecast._tcp" and "local." give
  // "_googlecast._tcp.local.".
  std::string out(trimDots(serviceType));
  out += '.';
  out += trimDots(domain);
  out += '.';
  return out;
}

size_t KeyHasher::operator()(std::string_view key) const {
  // SipHash-1-3: one compression round per 8-byte word, three finalisation rounds.
  uint64_t v0 = k0_ ^ 0x736f6d6570736575ull, v1 = k1_ ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0_ ^ 0x6c7967656e657261ull, v3 = k1_ ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const size_t n = key.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    // Reads the bytes from the highest index down, which gives a little-endian word whatever the
    // byte order of the machine.
    for (int b = 7; b >= 0; --b) m = m << 8 | p[i + static_cast<size_t>(b)];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word holds the low eight bits of the length in its top byte and the 0 to 7 leftover
  // bytes below it. A 9-byte key has one leftover byte, in bits 0 to 7.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t b = 0; i + b < n; ++b) last |= static_cast<uint64_t>(p[i + b]) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return static_cast<size_t>(v0 ^ v1 ^ v2 ^ v3);
}

AssembledMessage::AssembledMessage(const dns::Message& message, std::string_view service,
                                   const KeyHasher& hasher)
    : service_(service) {
  // At most one entry per PTR, SRV and TXT record: room for all of them up front.
  size_t candidates = 0;
  forEachRecord(message, [&](const dns::Record& r) {
    candidates += r.type == dns::PTR || r.type == dns::SRV || r.type == dns::TXT;
  });
  entries_.reserve(candidates);
  // Entries by key: open addressing over a power-of-two table at most half full, one
  // allocation per message. A slot holds an entry's index plus one; 0 is free.
  std::vector<uint32_t> slots(std::bit_ceil(2 * candidates + 1), 0);
  // Three candidates give bit_ceil(7) = 8 slots and the mask 7. At most three of them fill, so the
  // probe below always reaches a free slot and ends.
  const size_t mask = slots.size() - 1;
  // Finds the entry of a key or appends a new one. fromPointer counts only on creation: an entry
  // first made by an SRV or TXT record keeps false even if a PTR record names it later.
  auto entry = [&](std::string_view key, bool fromPointer) -> Entry& {
    const size_t hash = hasher(key);
    size_t at = hash & mask;
    for (; slots[at] != 0; at = (at + 1) & mask) {
      Entry& e = entries_[slots[at] - 1];
      if (e.hash == hash && e.key == key) return e;
    }
    slots[at] = static_cast<uint32_t>(entries_.size() + 1);
    Entry& e = entries_.emplace_back();
    e.key = key;
    e.hash = hash;
    e.fromPointer = fromPointer;
    return e;
  };
  forEachRecord(message, [&](const dns::Record& r) {
    switch (r.type) {
      case dns::PTR:
        if (r.name == service) entry(r.target, true).ttl = r.ttl;
        break;
      case dns::SRV:
        // SRV and TXT records name their instance by their owner.
        if (endsWith(r.name, service)) {
          Entry& e = entry(r.name, false);
          e.hostName = r.target;
          e.port = r.port;
          e.ttl = r.ttl;
        }
        break;
      case dns::TXT:
        if (endsWith(r.name, service)) {
          Entry& e = entry(r.name, false);
          e.txt = &r.txt;
          e.ttl = r.ttl;
        }
        break;
      default:
        break;
    }
  });
  // One address list per distinct SRV target, found by name so that assembly stays linear.
  std::unordered_map<std::string_view, size_t, KeyHasher> byHost(entries_.size(), hasher);
  for (Entry& e : entries_) {
    // Entries with the same host name share one address list, and untaken counts them. Two entries
    // for "a.local." and one for "b.local." make two lists with the counts 2 and 1. The size
    // passed here is the index the new list gets on the next line.
    auto [it, inserted] = byHost.try_emplace(e.hostName, hosts_.size());
    if (inserted) hosts_.emplace_back();
    ++hosts_[it->second].untaken;
    e.host = it->second;
  }
  // This needs a pass of its own after all entries exist, because an A record may come before the
  // SRV record that names its host.
  forEachRecord(message, [&](const dns::Record& r) {
    if (r.type != dns::A && r.type != dns::AAAA) return;
    auto it = byHost.find(r.name);
    if (it == byHost.end()) return;
    if (r.type == dns::A) {
      hosts_[it->second].ipv4.push_back(r.a);
    } else {
      hosts_[it->second].ipv6.push_back(r.aaaa);
    }
  });
}

std::optional<EntrySummary> AssembledMessage::summary(size_t i) const {
  // The host index doubles as the taken mark, so it must be checked before it is used to index
  // hosts_.
  if (i >= entries_.size() || entries_[i].host == kTaken) return std::nullopt;
  const Entry& e = entries_[i];
  return EntrySummary{e.key, e.hash, e.ttl, !hosts_[e.host].ipv4.empty()};
}

std::optional<AssembledInstance> AssembledMessage::take(size_t i) {
  if (i >= entries_.size() || entries_[i].host == kTaken) return std::nullopt;
  Entry& e = entries_[i];
  AssembledInstance out;
  out.key = std::string(e.key);
  ServiceInstance& s = out.instance;
  // What remains of the key without the service name is the label: "Room._googlecast._tcp.local."
  // leaves "Room.", which trimDots then cuts to "Room".
  const std::string label = e.fromPointer ? removeAll(e.key, service_) : removeFirst(e.key, service_);
  s.instance = std::string(trimDots(label));
  s.hostName = std::string(e.hostName);
  s.port = e.port;
  if (e.txt) s.txt = *e.txt;
  s.ttl = e.ttl;
  // Reads the host index and marks the entry as taken in one step, so a second take(i) returns
  // nothing.
  HostAddresses& host = hosts_[std::exchange(e.host, kTaken)];
  // With two entries on one host, the first take copies the lists and leaves the count at 1; the
  // second brings it to 0 and moves them out. By then no untaken entry is left whose summary could
  // look at the emptied lists.
  if (host.untaken > 0 && --host.untaken == 0) {
    s.ipv4Addresses = std::move(host.ipv4);
    s.ipv6Addresses = std::move(host.ipv6);
  } else {
    s.ipv4Addresses = host.ipv4;
    s.ipv6Addresses = host.ipv6;
  }
  return out;
}

bool concernsService(const dns::Message& message, std::string_view service) {
  bool found = false;
  forEachRecord(message, [&](const dns::Record& r) {
    // These conditions must match the ones under which the constructor makes entries. A narrower
    // test here would drop messages that describe an instance.
    found = found || (r.type == dns::PTR && r.name == service) ||
            ((r.type == dns::SRV || r.type == dns::TXT) && endsWith(r.name, service));
  });
  return found;
}

bool DeliveryFilter::admit(const EntrySummary& entry) {
  const HashedKey key{entry.key, entry.hash};
  // The goodbye is handled before the address test, so it also forgets the instance when its
  // message carries no A record.
  if (entry.ttl == 0) {
    if (auto it = delivered_.find(key); it != delivered_.end()) delivered_.erase(it);
    return false;
  }
  if (!entry.hasIPv4 || delivered_.contains(key)) return false;
  // Only here is the key copied into a string of its own, so the set does not depend on the
  // message. The set hashes that string itself, and later lookups find it only if the entry's hash
  // came from an equal hasher.
  delivered_.emplace(entry.key);
  return true;
}

}  // namespace cb::mdns
