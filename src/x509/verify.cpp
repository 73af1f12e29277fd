// Chain building: depth first from the leaf, roots before intermediates, every chain kept.
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/quote.h"
#include "x509/internal.h"

namespace cb::x509 {

using namespace detail;

namespace {

constexpr int kMaxSignatureChecks = 100;
// Ed25519 hashes the whole signed data again for every key, so a megabyte certificate under
// many Ed25519 candidates costs a hundred megabytes of hashing; such checks also count their
// bytes, and past this many the search ends as past the check cap.
constexpr size_t kMaxEd25519Bytes = size_t{16} << 20;

enum class Role { leaf, intermediate, root };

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

struct Search {
  Search(const VerifyOptions& o, Instant a) : options(o), at(a) {}

  const VerifyOptions& options;
  Instant at;
  int signatureChecks = 0;
  size_t ed25519Bytes = 0;
  // Made when the first candidate with name constraints turns up: every such check is against
  // the leaf's names. A candidate may turn up on many paths; its verdict is made once.
  std::optional<LeafNames> leafNames;
  std::unordered_map<const Certificate*, Status> constraintVerdicts;
  // Each certificate's signed bytes, hashed once for all the candidate keys tried on them.
  std::unordered_map<const Certificate*, SignedData> signedData;

  Status nameConstraints(const Certificate& leaf, const Certificate& candidate) {
    auto [it, added] = constraintVerdicts.try_emplace(&candidate);
    if (added) {
      if (!leafNames) leafNames.emplace(leaf);
      it->second = leafNames->check(candidate.nameConstraints);
    }
    return it->second;
  }
};

// Tests (b) to (g) of a candidate whose signature verified, or of the leaf itself (with an
// empty chain and no search).
Status isValid(const Certificate& c, Role role, const Chain& chain, Instant at, Search* s) {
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
    if (Status e = s->nameConstraints(*chain.front(), c); !e) return e;
  }
  const auto& bc = c.basicConstraints;
  if (role == Role::intermediate && (!bc.present || !bc.isCA))
    return Error("x509: certificate is not authorized to sign other certificates");
  if (role != Role::leaf && bc.present && bc.maxPathLen) {
    const size_t intermediatesBelow = chain.size() - 1;
    if (intermediatesBelow > static_cast<size_t>(*bc.maxPathLen))
      return Error("x509: too many intermediates for path length constraint");
  }
  return ok();
}

bool sameCertificate(const Certificate& a, const Certificate& b) {
  return &a == &b || (a.fingerprint == b.fingerprint && a.der == b.der);
}

// Extends `chain` (its top is the certificate whose issuer is sought) with every acceptable
// candidate; complete chains go to `out`. Returns the failure to report when none was found.
Status buildChains(Search& s, Chain& chain, std::vector<Chain>* out) {
  // Every level costs a signature check, so the signature cap bounds the depth too.
  const Certificate& top = *chain.back();
  SignedData& signedData = s.signedData.try_emplace(&top, top.tbs()).first->second;
  Status err, hintErr;  // the last candidate's outcome; the first signature failure
  const Certificate* hintCert = nullptr;
  size_t found = 0;

  auto consider = [&](Role role, const std::shared_ptr<const Certificate>& candidate) {
    for (const auto& c : chain)
      if (sameCertificate(*c, *candidate)) return;
    // Only a key without a verdict for this certificate yet makes a check hash anything.
    if (top.signatureAlgorithm == SignatureAlgorithm::ed25519 &&
        candidate->publicKey.kind == PublicKeyKind::ed25519 && s.ed25519Bytes <= kMaxEd25519Bytes &&
        signedData.verdict(candidate->publicKey.spki) == nullptr)
      s.ed25519Bytes += top.tbsSize;
    if (++s.signatureChecks > kMaxSignatureChecks || s.ed25519Bytes > kMaxEd25519Bytes) {
      s.signatureChecks = kMaxSignatureChecks + 1;  // the outcome is settled for every candidate
      err = Error("x509: signature check attempts limit reached while verifying certificate chain");
      return;
    }
    Status sig = checkSignatureFrom(top, *candidate, signedData);
    if (!sig) {
      if (hintErr) {
        hintErr = sig.error();
        hintCert = candidate.get();
      }
      return;
    }
    err = isValid(*candidate, role, chain, s.at, &s);
    if (!err) return;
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
    for (size_t i : pool->candidates(top)) {
      // Past the cap every candidate fails the same way: the outcome is settled.
      if (s.signatureChecks > kMaxSignatureChecks) break;
      consider(role, pool->certificates()[i]);
    }
  }

  if (found > 0) return ok();
  if (!err) return err;
  std::string text = "x509: certificate signed by unknown authority";
  if (!hintErr) {
    std::string name = hintCert->subject.commonName;
    if (name.empty())
      name = !hintCert->subject.organization.empty() ? hintCert->subject.organization
                                                     : "serial:" + hintCert->serialDecimal();
    text += " (possibly because of " + quoteText(hintErr.error().text()) +
            " while trying to verify candidate authority certificate " + quoteText(name) + ")";
  }
  return Error(text);
}

}  // namespace

Result<std::vector<Chain>> verify(const std::shared_ptr<const Certificate>& leaf, const VerifyOptions& options) {
  if (!leaf) return Error("x509: no certificate to verify");
  const Instant at = instantOf(options);
  if (Status e = isValid(*leaf, Role::leaf, {}, at, nullptr); !e) return e.error();
  Search s{options, at};
  Chain chain{leaf};
  std::vector<Chain> chains;
  if (Status e = buildChains(s, chain, &chains); !e) return e.error();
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
