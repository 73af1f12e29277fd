// Chain building: depth first from the leaf, roots before intermediates, every chain kept.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "base/quote.h"
#include "x509/internal.h"

namespace cb::x509 {

using namespace detail;

namespace {

constexpr int kMaxSignatureChecks = 100;
constexpr int kMaxConstraintComparisons = 250000;

enum class Role { leaf, intermediate, root };

Error notAuthorizedForName(const std::string& detail) {
  return Error("x509: a root or intermediate certificate is not authorized to sign for this name: " + detail);
}

// ASCII case folding only, as in the "C" locale; the names compared here are IA5 text.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// --- name matching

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

// The domain's last labels equal the constraint's labels (ASCII case folded); a constraint
// with a leading dot needs at least one more label. `domainValid` is validDomain(domain),
// worked out once per name by the caller: this runs up to 250000 times per issuing
// certificate, and a hostile name may be long.
Result<bool> matchDomain(std::string_view domain, std::string_view constraint, bool domainValid) {
  if (constraint.empty()) return true;
  if (!domainValid) return Error("x509: internal error: cannot parse domain " + quoteUnicodeText(domain));
  bool subdomainsOnly = constraint[0] == '.';
  if (subdomainsOnly) constraint.remove_prefix(1);
  if (!validDomain(constraint))
    return Error("x509: internal error: cannot parse domain " + quoteUnicodeText(constraint));
  if (constraint.empty()) return !domain.empty();  // "." : any name with a label
  if (domain.size() < constraint.size()) return false;
  const size_t cut = domain.size() - constraint.size();
  if (!equalAsciiFold(domain.substr(cut), constraint)) return false;
  if (cut == 0) return !subdomainsOnly;
  return domain[cut - 1] == '.';
}

struct Mailbox {
  std::string local, domain;
};

// A mailbox constraint names one mailbox (local part exact), a host names the mailboxes on
// that host, ".domain" those on hosts below it; domains compare without regard to ASCII case.
Result<bool> matchEmail(const Mailbox& m, std::string_view constraint) {
  if (constraint.empty()) return true;
  if (constraint.find('@') != std::string_view::npos) {
    size_t at = constraint.rfind('@');
    return m.local == constraint.substr(0, at) && equalAsciiFold(m.domain, constraint.substr(at + 1));
  }
  if (!constraint.empty() && constraint[0] == '.') return matchDomain(m.domain, constraint, true);
  return equalAsciiFold(m.domain, constraint);
}

bool matchIp(const Bytes& ip, const IpNet& net) {
  if (ip.size() != net.ip.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i)
    if ((ip[i] & net.mask[i]) != (net.ip[i] & net.mask[i])) return false;
  return true;
}

// Host of "scheme://[userinfo@]host[:port]/...", without the port.
Result<std::string> uriHost(const std::string& uri) {
  std::string_view rest = uri;
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon < rest.find_first_of("/?#")) rest.remove_prefix(colon + 1);
  std::string_view host;
  if (rest.substr(0, 2) == "//") {
    host = rest.substr(2);
    host = host.substr(0, host.find_first_of("/?#"));
    size_t at = host.rfind('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
  }
  if (host.empty()) return Error("URI with empty host (" + quoteUnicodeText(uri) + ") cannot be matched against constraints");
  unsigned char addr[16];
  size_t portColon = host.rfind(':');
  if (host[0] != '[' && portColon != std::string_view::npos) host = host.substr(0, portColon);
  if (host[0] == '[' || inet_pton(AF_INET, std::string(host).c_str(), addr) == 1)
    return Error("URI with IP (" + quoteUnicodeText(uri) + ") cannot be matched against constraints");
  return std::string(host);
}

std::string ipText(const Bytes& ip) {
  char buf[64] = {};
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::string ipNetText(const IpNet& n) {
  int bits = 0;
  for (uint8_t b : n.mask) bits += __builtin_popcount(b);
  return ipText(n.ip) + "/" + std::to_string(bits);
}

// One RDN (SET OF AttributeTypeAndValue) as comparable entries: string values by their text,
// ASCII case folded, outer spaces removed and inner runs of spaces collapsed; others raw.
std::vector<std::string> rdnKey(const Bytes& rdn) {
  std::vector<std::string> out;
  der::Context ctx{der::Mode::lax, {}};
  der::Reader top(rdn, &ctx), set;
  if (!top.read(der::kSet, &set)) return out;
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
    out.push_back(std::move(key));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A name with the comparable form of each RDN, made once per check: names and subtrees may
// hold many RDNs, and each pair of them may be compared.
struct KeyedName {
  const Name* name = nullptr;
  std::vector<std::vector<std::string>> keys;  // rdnKey of each RDN
};

KeyedName keyed(const Name& n) {
  KeyedName k{&n, {}};
  k.keys.reserve(n.rdns.size());
  for (const auto& rdn : n.rdns) k.keys.push_back(rdnKey(rdn));
  return k;
}

std::vector<KeyedName> keyed(const std::vector<Name>& names) {
  std::vector<KeyedName> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(keyed(n));
  return out;
}

// A name is within a directory subtree when the subtree's RDNs begin its RDN sequence.
bool matchDirectory(const KeyedName& name, const KeyedName& constraint) {
  const auto& nr = name.name->rdns;
  const auto& cr = constraint.name->rdns;
  if (cr.size() > nr.size()) return false;
  for (size_t i = 0; i < cr.size(); ++i)
    if (nr[i] != cr[i] && name.keys[i] != constraint.keys[i]) return false;
  return true;
}

// Tests one name against the excluded, then the permitted constraints of its form. A form
// without permitted constraints is not restricted.
template <typename N, typename C, typename M, typename T>
std::optional<Error> checkName(int* count, const std::string& kind, const std::string& shown, const N& name,
                               const std::vector<C>& permitted, const std::vector<C>& excluded, M match,
                               T constraintText) {
  *count += static_cast<int>(excluded.size());
  if (*count > kMaxConstraintComparisons) return Error("x509: too many name constraint comparisons");
  for (const auto& c : excluded) {
    Result<bool> m = match(name, c);
    if (!m) return notAuthorizedForName(m.error().text());
    if (*m) return notAuthorizedForName(kind + shown + " is excluded by constraint " + constraintText(c));
  }
  *count += static_cast<int>(permitted.size());
  if (*count > kMaxConstraintComparisons) return Error("x509: too many name constraint comparisons");
  if (permitted.empty()) return std::nullopt;
  for (const auto& c : permitted) {
    Result<bool> m = match(name, c);
    if (!m) return notAuthorizedForName(m.error().text());
    if (*m) return std::nullopt;
  }
  return notAuthorizedForName(kind + shown + " is not permitted by any constraint");
}

std::optional<Error> checkNameConstraints(const Certificate& leaf, const NameConstraints& nc) {
  int count = 0;
  auto q = [](const std::string& s) { return quoteUnicodeText(s); };
  for (const auto& dns : leaf.dnsNames) {
    std::vector<std::string_view> labels;
    if (!reverseLabels(dns, &labels)) return Error("x509: cannot parse dnsName " + quoteUnicodeText(dns));
    if (auto e = checkName(&count, "DNS name ", quoteUnicodeText(dns), dns, nc.permittedDns, nc.excludedDns,
                           [](const std::string& n, const std::string& c) { return matchDomain(n, c, true); }, q))
      return e;
  }
  for (const auto& email : leaf.emailAddresses) {
    Mailbox m;
    size_t at = email.rfind('@');
    std::vector<std::string_view> labels;
    if (at == std::string::npos || at == 0 || !reverseLabels(email.substr(at + 1), &labels) ||
        at + 1 == email.size())
      return Error("x509: cannot parse rfc822Name " + quoteUnicodeText(email));
    m.local = email.substr(0, at);
    m.domain = email.substr(at + 1);
    if (auto e = checkName(&count, "email address ", quoteUnicodeText(email), m, nc.permittedEmail, nc.excludedEmail,
                           [](const Mailbox& n, const std::string& c) { return matchEmail(n, c); }, q))
      return e;
  }
  if (leaf.sanHasBadIp && (!nc.permittedIp.empty() || !nc.excludedIp.empty()))
    return notAuthorizedForName("IP address of unsupported length");
  for (const auto& ip : leaf.ipAddresses) {
    if (auto e = checkName(
            &count, "IP address ", ipText(ip), ip, nc.permittedIp, nc.excludedIp,
            [](const Bytes& n, const IpNet& c) -> Result<bool> { return matchIp(n, c); }, ipNetText))
      return e;
  }
  for (const auto& uri : leaf.uris) {
    if (nc.permittedUri.empty() && nc.excludedUri.empty()) continue;
    Result<std::string> host = uriHost(uri);
    if (!host) return notAuthorizedForName(host.error().text());
    const bool hostValid = validDomain(*host);
    if (auto e = checkName(&count, "URI ", quoteUnicodeText(uri), *host, nc.permittedUri, nc.excludedUri,
                           [&](const std::string& n, const std::string& c) { return matchDomain(n, c, hostValid); }, q))
      return e;
  }
  if (leaf.sanHasBadDirectoryName && (!nc.permittedDirectory.empty() || !nc.excludedDirectory.empty()))
    return notAuthorizedForName("undecodable directory name");
  if (nc.permittedDirectory.empty() && nc.excludedDirectory.empty()) return std::nullopt;
  const std::vector<KeyedName> permittedDirectory = keyed(nc.permittedDirectory);
  const std::vector<KeyedName> excludedDirectory = keyed(nc.excludedDirectory);
  auto dirMatch = [](const KeyedName& n, const KeyedName& c) -> Result<bool> { return matchDirectory(n, c); };
  auto dirText = [](const KeyedName&) { return std::string("(directory name)"); };
  if (!leaf.subject.rdns.empty()) {
    if (auto e = checkName(&count, "directory name ", "(subject)", keyed(leaf.subject), permittedDirectory,
                           excludedDirectory, dirMatch, dirText))
      return e;
  }
  for (const auto& dir : leaf.directoryNames) {
    if (auto e = checkName(&count, "directory name ", "(alternative name)", keyed(dir), permittedDirectory,
                           excludedDirectory, dirMatch, dirText))
      return e;
  }
  return std::nullopt;
}

// The verification instant: whole seconds and a fraction in [0, 1e9) nanoseconds.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

Instant instantOf(const VerifyOptions& o) {
  constexpr uint32_t kPerSecond = 1000000000;
  Instant at{o.time, o.nanoseconds};
  if (at.nanoseconds >= kPerSecond) {
    const int64_t carry = at.nanoseconds / kPerSecond;
    at.nanoseconds %= kPerSecond;
    at.seconds = at.seconds > std::numeric_limits<int64_t>::max() - carry ? std::numeric_limits<int64_t>::max()
                                                                         : at.seconds + carry;
  }
  return at;
}

std::optional<Error> isValid(const Certificate& c, Role role, const Chain& chain, Instant at) {
  const int64_t now = at.seconds;
  if (!c.unhandledCriticalExtensions.empty())
    return Error("x509: unhandled critical extension (" + c.unhandledCriticalExtensions.front() + ")");
  if (!chain.empty() && chain.back()->issuer.der != c.subject.der)
    return Error("x509: issuer name does not match subject from issuing certificate");
  if (now < c.notBefore)
    return Error("x509: certificate has expired or is not yet valid: current time " + rfc3339(now) +
                 " is before " + rfc3339(c.notBefore));
  // Bounds are whole seconds: any fraction past notAfter is after it.
  if (now > c.notAfter || (now == c.notAfter && at.nanoseconds > 0))
    return Error("x509: certificate has expired or is not yet valid: current time " + rfc3339(now) +
                 " is after " + rfc3339(c.notAfter));
  if (role != Role::leaf && c.nameConstraints.present) {
    if (auto e = checkNameConstraints(*chain.front(), c.nameConstraints)) return e;
  }
  const auto& bc = c.basicConstraints;
  if (role == Role::intermediate && (!bc.present || !bc.isCA))
    return Error("x509: certificate is not authorized to sign other certificates");
  if (role != Role::leaf && bc.present && bc.maxPathLen) {
    const size_t intermediatesBelow = chain.size() - 1;
    if (intermediatesBelow > static_cast<size_t>(*bc.maxPathLen))
      return Error("x509: too many intermediates for path length constraint");
  }
  return std::nullopt;
}

struct Search {
  const VerifyOptions& options;
  Instant at;
  int signatureChecks = 0;
};

// Extends `chain` (its top is the certificate whose issuer is sought) with every acceptable
// candidate; complete chains go to `out`. Returns the failure to report when none was found.
std::optional<Error> buildChains(Search& s, Chain& chain, std::vector<Chain>* out) {
  // Every level costs a signature check, so the signature cap bounds the depth too.
  const Certificate& top = *chain.back();
  std::optional<Error> err, hintErr;
  const Certificate* hintCert = nullptr;
  size_t found = 0;

  auto consider = [&](Role role, const std::shared_ptr<const Certificate>& candidate) {
    for (const auto& c : chain)
      if (c->der == candidate->der) return;
    if (++s.signatureChecks > kMaxSignatureChecks) {
      err = Error("x509: signature check attempts limit reached while verifying certificate chain");
      return;
    }
    Status sig = checkSignatureFrom(top, *candidate);
    if (!sig) {
      if (!hintErr) {
        hintErr = sig.error();
        hintCert = candidate.get();
      }
      return;
    }
    err = isValid(*candidate, role, chain, s.at);
    if (err) return;
    if (role == Role::root) {
      Chain complete = chain;
      complete.push_back(candidate);
      out->push_back(std::move(complete));
      ++found;
    } else {
      const size_t before = out->size();
      chain.push_back(candidate);
      err = buildChains(s, chain, out);
      chain.pop_back();
      found += out->size() - before;
    }
  };

  for (const CertPool* pool : {s.options.roots, s.options.intermediates}) {
    if (!pool) continue;
    const Role role = pool == s.options.roots ? Role::root : Role::intermediate;
    for (size_t i : pool->candidates(top)) consider(role, pool->certificates()[i]);
  }

  if (found > 0) return std::nullopt;
  if (err) return err;
  std::string text = "x509: certificate signed by unknown authority";
  if (hintErr) {
    std::string name = hintCert->subject.commonName;
    if (name.empty())
      name = !hintCert->subject.organization.empty() ? hintCert->subject.organization
                                                     : "serial:" + hintCert->serialDecimal;
    text += " (possibly because of " + quoteUnicodeText(hintErr->text()) +
            " while trying to verify candidate authority certificate " + quoteUnicodeText(name) + ")";
  }
  return Error(text);
}

}  // namespace

Result<std::vector<Chain>> verify(const std::shared_ptr<const Certificate>& leaf, const VerifyOptions& options) {
  if (!leaf) return Error("x509: no certificate to verify");
  const Instant at = instantOf(options);
  if (auto e = isValid(*leaf, Role::leaf, {}, at)) return *e;
  Search s{options, at};
  Chain chain{leaf};
  std::vector<Chain> chains;
  if (auto e = buildChains(s, chain, &chains)) return *e;
  return chains;
}

std::string rfc3339(int64_t t) {
  int64_t days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  // Civil date from days since 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

}  // namespace cb::x509
