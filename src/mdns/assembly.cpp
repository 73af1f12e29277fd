#include "mdns/assembly.h"

#include <unordered_map>

namespace cb::mdns {
namespace {

std::string_view trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  size_t pos = 0;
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

class Table {
 public:
  ServiceInstance& entry(const std::string& key, std::string_view instanceLabel) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.push_back({key, ServiceInstance{}});
      entries_.back().instance.instance = std::string(trimDots(instanceLabel));
    }
    return entries_[it->second].instance;
  }
  std::vector<AssembledInstance>& entries() { return entries_; }

 private:
  std::vector<AssembledInstance> entries_;
  std::unordered_map<std::string, size_t> index_;
};

template <typename F>
void forEachRecord(const dns::Message& m, F&& f) {
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const dns::Record& r : *section) f(r);
  }
}

}  // namespace

std::string serviceName(std::string_view serviceType, std::string_view domain) {
  std::string out(trimDots(serviceType));
  out += '.';
  out += trimDots(domain);
  out += '.';
  return out;
}

AssembledMessage::AssembledMessage(const dns::Message& message, std::string_view service) {
  Table table;
  // SRV and TXT records name their instance by their owner.
  auto owner = [&](const dns::Record& r) -> ServiceInstance& {
    ServiceInstance& s = table.entry(r.name, removeFirst(r.name, service));
    s.ttl = r.ttl;
    return s;
  };
  forEachRecord(message, [&](const dns::Record& r) {
    switch (r.type) {
      case dns::PTR:
        if (r.name == service) table.entry(r.target, removeAll(r.target, service)).ttl = r.ttl;
        break;
      case dns::SRV:
        if (endsWith(r.name, service)) {
          ServiceInstance& s = owner(r);
          s.hostName = r.target;
          s.port = r.port;
        }
        break;
      case dns::TXT:
        if (endsWith(r.name, service)) owner(r).txt = r.txt;
        break;
      default:
        break;
    }
  });
  entries_ = std::move(table.entries());
  // One address list per distinct SRV target, found by name so that assembly stays linear.
  std::unordered_map<std::string_view, size_t> byHost;
  hostOf_.reserve(entries_.size());
  for (const AssembledInstance& e : entries_) {
    auto [it, inserted] = byHost.try_emplace(e.instance.hostName, hosts_.size());
    if (inserted) hosts_.emplace_back();
    ++hosts_[it->second].untaken;
    hostOf_.push_back(it->second);
  }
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

std::optional<AssembledInstance> AssembledMessage::take(size_t i) {
  constexpr size_t kTaken = SIZE_MAX;
  if (i >= entries_.size() || hostOf_[i] == kTaken) return std::nullopt;
  AssembledInstance out = std::move(entries_[i]);
  HostAddresses& host = hosts_[std::exchange(hostOf_[i], kTaken)];
  if (host.untaken > 0 && --host.untaken == 0) {
    out.instance.ipv4Addresses = std::move(host.ipv4);
    out.instance.ipv6Addresses = std::move(host.ipv6);
  } else {
    out.instance.ipv4Addresses = host.ipv4;
    out.instance.ipv6Addresses = host.ipv6;
  }
  return out;
}

bool concernsService(const dns::Message& message, std::string_view service) {
  bool found = false;
  forEachRecord(message, [&](const dns::Record& r) {
    found = found || (r.type == dns::PTR && r.name == service) ||
            ((r.type == dns::SRV || r.type == dns::TXT) && endsWith(r.name, service));
  });
  return found;
}

bool DeliveryFilter::admit(const AssembledInstance& entry) {
  if (entry.instance.ttl == 0) {
    delivered_.erase(entry.key);
    return false;
  }
  if (delivered_.count(entry.key) != 0) return false;
  if (entry.instance.ipv4Addresses.empty() && entry.instance.ipv6Addresses.empty()) return false;
  delivered_.insert(entry.key);
  return true;
}

}  // namespace cb::mdns
