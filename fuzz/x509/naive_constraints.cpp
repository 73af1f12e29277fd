/*
 * Decides whether the names in a certificate are allowed by one set of name constraints, giving no
 * value if they are and an error text if not. The names are taken in a fixed order: DNS, email,
 * IP, URI, then the subject and the alternative directory names. Each goes through checkOne with a
 * matcher for its form, against the excluded constraints first and the permitted ones after. One
 * comparison counter runs through the whole call, and the first failure ends it, so the order also
 * decides which error is reported.
 */
#include "naive_constraints.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "x509/der.h"

namespace fuzzref {

namespace {

using cb::quoteText;
using cb::x509::Bytes;
using cb::x509::IpNet;
using cb::x509::Name;
namespace der = cb::x509::der;

// The limit itself is still allowed: 500 names against 500 constraints make exactly 250000 and
// pass, one more comparison fails.
constexpr int kMaxComparisons = 250000;

// A comparison either answers or fails with a text.
struct Match {
  // Means something only while fault is empty, which is why checkOne looks at fault first.
  bool holds = false;
  std::string fault;  // non-empty: the comparison could not be made
};

std::string notAuthorized(const std::string& detail) {
  return "x509: a root or intermediate certificate is not authorized to sign for this name: " + detail;
}

// ASCII only and independent of the locale; bytes from 0x80 up stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Labels separated by single dots, each of printable ASCII other than space; "" too.
bool validDomain(std::string_view d) {
  if (d.empty()) return true;
  // Length of the current label. Zero at a dot means a leading or doubled dot, and zero at the end
  // means a trailing one, so ".a", "a..b" and "a." are all refused.
  size_t label = 0;
  for (char c : d) {
    const auto b = static_cast<uint8_t>(c);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (b < 33 || b > 126) {
      return false;
    } else {
      ++label;
    }
  }
  return label > 0;
}

// A plain constraint covers the domain itself and everything below it; one with a leading dot
// covers only what is below. For "a.example.com" against "example.com", cut is 13 - 11 = 2 and the
// character before it is a dot, so it matches. For "badexample.com" cut is 3 and that character is
// 'd', so it does not.
Match matchDomain(std::string_view domain, std::string_view constraint, bool domainValid) {
  if (constraint.empty()) return {true, {}};
  // Comes after the test for an empty constraint, which therefore matches even a domain that is
  // not valid. Only URI hosts can arrive here invalid; the other callers have checked theirs.
  if (!domainValid) return {false, "x509: internal error: cannot parse domain " + quoteText(domain)};
  const bool below = constraint[0] == '.';
  if (below) constraint.remove_prefix(1);
  if (!validDomain(constraint)) return {false, "x509: internal error: cannot parse domain " + quoteText(constraint)};
  // Reached when the constraint was a lone dot.
  if (constraint.empty()) return {!domain.empty(), {}};
  // Keeps the unsigned subtraction below from wrapping.
  if (domain.size() < constraint.size()) return {};
  const size_t cut = domain.size() - constraint.size();
  if (!equalFold(domain.substr(cut), constraint)) return {};
  if (cut == 0) return {!below, {}};
  return {domain[cut - 1] == '.', {}};
}

// A constraint with '@' names one mailbox, one with a leading dot the domains below it, and any
// other exactly one host: unlike for DNS names, "example.com" does not cover "a.example.com". The
// local part is compared with case, the domain without.
Match matchEmail(const std::string& local, const std::string& domain, std::string_view constraint) {
  if (constraint.empty()) return {true, {}};
  if (constraint.find('@') != std::string_view::npos) {
    const size_t at = constraint.rfind('@');
    return {local == constraint.substr(0, at) && equalFold(domain, constraint.substr(at + 1)), {}};
  }
  if (constraint[0] == '.') return matchDomain(domain, constraint, true);
  return {equalFold(domain, constraint), {}};
}

bool matchIp(const Bytes& ip, const IpNet& net) {
  if (ip.size() != net.ip.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i)
    if ((ip[i] & net.mask[i]) != (net.ip[i] & net.mask[i])) return false;
  return true;
}

// The host of "scheme://[userinfo@]host[:port]/...", or the reason there is none to compare.
bool uriHost(const std::string& uri, std::string* host, std::string* fault) {
  std::string_view rest = uri;
  const size_t colon = rest.find(':');
  // A colon is the scheme's only if it comes before any '/', '?' or '#'. Without a "//" after it,
  // as in "mailto:x", h stays empty and the URI is refused below.
  if (colon != std::string_view::npos && colon < rest.find_first_of("/?#")) rest.remove_prefix(colon + 1);
  std::string_view h;
  if (rest.substr(0, 2) == "//") {
    h = rest.substr(2);
    h = h.substr(0, h.find_first_of("/?#"));
    const size_t at = h.rfind('@');
    if (at != std::string_view::npos) h.remove_prefix(at + 1);
  }
  const bool bracketed = !h.empty() && h[0] == '[';
  const size_t port = h.rfind(':');
  // The colons inside a bracketed host belong to an IPv6 address, so nothing is cut there.
  if (!bracketed && port != std::string_view::npos) h = h.substr(0, port);
  if (h.empty()) {
    *fault = "URI with empty host (" + quoteText(uri) + ") cannot be matched against constraints";
    return false;
  }
  unsigned char addr[16];
  // An address is reported as a fault instead of a mismatch, because a mismatch would let it slip
  // past the excluded constraints.
  if (bracketed || inet_pton(AF_INET, std::string(h).c_str(), addr) == 1) {
    *fault = "URI with IP (" + quoteText(uri) + ") cannot be matched against constraints";
    return false;
  }
  *host = std::string(h);
  return true;
}

std::string ipText(const Bytes& ip) {
  char buf[64] = {};
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::string netText(const IpNet& n) {
  int bits = 0;
  for (uint8_t b : n.mask) bits += __builtin_popcount(b);
  return ipText(n.ip) + "/" + std::to_string(bits);
}

// One RDN as its sorted attributes: string values folded (ASCII case, outer spaces dropped,
// inner runs of spaces made one), other values raw.
std::vector<std::string> rdnKey(const Bytes& rdn) {
  std::vector<std::string> out;
  der::Context ctx{der::Mode::lax, {}};
  der::Reader top(rdn, &ctx), set;
  if (!top.read(der::kSet, &set)) return out;
  while (!set.empty()) {
    der::Reader atv, value;
    der::Span type;
    der::Tag tag;
    if (!set.read(der::kSequence, &atv) || !atv.readOid(&type) || !atv.readAny(&tag, &value)) break;
    std::string key(type.begin(), type.end());
    key.push_back('\0');
    std::string text;
    const bool isString = tag == der::kBmpString || tag == der::kUniversalString || tag == der::kUtf8String ||
                          tag == der::kPrintableString || tag == der::kIa5String || tag == der::kT61String ||
                          tag == der::kVisibleString || tag == der::kNumericString;
    if (!isString) {
      // The tag keeps values of different types apart even when their bytes are equal.
      key += std::to_string(tag) + ":";
      key.append(value.rest().begin(), value.rest().end());
    } else if (der::decodeString(tag, value.rest(), &text, &ctx)) {
      // The same prefix for all string types lets a PrintableString equal a UTF8String with the
      // same text.
      key += "s:";
      bool space = false;
      for (char c : text) {
        if (c == ' ') {
          // A space is only remembered here and written once another character follows, so runs
          // shrink to one and trailing spaces vanish: "Foo   Bar " gives "foo bar".
          space = true;
          continue;
        }
        if (space && key.back() != ':') key.push_back(' ');
        space = false;
        key.push_back(lower(c));
      }
    }
    out.push_back(std::move(key));
  }
  // The attributes of an RDN form a set, so their order must not affect the comparison.
  std::sort(out.begin(), out.end());
  return out;
}

// The constraint must equal the leading RDNs of the name: C=US, O=x covers C=US, O=x, CN=y. An
// empty constraint covers every name. Keys are built only for RDNs whose bytes differ.
bool matchDirectory(const Name& name, const Name& constraint) {
  if (constraint.rdns.size() > name.rdns.size()) return false;
  for (size_t i = 0; i < constraint.rdns.size(); ++i)
    if (name.rdns[i] != constraint.rdns[i] && rdnKey(name.rdns[i]) != rdnKey(constraint.rdns[i])) return false;
  return true;
}

// One name against the excluded, then the permitted constraints of its form.
template <typename C>
std::optional<std::string> checkOne(int* count, const std::string& shown, const std::vector<C>& permitted,
                                    const std::vector<C>& excluded, const std::function<Match(const C&)>& match,
                                    const std::function<std::string(const C&)>& text) {
  *count += static_cast<int>(std::min<size_t>(excluded.size(), kMaxComparisons + 1));
  // The whole list is counted before the first comparison, even if an early match would end the
  // loop. Clamping the size to 250001 keeps the sum within an int.
  if (*count > kMaxComparisons) return "x509: too many name constraint comparisons";
  for (const auto& c : excluded) {
    const Match m = match(c);
    if (!m.fault.empty()) return notAuthorized(m.fault);
    if (m.holds) return notAuthorized(shown + " is excluded by constraint " + text(c));
  }
  *count += static_cast<int>(std::min<size_t>(permitted.size(), kMaxComparisons + 1));
  if (*count > kMaxComparisons) return "x509: too many name constraint comparisons";
  // Without permitted constraints of this form, whatever was not excluded is allowed.
  if (permitted.empty()) return std::nullopt;
  for (const auto& c : permitted) {
    const Match m = match(c);
    // A fault refuses the name even if a later constraint would have permitted it.
    if (!m.fault.empty()) return notAuthorized(m.fault);
    if (m.holds) return std::nullopt;
  }
  return notAuthorized(shown + " is not permitted by any constraint");
}

}  // namespace

std::optional<std::string> checkNameConstraints(const cb::x509::Certificate& leaf,
                                                const cb::x509::NameConstraints& nc) {
  int count = 0;
  const std::function<std::string(const std::string&)> quoted = [](const std::string& s) { return quoteText(s); };
  // Names are checked for form even when there are no DNS constraints. A '*' counts as an ordinary
  // character, so a wildcard is compared literally.
  for (const auto& name : leaf.dnsNames) {
    if (!validDomain(name)) return "x509: cannot parse dnsName " + quoteText(name);
    if (auto e = checkOne<std::string>(
            &count, "DNS name " + quoteText(name), nc.permittedDns, nc.excludedDns,
            [&](const std::string& c) { return matchDomain(name, c, true); }, quoted))
      return e;
  }
  for (const auto& address : leaf.emailAddresses) {
    const size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size() || !validDomain(address.substr(at + 1)))
      return "x509: cannot parse rfc822Name " + quoteText(address);
    const std::string local = address.substr(0, at), domain = address.substr(at + 1);
    if (auto e = checkOne<std::string>(
            &count, "email address " + quoteText(address), nc.permittedEmail, nc.excludedEmail,
            [&](const std::string& c) { return matchEmail(local, domain, c); }, quoted))
      return e;
  }
  // Such an address cannot be compared, so it is refused as soon as any IP constraint exists, and
  // ignored otherwise.
  if (leaf.sanHasBadIp && (!nc.permittedIp.empty() || !nc.excludedIp.empty()))
    return notAuthorized("IP address of unsupported length");
  for (const auto& ip : leaf.ipAddresses) {
    if (auto e = checkOne<IpNet>(
            &count, "IP address " + ipText(ip), nc.permittedIp, nc.excludedIp,
            [&](const IpNet& c) { return Match{matchIp(ip, c), {}}; }, netText))
      return e;
  }
  for (const auto& uri : leaf.uris) {
    // Skipped before parsing, so that a URI without a host is refused only when there are URI
    // constraints.
    if (nc.permittedUri.empty() && nc.excludedUri.empty()) continue;
    std::string host, fault;
    if (!uriHost(uri, &host, &fault)) return notAuthorized(fault);
    const bool valid = validDomain(host);
    if (auto e = checkOne<std::string>(
            &count, "URI " + quoteText(uri), nc.permittedUri, nc.excludedUri,
            [&](const std::string& c) { return matchDomain(host, c, valid); }, quoted))
      return e;
  }
  if (leaf.sanHasBadDirectoryName && (!nc.permittedDirectory.empty() || !nc.excludedDirectory.empty()))
    return notAuthorized("undecodable directory name");
  if (nc.permittedDirectory.empty() && nc.excludedDirectory.empty()) return std::nullopt;
  const std::function<std::string(const Name&)> dirText = [](const Name&) { return std::string("(directory name)"); };
  auto dir = [&](const Name& name, const std::string& shown) {
    return checkOne<Name>(
        &count, shown, nc.permittedDirectory, nc.excludedDirectory,
        [&](const Name& c) { return Match{matchDirectory(name, c), {}}; }, dirText);
  };
  // An empty subject names nothing; checking it would fail against any non-empty permitted
  // constraint.
  if (!leaf.subject.rdns.empty()) {
    if (auto e = dir(leaf.subject, "directory name (subject)")) return e;
  }
  for (const auto& name : leaf.directoryNames) {
    if (auto e = dir(name, "directory name (alternative name)")) return e;
  }
  return std::nullopt;
}

}  // namespace fuzzref
