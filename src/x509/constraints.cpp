// Name constraints: the leaf's names against the constraints of one issuing certificate.
//
// The leaf's names are put in order once per verification, so that the names any one
// constraint holds for stand together: domains (labels, last first) and directory names (RDNs,
// first first) depth first over the tree of their sequences, IP addresses by value. A
// candidate's constraints then become runs of that order, and "the first name an excluded
// constraint holds for" or "the first name no permitted constraint holds for" are range-minimum
// queries over certificate positions. The result, the error text included, is the one a scan
// of every name against every constraint in certificate order would give; the comparison bound
// is applied to the count that scan would reach. The cost is that of the leaf's names once and
// of each candidate's constraints once, however many comparisons the bound allows.

#include <algorithm>
#include <limits>
#include <span>

#include "base/quote.h"
#include "platform/address.h"
#include "x509/internal.h"

namespace cb::x509::detail {

namespace {

constexpr int kMaxConstraintComparisons = 250000;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

Error notAuthorizedForName(const std::string& detail) {
  return Error("x509: a root or intermediate certificate is not authorized to sign for this name: " + detail);
}

// ASCII case folding only, as in the "C" locale; the names compared here are IA5 text.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Whether reverseLabels would accept `domain`, without building the list.
bool validDomain(std::string_view domain) {
  if (domain.empty()) return true;
  size_t labelLength = 0;
  for (char c : domain) {
    const auto b = static_cast<uint8_t>(c);
    if (c == '.') {
      if (labelLength == 0) return false;
      labelLength = 0;
    } else if (b < 33 || b > 126) {
      return false;
    } else {
      ++labelLength;
    }
  }
  return labelLength > 0;
}

// Labels of `domain`, last first, as views into it; "" has none. False, with the list cut
// short, when there are more than `limit`.
bool labelsLastFirst(std::string_view domain, std::vector<std::string_view>* out,
                     size_t limit = std::numeric_limits<size_t>::max()) {
  out->clear();
  if (domain.empty()) return true;
  while (out->size() < limit) {
    const size_t dot = domain.rfind('.');
    if (dot == std::string_view::npos) {
      out->push_back(domain);
      return true;
    }
    out->push_back(domain.substr(dot + 1));
    domain = domain.substr(0, dot);
  }
  return false;
}

// Host of "scheme://[userinfo@]host[:port]/...", without the port.
Result<std::string> uriHost(const std::string& uri) {
  std::string_view rest = uri;
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon < rest.find_first_of("/?#")) rest.remove_prefix(colon + 1);
  std::string_view host;
  if (rest.substr(0, 2) == "//") {
    host = rest.substr(2);
    host = host.substr(0, host.find_first_of("/?#"));
    const size_t at = host.rfind('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
  }
  const bool bracketed = !host.empty() && host.front() == '[';
  const size_t portColon = host.rfind(':');
  if (!bracketed && portColon != std::string_view::npos) host = host.substr(0, portColon);
  // Also after the port is gone: "http://:80/" names no host.
  if (host.empty()) return Error("URI with empty host (" + quoteText(uri) + ") cannot be matched against constraints");
  // The text up to a NUL is what a C library's address parser would read.
  if (bracketed || platform::parseIpAddress(host.substr(0, host.find('\0')), platform::IpFamily::v4))
    return Error("URI with IP (" + quoteText(uri) + ") cannot be matched against constraints");
  return std::string(host);
}

std::string ipText(const Bytes& ip) {
  platform::IpAddress a;
  a.family = ip.size() == 4 ? platform::IpFamily::v4 : platform::IpFamily::v6;
  std::copy_n(ip.begin(), std::min(ip.size(), a.bytes.size()), a.bytes.begin());
  return platform::formatIpAddress(a);
}

std::string ipNetText(const IpNet& n) {
  int bits = 0;
  for (uint8_t b : n.mask) bits += __builtin_popcount(b);
  return ipText(n.ip) + "/" + std::to_string(bits);
}

// One RDN (SET OF AttributeTypeAndValue) as one comparable text: each attribute as its type and
// either its string value (ASCII case folded, outer spaces removed, inner runs of spaces
// collapsed) or its raw encoding, sorted, each prefixed by its length.
std::string rdnKey(const Bytes& rdn) {
  std::vector<std::string> parts;
  der::Context ctx{der::Mode::lax, {}};
  der::Reader top(rdn, &ctx), set;
  if (top.read(der::kSet, &set)) {
    while (!set.empty()) {
      der::Reader atv, value;
      Span type;
      der::Tag tag;
      if (!set.read(der::kSequence, &atv) || !atv.readOid(&type) || !atv.readAny(&tag, &value)) break;
      std::string key(type.begin(), type.end());
      key.push_back('\0');
      std::string text;
      if (tag != der::kBmpString && tag != der::kUniversalString && tag != der::kUtf8String &&
          tag != der::kPrintableString && tag != der::kIa5String && tag != der::kT61String &&
          tag != der::kVisibleString && tag != der::kNumericString) {
        key += std::to_string(tag) + ":";
        key.append(value.rest().begin(), value.rest().end());
      } else if (der::decodeString(tag, value.rest(), &text, &ctx)) {
        key += "s:";
        bool space = false;
        for (char c : text) {
          if (c == ' ') {
            space = true;
            continue;
          }
          if (space && key.back() != ':') key.push_back(' ');
          space = false;
          key.push_back(asciiLower(c));
        }
      }
      parts.push_back(std::move(key));
    }
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    const auto n = static_cast<uint32_t>(p.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    out += p;
  }
  return out;
}

}  // namespace

// Ids for sequences of texts (the labels of a domain, the RDNs of a name) and for every
// beginning of each: equal sequences get equal ids, different ones different ids, the empty
// sequence 0; a sequence's id is larger than that of any of its beginnings. Sorted arrays and
// counting sorts rather than hash tables: the texts come from the peer, and these cost the same
// whatever they are.
class SequenceIds {
 public:
  // Adds a sequence; then build() once, before anything else.
  void add(const std::vector<std::string_view>& elements);
  // Adds the labels of a valid domain, last first, ASCII case folded.
  void addDomain(std::string_view domain);
  size_t elements() const { return elements_.size(); }
  void build();
  // For each element added, in order: the id of its sequence up to and including it.
  const std::vector<uint32_t>& ids() const { return ids_; }
  // For each id, the id of the sequence one element shorter (0 for 0).
  const std::vector<uint32_t>& parents() const { return parents_; }
  // The id of `elements`, or UINT32_MAX when no sequence added begins with them.
  uint32_t find(const std::vector<std::string_view>& elements) const;
  size_t depth() const { return levelStart_.size() - 1; }  // elements of the longest sequence

 private:
  using Pair = std::pair<uint32_t, uint32_t>;
  std::string_view text(uint32_t element) const;

  std::string arena_;            // the texts of all elements
  std::vector<Pair> elements_;   // (offset, size) in arena_
  std::vector<Pair> sequences_;  // (first element, count)
  std::vector<uint32_t> texts_;  // one element per distinct text, in text order
  std::vector<uint32_t> ids_, parents_;
  // The pair of id p (the id of its first k elements, the rank of element k+1) is pairs_[p-1];
  // sequences of k+1 elements have the ids levelStart_[k]+1 to levelStart_[k+1], by pair.
  std::vector<Pair> pairs_;
  std::vector<uint32_t> levelStart_{0};
};

// Positions [begin, end) in an order of names.
struct Run {
  uint32_t begin = 0, end = 0;
};

// Names in some order, each by its position in the certificate: the smallest position in a run
// of that order, or outside a set of runs, in logarithmic time.
class RunMinimum {
 public:
  void build(std::vector<uint32_t> names);  // names[k]: the certificate position of the k-th
  size_t firstIn(Run r) const;              // npos when the run is empty
  size_t firstOutside(std::vector<Run> runs) const;

 private:
  size_t size_ = 0;
  std::vector<uint32_t> tree_;  // tree_[size_ + k] = names[k]; tree_[i] the minimum of its two below
};

// One form's names (DNS names, e-mail domains, URI hosts, directory names) ordered so that the
// names one constraint holds for form one run: depth first over the tree of their sequences, a
// node's own names first (by local part, then certificate position), then each child's run.
class NameIndex {
 public:
  // Adds a name: its sequence, its local part's id (0 when there is none), its position.
  void add(const std::vector<std::string_view>& elements, uint32_t local, uint32_t name);
  // The same for a valid domain: its labels, last first, ASCII case folded.
  void addDomain(std::string_view domain, uint32_t local, uint32_t name);
  void build();
  uint32_t find(const std::vector<std::string_view>& elements) const { return ids_.find(elements); }
  size_t depth() const { return ids_.depth(); }
  Run all() const { return {0, static_cast<uint32_t>(localAt_.size())}; }
  Run named() const;                          // names of at least one element
  Run atOrBelow(uint32_t node) const;         // a node's names and its descendants'
  Run below(uint32_t node) const;             // its descendants' only
  Run at(uint32_t node) const;                // its own only
  Run at(uint32_t node, uint32_t local) const;  // its own with this local part
  const RunMinimum& minimum() const { return minimum_; }

 private:
  struct Added {
    uint32_t elements, local, name;
  };
  SequenceIds ids_;
  std::vector<Added> names_;
  std::vector<uint32_t> start_, count_, subtree_;  // per node: run start, own names, names in its run
  std::vector<uint32_t> localAt_;                  // per position
  RunMinimum minimum_;
};

// The leaf's IP addresses ordered by size, then value: the addresses one range holds form a run.
class IpIndex {
 public:
  void add(const Bytes& address, uint32_t name);
  void build();
  Run range(const IpNet& net) const;
  const RunMinimum& minimum() const { return minimum_; }

 private:
  struct Key {
    size_t size = 0;
    uint64_t high = 0, low = 0;
    bool operator<(const Key& o) const {
      return size != o.size ? size < o.size : high != o.high ? high < o.high : low < o.low;
    }
  };
  struct Entry {
    Key key;
    uint32_t name;
  };
  static Key key(const Bytes& address, const Bytes* mask = nullptr);
  std::vector<Entry> entries_;
  RunMinimum minimum_;
};

// ---------------------------------------------------------------------------------------------
// SequenceIds

void SequenceIds::add(const std::vector<std::string_view>& elements) {
  const auto first = static_cast<uint32_t>(elements_.size());
  for (std::string_view e : elements) {
    elements_.push_back({static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(e.size())});
    arena_.append(e);
  }
  sequences_.push_back({first, static_cast<uint32_t>(elements.size())});
}

void SequenceIds::addDomain(std::string_view domain) {
  const auto first = static_cast<uint32_t>(elements_.size());
  const auto base = static_cast<uint32_t>(arena_.size());
  for (char c : domain) arena_.push_back(asciiLower(c));
  // From the last label: each ends before a dot or at the end ("" has none; a valid domain has
  // no empty label).
  for (size_t end = domain.size(); end > 0;) {
    const size_t dot = domain.rfind('.', end - 1);
    const size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
    elements_.push_back({static_cast<uint32_t>(base + begin), static_cast<uint32_t>(end - begin)});
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  sequences_.push_back({first, static_cast<uint32_t>(elements_.size() - first)});
}

std::string_view SequenceIds::text(uint32_t element) const {
  const auto& [offset, size] = elements_[element];
  return std::string_view(arena_).substr(offset, size);
}

namespace {

// Stable counting sort of `items` by key(item) into `out`, keys below `range`: linear, whatever
// the keys. `start` is scratch space, kept by the caller so that many small sorts allocate once.
template <typename Key>
void countingSort(std::span<const uint32_t> items, size_t range, Key key, std::vector<uint32_t>* out,
                  std::vector<uint32_t>* start) {
  start->assign(range + 1, 0);
  for (uint32_t i : items) ++(*start)[key(i) + 1];
  for (size_t k = 1; k <= range; ++k) (*start)[k] += (*start)[k - 1];
  out->resize(items.size());
  for (uint32_t i : items) (*out)[(*start)[key(i)]++] = i;
}

}  // namespace

void SequenceIds::build() {
  const auto count = static_cast<uint32_t>(elements_.size());
  // Element texts to ranks among the distinct texts, in text order. A text's first eight
  // octets (zero-padded) and its length up to nine order texts of up to eight octets exactly;
  // those are radix-sorted, and only runs of longer texts that share their first eight octets
  // are sorted by comparing texts.
  std::vector<uint64_t> head(count);
  std::vector<uint32_t> lengthClass(count);
  for (uint32_t e = 0; e < count; ++e) {
    const std::string_view t = text(e);
    uint8_t first[8] = {};
    std::copy_n(t.begin(), std::min<size_t>(8, t.size()), first);
    for (uint8_t b : first) head[e] = head[e] << 8 | b;
    lengthClass[e] = static_cast<uint32_t>(std::min<size_t>(t.size(), 9));
  }
  std::vector<uint32_t> order(count), scratch, start;
  for (uint32_t e = 0; e < count; ++e) order[e] = e;
  countingSort(order, 10, [&](uint32_t e) { return lengthClass[e]; }, &scratch, &start);
  for (int shift = 0; shift < 64; shift += 8) {
    countingSort(scratch, 256, [&](uint32_t e) { return static_cast<uint32_t>(head[e] >> shift & 0xff); }, &order,
                 &start);
    order.swap(scratch);
  }
  order.swap(scratch);
  auto sameKey = [&](uint32_t a, uint32_t b) { return head[a] == head[b] && lengthClass[a] == lengthClass[b]; };
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && sameKey(order[i], order[j])) ++j;
    if (j - i > 1 && lengthClass[order[i]] == 9)
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                [&](uint32_t a, uint32_t b) { return text(a) < text(b); });
    i = j;
  }
  std::vector<uint32_t> rank(count);
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t e = order[i];
    if (i == 0 || !sameKey(order[i - 1], e) || (lengthClass[e] == 9 && text(order[i - 1]) != text(e)))
      texts_.push_back(e);
    rank[e] = static_cast<uint32_t>(texts_.size() - 1);
  }
  head = {};
  // Level k holds the distinct (id of the first k elements, rank of element k+1) pairs, sorted;
  // ids are numbered on from level to level, so pair p has id p+1. Elements in rank order, then
  // grouped by level (both stable), give each level its elements in rank order; a stable sort
  // by the prefix id then orders them by pair. Every step is linear, and there are no
  // allocations per level: a name may have a great many labels.
  std::vector<uint32_t> level(count);
  size_t levels = 0;
  for (const auto& [first, n] : sequences_) {
    for (uint32_t k = 0; k < n; ++k) level[first + k] = k;
    levels = std::max<size_t>(levels, n);
  }
  std::vector<uint32_t>& all = order;  // elements in rank order already
  std::vector<uint32_t> sorted;
  sorted.swap(all);
  countingSort(sorted, levels, [&](uint32_t e) { return level[e]; }, &all, &start);
  ids_.assign(count, 0);
  levelStart_.assign(1, 0);
  uint32_t previousFirst = 0, previousCount = 1;  // the level before the first: id 0 alone
  size_t at = 0;
  for (size_t k = 0; k < levels; ++k) {
    size_t end = at;
    while (end < all.size() && level[all[end]] == k) ++end;
    auto prefix = [&](uint32_t e) { return k == 0 ? 0u : ids_[e - 1]; };
    if (end - at == 1) {  // the common case deep in a long name
      sorted.assign(1, all[at]);
    } else {
      countingSort(std::span<const uint32_t>(all).subspan(at, end - at), previousCount,
                   [&](uint32_t e) { return prefix(e) - previousFirst; }, &sorted, &start);
    }
    at = end;
    const auto firstId = static_cast<uint32_t>(pairs_.size() + 1);
    for (uint32_t e : sorted) {
      const Pair pair{prefix(e), rank[e]};
      if (pairs_.size() + 1 == firstId || pairs_.back() != pair) pairs_.push_back(pair);
      ids_[e] = static_cast<uint32_t>(pairs_.size());
    }
    levelStart_.push_back(static_cast<uint32_t>(pairs_.size()));
    previousFirst = firstId;
    previousCount = static_cast<uint32_t>(pairs_.size() + 1 - firstId);
  }
  parents_.assign(pairs_.size() + 1, 0);
  for (size_t p = 0; p < pairs_.size(); ++p) parents_[p + 1] = pairs_[p].first;
}

uint32_t SequenceIds::find(const std::vector<std::string_view>& elements) const {
  uint32_t id = 0;
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k >= depth()) return kNone;
    auto t = std::lower_bound(texts_.begin(), texts_.end(), elements[k],
                              [&](uint32_t e, std::string_view want) { return text(e) < want; });
    if (t == texts_.end() || text(*t) != elements[k]) return kNone;
    const Pair want{id, static_cast<uint32_t>(t - texts_.begin())};
    const auto first = pairs_.begin() + levelStart_[k], last = pairs_.begin() + levelStart_[k + 1];
    auto p = std::lower_bound(first, last, want);
    if (p == last || *p != want) return kNone;
    id = static_cast<uint32_t>(p - pairs_.begin() + 1);
  }
  return id;
}

// ---------------------------------------------------------------------------------------------
// RunMinimum, NameIndex, IpIndex

void RunMinimum::build(std::vector<uint32_t> names) {
  size_ = names.size();
  tree_.assign(2 * size_, 0);
  std::copy(names.begin(), names.end(), tree_.begin() + static_cast<std::ptrdiff_t>(size_));
  for (size_t i = size_; i-- > 1;) tree_[i] = std::min(tree_[2 * i], tree_[2 * i + 1]);
}

size_t RunMinimum::firstIn(Run r) const {
  size_t best = std::string::npos;
  for (size_t lo = r.begin + size_, hi = r.end + size_; lo < hi; lo /= 2, hi /= 2) {
    if (lo & 1) best = std::min<size_t>(best, tree_[lo++]);
    if (hi & 1) best = std::min<size_t>(best, tree_[--hi]);
  }
  return best;
}

size_t RunMinimum::firstOutside(std::vector<Run> runs) const {
  std::sort(runs.begin(), runs.end(), [](Run a, Run b) { return a.begin < b.begin; });
  size_t best = std::string::npos;
  uint32_t covered = 0;  // positions below are in some run
  for (Run r : runs) {
    if (r.begin >= r.end) continue;
    if (r.begin > covered) best = std::min(best, firstIn({covered, r.begin}));
    covered = std::max(covered, r.end);
  }
  if (covered < size_) best = std::min(best, firstIn({covered, static_cast<uint32_t>(size_)}));
  return best;
}

void NameIndex::add(const std::vector<std::string_view>& elements, uint32_t local, uint32_t name) {
  ids_.add(elements);
  names_.push_back({static_cast<uint32_t>(elements.size()), local, name});
}

void NameIndex::addDomain(std::string_view domain, uint32_t local, uint32_t name) {
  const size_t before = ids_.elements();
  ids_.addDomain(domain);
  names_.push_back({static_cast<uint32_t>(ids_.elements() - before), local, name});
}

void NameIndex::build() {
  ids_.build();
  const std::vector<uint32_t>& parents = ids_.parents();
  const size_t nodes = parents.size();
  // Each name's node: the id of its whole sequence (0 for an empty one).
  std::vector<uint32_t> nodeOf(names_.size());
  size_t element = 0;
  for (size_t i = 0; i < names_.size(); ++i) {
    element += names_[i].elements;
    nodeOf[i] = names_[i].elements == 0 ? 0 : ids_.ids()[element - 1];
  }
  count_.assign(nodes, 0);
  for (uint32_t n : nodeOf) ++count_[n];
  subtree_ = count_;
  for (size_t v = nodes; v-- > 1;) subtree_[parents[v]] += subtree_[v];  // children have larger ids
  // A node's names come first in its run, then its children's runs one after the other.
  start_.assign(nodes, 0);
  std::vector<uint32_t> next(nodes, 0);
  next[0] = count_[0];
  for (size_t v = 1; v < nodes; ++v) {
    start_[v] = next[parents[v]];
    next[parents[v]] += subtree_[v];
    next[v] = start_[v] + count_[v];
  }
  // The names of one node by local part, then in the order added (certificate order).
  std::vector<uint32_t> order(names_.size());
  uint32_t locals = 0;
  for (uint32_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    locals = std::max(locals, names_[i].local + 1);
  }
  std::vector<uint32_t> byLocal, start;
  countingSort(order, locals, [&](uint32_t i) { return names_[i].local; }, &byLocal, &start);
  countingSort(byLocal, nodes, [&](uint32_t i) { return nodeOf[i]; }, &order, &start);
  std::vector<uint32_t> byPosition(order.size());
  localAt_.resize(order.size());
  std::vector<uint32_t> taken(nodes, 0);  // names of each node placed so far
  for (uint32_t i : order) {
    const uint32_t pos = start_[nodeOf[i]] + taken[nodeOf[i]]++;
    byPosition[pos] = names_[i].name;
    localAt_[pos] = names_[i].local;
  }
  minimum_.build(std::move(byPosition));
}

Run NameIndex::atOrBelow(uint32_t node) const {
  if (node >= start_.size()) return {};
  return {start_[node], start_[node] + subtree_[node]};
}

Run NameIndex::below(uint32_t node) const {
  if (node >= start_.size()) return {};
  return {start_[node] + count_[node], start_[node] + subtree_[node]};
}

Run NameIndex::at(uint32_t node) const {
  if (node >= start_.size()) return {};
  return {start_[node], start_[node] + count_[node]};
}

Run NameIndex::at(uint32_t node, uint32_t local) const {
  const Run r = at(node);
  auto begin = localAt_.begin() + r.begin, end = localAt_.begin() + r.end;
  auto [lo, hi] = std::equal_range(begin, end, local);
  return {static_cast<uint32_t>(lo - localAt_.begin()), static_cast<uint32_t>(hi - localAt_.begin())};
}

Run NameIndex::named() const {
  if (count_.empty()) return {};
  return {count_[0], static_cast<uint32_t>(localAt_.size())};
}

void IpIndex::add(const Bytes& address, uint32_t name) { entries_.push_back({key(address), name}); }

IpIndex::Key IpIndex::key(const Bytes& b, const Bytes* mask) {
  Key k;
  k.size = b.size();
  for (size_t i = 0; i < b.size(); ++i) {
    const uint64_t v = mask ? (b[i] & (*mask)[i]) : b[i];
    const size_t fromEnd = b.size() - 1 - i;
    if (fromEnd < 8) k.low |= v << (8 * fromEnd);
    else k.high |= v << (8 * (fromEnd - 8));
  }
  return k;
}

void IpIndex::build() {
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<uint32_t> byPosition;
  byPosition.reserve(entries_.size());
  for (const auto& e : entries_) byPosition.push_back(e.name);
  minimum_.build(std::move(byPosition));
}

// The addresses a range holds: of its size, and equal to it under its mask. A mask is a prefix
// (the parser refuses others), so these are the addresses from the range's own to the one with
// every bit outside the mask set.
Run IpIndex::range(const IpNet& net) const {
  const Key lo = key(net.ip, &net.mask), mask = key(net.mask);
  Key hi = lo;
  const uint64_t lowBits = net.ip.size() >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * net.ip.size())) - 1;
  const uint64_t highBits = net.ip.size() > 8 ? ~uint64_t{0} >> (8 * (16 - net.ip.size())) : 0;
  hi.low |= ~mask.low & lowBits;
  hi.high |= ~mask.high & highBits;
  auto first = std::lower_bound(entries_.begin(), entries_.end(), lo, [](const Entry& e, const Key& k) { return e.key < k; });
  auto last = std::upper_bound(entries_.begin(), entries_.end(), hi, [](const Key& k, const Entry& e) { return k < e.key; });
  if (last < first) last = first;
  return {static_cast<uint32_t>(first - entries_.begin()), static_cast<uint32_t>(last - entries_.begin())};
}

// ---------------------------------------------------------------------------------------------
// LeafNames

namespace {

// What ends the check of one form, at which name and, for an exclusion, which constraint.
enum class Failure { none, unreadable, tooMany, excluded, notPermitted, unusable };
struct Outcome {
  Failure failure = Failure::none;
  size_t name = 0, constraint = 0;
};

// Each name of a form is tested in turn: first whether it can be read at all, then the count
// grows by the excluded constraints and is checked, then the excluded constraints in order,
// then the count grows by the permitted ones and is checked, then the permitted constraints
// (a form without permitted constraints is not restricted). The first step that fails ends the
// check. Given the first name at which each step would fail, the outcome is the earliest
// (name, step), and the count is what the scan would have reached.
struct Steps {
  size_t unreadable = std::string::npos;
  size_t excluded = std::string::npos;  // first name the excluded constraints stop at
  Failure excludedFailure = Failure::excluded;
  size_t excludedBy = 0;                 // and the constraint, for an exclusion
  size_t permitted = std::string::npos;  // first name the permitted constraints stop at
  Failure permittedFailure = Failure::notPermitted;
};

Outcome decide(int* count, size_t names, size_t excluded, size_t permitted, const Steps& steps) {
  const int64_t max = kMaxConstraintComparisons;
  const int64_t perExcluded = static_cast<int64_t>(std::min<size_t>(excluded, max + 1));
  const int64_t perName = perExcluded + static_cast<int64_t>(std::min<size_t>(permitted, max + 1));
  // The first name at which the count, grown by `extra` past the names before, exceeds the bound.
  auto overflowAt = [&](int64_t extra) -> size_t {
    const int64_t room = max - *count - extra;
    if (room < 0) return 0;
    if (perName == 0) return std::string::npos;
    return static_cast<size_t>(room / perName + 1);
  };
  struct Candidate {
    size_t name;
    int step;
    Outcome outcome;
  };
  const Candidate candidates[] = {
      {steps.unreadable, 0, {Failure::unreadable, steps.unreadable, 0}},
      {overflowAt(perExcluded), 1, {Failure::tooMany, 0, 0}},
      {steps.excluded, 2, {steps.excludedFailure, steps.excluded, steps.excludedBy}},
      {overflowAt(perName), 3, {Failure::tooMany, 0, 0}},
      {steps.permitted, 4, {steps.permittedFailure, steps.permitted, 0}},
  };
  const Candidate* first = nullptr;
  for (const auto& c : candidates) {
    if (c.name >= names) continue;
    if (!first || c.name < first->name || (c.name == first->name && c.step < first->step)) first = &c;
  }
  if (!first) {
    *count += static_cast<int>(static_cast<int64_t>(names) * perName);
    return {};
  }
  return first->outcome;
}

// The error for an outcome. `shown(i)` is name i as shown, `excludedText(j)` constraint j,
// `unreadable(i)` and `unusable(i)` the texts of those faults.
template <typename Shown, typename Text, typename Unreadable, typename Unusable>
Status failureOf(const Outcome& o, Shown shown, Text excludedText, Unreadable unreadable,
                               Unusable unusable) {
  switch (o.failure) {
    case Failure::none: return ok();
    case Failure::unreadable: return unreadable(o.name);
    case Failure::tooMany: return Error("x509: too many name constraint comparisons");
    case Failure::excluded:
      return notAuthorizedForName(shown(o.name) + " is excluded by constraint " + excludedText(o.constraint));
    case Failure::notPermitted: return notAuthorizedForName(shown(o.name) + " is not permitted by any constraint");
    case Failure::unusable: return notAuthorizedForName(unusable(o.name));
  }
  return ok();
}

// The first name any of `excluded` holds for, and the first constraint that holds for it;
// the first name none of `permitted` holds for (when there are permitted constraints).
void excludedAndPermitted(const RunMinimum& names, const std::vector<Run>& excluded, const std::vector<Run>& permitted,
                          Steps* steps) {
  for (size_t j = 0; j < excluded.size(); ++j) {
    const size_t first = names.firstIn(excluded[j]);
    if (first < steps->excluded) steps->excluded = first, steps->excludedBy = j;
  }
  if (!permitted.empty()) steps->permitted = names.firstOutside(permitted);
}

std::string none(size_t) { return {}; }
Error noError(size_t) { return Error(""); }

}  // namespace

// The leaf's names in the orders of the indexes above.
struct LeafNames::Ordered {
  explicit Ordered(const Certificate& leaf);
  Status check(const NameConstraints& constraints) const;

  struct Constraint {
    Run run;
    bool everything = false;  // the empty constraint
  };
  Constraint domainConstraint(const NameIndex& names, std::string_view text, bool email) const;

  static constexpr size_t kNoName = std::string::npos;
  const Certificate& leaf_;
  NameIndex dns_, emails_, uris_, directories_;
  IpIndex ips_;
  SequenceIds locals_;
  size_t firstBadDns_ = kNoName, firstBadEmail_ = kNoName, firstUriFault_ = kNoName, firstUnusableUri_ = kNoName;
  std::vector<std::string> uriFaults_, uriHosts_;
  size_t directoryCount_ = 0;
  bool subjectListed_ = false;
};

LeafNames::Ordered::Ordered(const Certificate& leaf) : leaf_(leaf) {

  for (size_t i = 0; i < leaf.dnsNames.size(); ++i) {
    const std::string& name = leaf.dnsNames[i];
    if (!validDomain(name)) {
      firstBadDns_ = std::min(firstBadDns_, i);
      continue;
    }
    dns_.addDomain(name, 0, static_cast<uint32_t>(i));
  }
  dns_.build();

  // Local parts are compared exactly; each gets an id first.
  std::vector<std::pair<uint32_t, size_t>> validEmails;  // (index, position of '@')
  for (size_t i = 0; i < leaf.emailAddresses.size(); ++i) {
    const std::string_view address = leaf.emailAddresses[i];
    const size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size() || !validDomain(address.substr(at + 1))) {
      firstBadEmail_ = std::min(firstBadEmail_, i);
      continue;
    }
    validEmails.push_back({static_cast<uint32_t>(i), at});
    locals_.add({address.substr(0, at)});
  }
  locals_.build();
  for (size_t k = 0; k < validEmails.size(); ++k) {
    const auto [i, at] = validEmails[k];
    emails_.addDomain(std::string_view(leaf.emailAddresses[i]).substr(at + 1), locals_.ids()[k], i);
  }
  emails_.build();

  for (size_t i = 0; i < leaf.uris.size(); ++i) {
    Result<std::string> host = uriHost(leaf.uris[i]);
    uriHosts_.push_back(host ? *host : std::string());
    if (!host) {
      uriFaults_.push_back(host.error().text());
      firstUriFault_ = std::min(firstUriFault_, i);
    } else {
      uriFaults_.emplace_back();
      if (!validDomain(*host)) firstUnusableUri_ = std::min(firstUnusableUri_, i);
      else uris_.addDomain(*host, 0, static_cast<uint32_t>(i));
    }
  }
  uris_.build();

  // The subject (when it has RDNs) first, then the alternative names.
  auto addDirectory = [&](const Name& name) {
    std::vector<std::string> keys;
    keys.reserve(name.rdns.size());
    for (const auto& rdn : name.rdns) keys.push_back(rdnKey(rdn));
    directories_.add({keys.begin(), keys.end()}, 0, static_cast<uint32_t>(directoryCount_++));
  };
  if (!leaf.subject.rdns.empty()) addDirectory(leaf.subject);
  subjectListed_ = directoryCount_ == 1;
  for (const auto& name : leaf.directoryNames) addDirectory(name);
  directories_.build();

  for (size_t i = 0; i < leaf.ipAddresses.size(); ++i) ips_.add(leaf.ipAddresses[i], static_cast<uint32_t>(i));
  ips_.build();
}

LeafNames::Ordered::Constraint LeafNames::Ordered::domainConstraint(const NameIndex& names, std::string_view text, bool email) const {
  if (text.empty()) return {names.all(), true};
  std::string low;
  std::vector<std::string_view> labels;
  auto node = [&](std::string_view domain) {
    low = lowered(domain);
    // No name has more labels than the deepest; the leaf's domains have no empty labels. A
    // constraint beyond the one or with the other finds no node.
    if (!labelsLastFirst(low, &labels, names.depth())) return kNone;
    return names.find(labels);
  };
  if (email && text.find('@') != std::string_view::npos) {
    const size_t at = text.rfind('@');
    const uint32_t local = locals_.find({text.substr(0, at)});
    const uint32_t n = node(text.substr(at + 1));
    if (local == kNone || n == kNone) return {};
    return {names.at(n, local), false};
  }
  if (text[0] == '.') {
    if (text.size() == 1) return {names.named(), false};  // "." : any name with a label
    return {names.below(node(text.substr(1))), false};
  }
  const uint32_t n = node(text);
  return {email ? names.at(n) : names.atOrBelow(n), false};
}

Status LeafNames::Ordered::check(const NameConstraints& nc) const {
  int count = 0;
  auto q = [](const std::string& s) { return quoteText(s); };
  auto runs = [&](const NameIndex& names, const std::vector<std::string>& list, bool email, bool* firstEverything) {
    std::vector<Run> out;
    out.reserve(list.size());
    for (size_t j = 0; j < list.size(); ++j) {
      const Constraint c = domainConstraint(names, list[j], email);
      if (j == 0 && firstEverything) *firstEverything = c.everything;
      out.push_back(c.run);
    }
    return out;
  };

  {
    const auto permitted = runs(dns_, nc.permittedDns, false, nullptr), excluded = runs(dns_, nc.excludedDns, false, nullptr);
    Steps steps;
    steps.unreadable = firstBadDns_;
    excludedAndPermitted(dns_.minimum(), excluded, permitted, &steps);
    const Outcome o = decide(&count, leaf_.dnsNames.size(), excluded.size(), permitted.size(), steps);
    if (Status e = failureOf(
            o, [&](size_t i) { return "DNS name " + q(leaf_.dnsNames[i]); },
            [&](size_t j) { return q(nc.excludedDns[j]); },
            [&](size_t i) { return Error("x509: cannot parse dnsName " + q(leaf_.dnsNames[i])); }, none); !e)
      return e;
  }

  {
    const auto permitted = runs(emails_, nc.permittedEmail, true, nullptr),
               excluded = runs(emails_, nc.excludedEmail, true, nullptr);
    Steps steps;
    steps.unreadable = firstBadEmail_;
    excludedAndPermitted(emails_.minimum(), excluded, permitted, &steps);
    const Outcome o = decide(&count, leaf_.emailAddresses.size(), excluded.size(), permitted.size(), steps);
    if (Status e = failureOf(
            o, [&](size_t i) { return "email address " + q(leaf_.emailAddresses[i]); },
            [&](size_t j) { return q(nc.excludedEmail[j]); },
            [&](size_t i) { return Error("x509: cannot parse rfc822Name " + q(leaf_.emailAddresses[i])); }, none); !e)
      return e;
  }

  if (leaf_.sanHasBadIp && (!nc.permittedIp.empty() || !nc.excludedIp.empty()))
    return notAuthorizedForName("IP address of unsupported length");
  {
    std::vector<Run> permitted, excluded;
    for (const auto& n : nc.permittedIp) permitted.push_back(ips_.range(n));
    for (const auto& n : nc.excludedIp) excluded.push_back(ips_.range(n));
    Steps steps;
    excludedAndPermitted(ips_.minimum(), excluded, permitted, &steps);
    const Outcome o = decide(&count, leaf_.ipAddresses.size(), excluded.size(), permitted.size(), steps);
    if (Status e = failureOf(
            o, [&](size_t i) { return "IP address " + ipText(leaf_.ipAddresses[i]); },
            [&](size_t j) { return ipNetText(nc.excludedIp[j]); }, noError, none); !e)
      return e;
  }

  if (!nc.permittedUri.empty() || !nc.excludedUri.empty()) {
    bool excludedFirstEverything = false, permittedFirstEverything = false;
    const auto permitted = runs(uris_, nc.permittedUri, false, &permittedFirstEverything),
               excluded = runs(uris_, nc.excludedUri, false, &excludedFirstEverything);
    Steps steps;
    steps.unreadable = firstUriFault_;
    excludedAndPermitted(uris_.minimum(), excluded, permitted, &steps);
    // A host that is not a domain meets only the empty constraint and cannot be compared with
    // any other: at such a name the first constraint tried decides.
    const size_t h = firstUnusableUri_;
    if (h != std::string::npos) {
      if (!excluded.empty()) {
        if (h < steps.excluded) {
          steps.excluded = h;
          steps.excludedBy = 0;
          steps.excludedFailure = excludedFirstEverything ? Failure::excluded : Failure::unusable;
        }
      } else if (!permitted.empty() && !permittedFirstEverything && h < steps.permitted) {
        steps.permitted = h;
        steps.permittedFailure = Failure::unusable;
      }
    }
    const Outcome o = decide(&count, leaf_.uris.size(), excluded.size(), permitted.size(), steps);
    if (Status e = failureOf(
            o, [&](size_t i) { return "URI " + q(leaf_.uris[i]); }, [&](size_t j) { return q(nc.excludedUri[j]); },
            [&](size_t i) { return notAuthorizedForName(uriFaults_[i]); },
            [&](size_t i) { return "x509: internal error: cannot parse domain " + q(uriHosts_[i]); }); !e)
      return e;
  }

  if (leaf_.sanHasBadDirectoryName && (!nc.permittedDirectory.empty() || !nc.excludedDirectory.empty()))
    return notAuthorizedForName("undecodable directory name");
  if (nc.permittedDirectory.empty() && nc.excludedDirectory.empty()) return ok();
  auto directoryRun = [&](const Name& n) {
    if (n.rdns.size() > directories_.depth()) return Run{};
    std::vector<std::string> keys;
    keys.reserve(n.rdns.size());
    for (const auto& rdn : n.rdns) keys.push_back(rdnKey(rdn));
    return directories_.atOrBelow(directories_.find({keys.begin(), keys.end()}));
  };
  std::vector<Run> permitted, excluded;
  for (const auto& n : nc.permittedDirectory) permitted.push_back(directoryRun(n));
  for (const auto& n : nc.excludedDirectory) excluded.push_back(directoryRun(n));
  Steps steps;
  excludedAndPermitted(directories_.minimum(), excluded, permitted, &steps);
  const Outcome o = decide(&count, directoryCount_, excluded.size(), permitted.size(), steps);
  return failureOf(
      o,
      [&](size_t i) {
        return std::string(subjectListed_ && i == 0 ? "directory name (subject)" : "directory name (alternative name)");
      },
      [](size_t) { return std::string("(directory name)"); }, noError, none);
}

LeafNames::LeafNames(const Certificate& leaf) : names_(std::make_unique<const Ordered>(leaf)) {}
LeafNames::~LeafNames() = default;
LeafNames::LeafNames(LeafNames&&) noexcept = default;
LeafNames& LeafNames::operator=(LeafNames&&) noexcept = default;

Status LeafNames::check(const NameConstraints& constraints) const { return names_->check(constraints); }

}  // namespace cb::x509::detail
