// Version 3 extensions: the understood ones are interpreted, an unknown critical one is only
// recorded (the verifier rejects it).
#include <algorithm>

#include <cctype>
#include <cstdio>
#include <limits>

#include "base/hex.h"
#include "base/quote.h"
#include "platform/address.h"
#include "x509/internal.h"

namespace cb::x509::detail {

using der::Context;
using der::Mode;
using der::Reader;
using der::Tag;

namespace {

// The class and the constructed bit are part of the tag, so a name tagged a2 isn't a dNSName and
// falls to the default branch. The directory name is constructed because its [4] wraps a complete
// Name, which parseName gets as contents.
constexpr Tag kEmail = der::contextTag(1), kDns = der::contextTag(2), kUri = der::contextTag(6),
              kIp = der::contextTag(7), kDirName = der::contextConstructed(4);

bool isIa5(Span s) {
  return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b < 0x80; });
}

std::string text(Span s) { return std::string(s.begin(), s.end()); }

// The checks a URI name must pass; fails with the reason.
Status uriFault(std::string_view uri) {
  for (char c : uri)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  auto isHex = [](char c) { return hexValue(static_cast<unsigned char>(c)) >= 0; };
  // The length test comes first so that "%4" at the end is refused without reading past it; "%41"
  // passes. The text is checked as it stands, without being unescaped.
  for (size_t i = 0; i < uri.size(); ++i)
    if (uri[i] == '%' && (i + 2 >= uri.size() || !isHex(uri[i + 1]) || !isHex(uri[i + 2])))
      return Error("invalid URL escape");
  std::string_view rest = uri;
  size_t colon = uri.find(':');
  size_t delim = uri.find_first_of("/?#");
  // A colon ends a scheme only if it comes before the first "/", "?" or "#": "a/b:c" has no scheme
  // and is a relative reference. With no such delimiter delim is npos, the largest value, so the
  // test still holds.
  if (colon != std::string_view::npos && colon < delim) {
    if (colon == 0) return Error("missing protocol scheme");
    bool scheme = std::isalpha(static_cast<unsigned char>(uri[0])) != 0;
    for (size_t i = 1; i < colon && scheme; ++i) {
      unsigned char c = static_cast<unsigned char>(uri[i]);
      scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme) return Error("first path segment in URL cannot contain colon");
    rest = uri.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::vector<std::string_view> labels;
    if (!host.empty() && !reverseLabels(host, &labels)) return Error("invalid domain");
  }
  return ok();
}

// RFC 5321 Mailbox: a dot-string or quoted-string local part, "@", a domain.
bool parseMailbox(std::string_view in, std::string* local, std::string* domain) {
  // Collects into l and writes the outputs only on success. Enclosing quotes and escaping
  // backslashes are dropped from the local part, so "a\"b"@example.com gives a"b.
  std::string l;
  size_t i = 0;
  if (!in.empty() && in[0] == '"') {
    for (i = 1;; ++i) {
      if (i >= in.size()) return false;
      char c = in[i];
      if (c == '"') {
        ++i;
        break;
      }
      if (c == '\\') {
        if (++i >= in.size()) return false;
        c = in[i];
        if (c < 32 || c > 126) return false;
      } else if (c < 32 || c > 126) {
        return false;
      }
      l.push_back(c);
    }
  } else {
    constexpr std::string_view atext = "!#$%&'*+-/=?^_`{|}~";
    // Starting as if a dot had just been seen lets one flag refuse a leading dot, two dots in a
    // row and, after the loop, a trailing dot or an empty part.
    bool lastDot = true;
    for (; i < in.size() && in[i] != '@'; ++i) {
      char c = in[i];
      if (c == '.') {
        if (lastDot) return false;
        lastDot = true;
      } else if (std::isalnum(static_cast<unsigned char>(c)) || atext.find(c) != std::string_view::npos) {
        lastDot = false;
      } else {
        return false;
      }
      l.push_back(c);
    }
    if (lastDot) return false;  // empty local part or trailing dot
  }
  if (i >= in.size() || in[i] != '@') return false;
  std::string_view d = in.substr(i + 1);
  std::vector<std::string_view> labels;
  if (d.empty() || !reverseLabels(d, &labels)) return false;
  *local = std::move(l);
  *domain = std::string(d);
  return true;
}

using Parser = Status (*)(Reader&, Certificate*, std::vector<std::string>*, bool* understood);

// Bits are numbered from the top of the first octet, while v holds bit i at 1 << i. Contents 05 a0
// leave the octet a0, with bits 0 and 2 set, so v is 1 + 4 = 5. Bit 8 is the top bit of a second
// octet; absent octets read as zeros, and bits past 8 are ignored.
Status keyUsage(Reader& in, Certificate* cert, std::vector<std::string>*, bool*) {
  // KeyUsage ::= BIT STRING
  Span bits;
  int unused;
  if (!in.readBitString(&bits, &unused)) return Error("x509: invalid key usage");
  uint16_t v = 0;
  for (int i = 0; i < 9; ++i) {
    size_t byte = static_cast<size_t>(i / 8);
    if (byte < bits.size() && (bits[byte] & (0x80 >> (i % 8)))) v |= static_cast<uint16_t>(1u << i);
  }
  cert->keyUsagePresent = true;
  cert->keyUsage = v;
  return ok();
}

Status basicConstraints(Reader& in, Certificate* cert, std::vector<std::string>*, bool*) {
  // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }
  Reader seq;
  bool ca = false;
  int64_t pathLen = 0;
  bool hasPathLen = false;
  // Both fields may be left out, so each is looked at before it is read. A cA that is present but
  // malformed is an error and doesn't fall back to false.
  if (!in.read(der::kSequence, &seq) || (seq.peekIs(der::kBoolean) && !seq.readBoolean(&ca)))
    return Error("x509: invalid basic constraints");
  if (seq.peekIs(der::kInteger)) {
    if (!seq.readInt64(&pathLen)) return Error("x509: invalid basic constraints");
    hasPathLen = true;
  }
  if (!seq.empty()) return Error("x509: invalid basic constraints");
  auto& bc = cert->basicConstraints;
  bc.present = true;
  bc.isCA = ca;
  if (hasPathLen) {
    // A negative limit is outside the type's range; taking it as "no limit" would lift it.
    if (pathLen < 0) return Error("x509: invalid basic constraints");
    // Clamped since a plain cast could wrap: with a 32-bit int, 2^32 would become 0, the tightest
    // limit, in place of a very large one. Without the field, maxPathLen keeps the value it had.
    bc.maxPathLen = static_cast<int>(std::min<int64_t>(pathLen, std::numeric_limits<int>::max()));
  }
  return ok();
}

// Sorts names by tag and appends them to the lists in cert, so names read before a failure stay
// there. *understood becomes true only if a DNS, email, IP or URI name is stored. A critical
// extension that holds, say, a directory name alone is thus recorded as unhandled by
// parseExtensions.
Status subjectAltName(Reader& in, Certificate* cert, std::vector<std::string>* deviations,
                           bool* understood) {
  // GeneralNames ::= SEQUENCE OF GeneralName
  Reader seq;
  if (!in.read(der::kSequence, &seq)) return Error("x509: invalid subject alternative names");
  while (!seq.empty()) {
    Tag t;
    Reader v;
    if (!seq.readAny(&t, &v)) return Error("x509: invalid subject alternative names");
    Span c = v.rest();
    switch (t) {
      case kEmail:
        if (!isIa5(c)) return Error("x509: SAN rfc822Name is malformed");
        cert->emailAddresses.push_back(text(c));
        break;
      case kDns:
        if (!isIa5(c)) return Error("x509: SAN dNSName is malformed");
        cert->dnsNames.push_back(text(c));
        break;
      case kUri: {
        if (!isIa5(c)) return Error("x509: SAN uniformResourceIdentifier is malformed");
        std::string uri = text(c);
        if (Status fault = uriFault(uri); !fault)
          return Error("x509: cannot parse URI " + quoteText(uri) + ": " + fault.error().text());
        cert->uris.push_back(std::move(uri));
        break;
      }
      case kIp:
        // Other lengths aren't fatal: the address is left out, a deviation is noted and
        // sanHasBadIp remembers the loss.
        if (c.size() == 4 || c.size() == 16) {
          cert->ipAddresses.emplace_back(c.begin(), c.end());
        } else {
          deviations->push_back("x509: cannot parse IP address of length " + std::to_string(c.size()));
          cert->sanHasBadIp = true;
        }
        break;
      case kDirName: {
        // parseName gets a Context of its own, so its errors and the lax mode don't reach the
        // reader of this extension.
        Context lax{Mode::lax, {}};
        Name name;
        // Only directory-name constraints look at these; they refuse what could not be read.
        if (parseName(c, &name, &lax)) cert->directoryNames.push_back(std::move(name));
        else cert->sanHasBadDirectoryName = true;
        break;
      }
      default:
        break;  // other name forms are neither used nor checked
    }
  }
  *understood = !cert->dnsNames.empty() || !cert->emailAddresses.empty() ||
                !cert->ipAddresses.empty() || !cert->uris.empty();
  return ok();
}

// Accepts ones followed by zeros across the whole mask. ff ff f0 00 passes; in ff 00 ff 00 the
// third octet brings a one after a zero and fails. All zeros, a /0, passes.
bool validMask(Span mask) {
  bool zeros = false;
  for (uint8_t b : mask) {
    for (int i = 7; i >= 0; --i) {
      bool one = b & (1 << i);
      if (one && zeros) return false;
      if (!one) zeros = true;
    }
  }
  return true;
}

// A domain, or with a leading "." the names below it; empty matches every name.
bool domainConstraint(std::string_view constraint, std::vector<std::string_view>* labels) {
  if (!constraint.empty() && constraint[0] == '.') constraint.remove_prefix(1);
  return constraint.empty() || reverseLabels(constraint, labels);
}

// GeneralSubtrees ::= SEQUENCE OF SEQUENCE { base GeneralName, minimum [0] DEFAULT 0,
//   maximum [1] OPTIONAL }; minimum and maximum are not used for any name form.
Status subtrees(Reader& list, bool excluded, NameConstraints* nc, bool* unsupported) {
  // Serves both lists, with excluded choosing the target. An absent list arrives as a default
  // Reader, which is empty, so the loop doesn't run.
  const std::string_view invalid = "x509: invalid NameConstraints extension";
  while (!list.empty()) {
    Reader sub, v;
    Tag t;
    if (!list.read(der::kSequence, &sub) || !sub.readAny(&t, &v)) return Error(std::string(invalid));
    bool present;
    Reader skip;
    // The two fields must come in this order, since readOptional looks at the next element alone;
    // anything else is left over and fails the empty test.
    if (!sub.readOptional(der::contextTag(0), &skip, &present) ||
        !sub.readOptional(der::contextTag(1), &skip, &present) || !sub.empty())
      return Error(std::string(invalid));
    Span c = v.rest();
    std::vector<std::string_view> labels;
    switch (t) {
      case kDns: {
        if (!isIa5(c)) return Error(std::string(invalid));
        std::string d = text(c);
        if (!domainConstraint(d, &labels))
          return Error("x509: failed to parse dnsName constraint " + quoteText(d));
        (excluded ? nc->excludedDns : nc->permittedDns).push_back(std::move(d));
        break;
      }
      case kIp: {
        if (c.size() != 8 && c.size() != 32)
          return Error("x509: IP constraint contained value of length " + std::to_string(c.size()));
        size_t n = c.size() / 2;
        IpNet net{Bytes(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n)),
                  Bytes(c.begin() + static_cast<std::ptrdiff_t>(n), c.end())};
        if (!validMask(net.mask)) {
          std::string text = "x509: IP constraint contained invalid mask ";
          appendHex(text, net.mask);
          return Error(text);
        }
        (excluded ? nc->excludedIp : nc->permittedIp).push_back(std::move(net));
        break;
      }
      case kEmail: {
        if (!isIa5(c)) return Error(std::string(invalid));
        std::string e = text(c);
        std::string local, domain;
        bool ok;
        // With an "@" the constraint is a single mailbox, otherwise a domain. The parsed parts
        // serve as a check and are dropped; the original text is what gets stored.
        if (e.find('@') != std::string::npos) {
          ok = parseMailbox(e, &local, &domain);
        } else {
          ok = domainConstraint(e, &labels);
        }
        if (!ok) return Error("x509: failed to parse rfc822Name constraint " + quoteText(e));
        (excluded ? nc->excludedEmail : nc->permittedEmail).push_back(std::move(e));
        break;
      }
      case kUri: {
        if (!isIa5(c)) return Error(std::string(invalid));
        std::string u = text(c);
        // The text up to a NUL is what a C library's address parser would read.
        const std::string_view upToNul = std::string_view(u).substr(0, u.find('\0'));
        bool ipLike = (!u.empty() && u[0] == '[') ||
                      platform::parseIpAddress(upToNul, platform::IpFamily::v4).ok() ||
                      platform::parseIpAddress(upToNul, platform::IpFamily::v6).ok();
        if (ipLike)
          return Error("x509: failed to parse URI constraint " + quoteText(u) + ": cannot be IP address");
        if (!domainConstraint(u, &labels))
          return Error("x509: failed to parse URI constraint " + quoteText(u));
        (excluded ? nc->excludedUri : nc->permittedUri).push_back(std::move(u));
        break;
      }
      case kDirName: {
        // An unreadable directory name is fatal here, unlike in subjectAltName, because leaving
        // out an excluded subtree would loosen the constraints.
        Context lax{Mode::lax, {}};
        Name name;
        if (!parseName(c, &name, &lax)) return Error(std::string(invalid));
        (excluded ? nc->excludedDirectory : nc->permittedDirectory).push_back(std::move(name));
        break;
      }
      // The loop goes on so that later entries are still checked and stored; nameConstraints turns
      // the flag into a false *understood, which matters if the extension is critical.
      default:
        *unsupported = true;
        break;
    }
  }
  return ok();
}

Status nameConstraints(Reader& in, Certificate* cert, std::vector<std::string>*, bool* understood) {
  // NameConstraints ::= SEQUENCE { permittedSubtrees [0] OPTIONAL, excludedSubtrees [1] OPTIONAL }
  Reader seq, permitted, excluded;
  bool hasPermitted, hasExcluded;
  if (!in.read(der::kSequence, &seq) ||
      !seq.readOptional(der::contextConstructed(0), &permitted, &hasPermitted) ||
      !seq.readOptional(der::contextConstructed(1), &excluded, &hasExcluded) || !seq.empty())
    return Error("x509: invalid NameConstraints extension");
  // An absent list is an empty Reader, so the second test covers any mix of absent and empty
  // lists. One entry in either list is enough to go on.
  if ((!hasPermitted && !hasExcluded) || (permitted.empty() && excluded.empty()))
    return Error("x509: empty name constraints extension");
  // Collected in a local object and moved into cert once both lists have parsed, so an error
  // leaves the constraints in cert as they were.
  NameConstraints nc;
  bool unsupported = false;
  if (Status s = subtrees(permitted, false, &nc, &unsupported); !s) return s;
  if (Status s = subtrees(excluded, true, &nc, &unsupported); !s) return s;
  nc.present = true;
  cert->nameConstraints = std::move(nc);
  *understood = !unsupported;
  return ok();
}

// Checks the structure and stores nothing. The optional fields are taken in order, and the empty
// tests catch unknown or misplaced ones.
Status crlDistributionPoints(Reader& in, Certificate*, std::vector<std::string>*, bool*) {
  // CRLDistributionPoints ::= SEQUENCE OF DistributionPoint
  // DistributionPoint ::= SEQUENCE { distributionPoint [0] DistributionPointName OPTIONAL,
  //   reasons [1] ReasonFlags OPTIONAL, cRLIssuer [2] GeneralNames OPTIONAL }
  // DistributionPointName ::= CHOICE { fullName [0] GeneralNames, nameRelativeToCRLIssuer [1] RDN }
  const std::string invalid = "x509: invalid CRL distribution points";
  Reader seq;
  if (!in.read(der::kSequence, &seq)) return Error(invalid);
  while (!seq.empty()) {
    Reader dp, dpName, skip;
    bool hasName, present;
    if (!seq.read(der::kSequence, &dp) ||
        !dp.readOptional(der::contextConstructed(0), &dpName, &hasName) ||
        !dp.readOptional(der::contextTag(1), &skip, &present) ||
        !dp.readOptional(der::contextConstructed(2), &skip, &present) || !dp.empty())
      return Error(invalid);
    if (!hasName) continue;
    Reader full;
    bool hasFull;
    // The [0] read above is an explicit wrapper, because DistributionPointName is a CHOICE; the
    // chosen alternative has its own [0] or [1] inside it.
    if (!dpName.readOptional(der::contextConstructed(0), &full, &hasFull)) return Error(invalid);
    if (!hasFull) {
      if (!dpName.read(der::contextConstructed(1), &skip)) return Error(invalid);
    }
    if (!dpName.empty()) return Error(invalid);
    while (!full.empty()) {
      Tag t;
      Reader v;
      if (!full.readAny(&t, &v)) return Error(invalid);
      if (t == kUri && !isIa5(v.rest())) return Error(invalid);
    }
  }
  return ok();
}

Status authorityKeyId(Reader& in, Certificate* cert, std::vector<std::string>*, bool*) {
  // AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] OPTIONAL,
  //   authorityCertIssuer [1] GeneralNames OPTIONAL, authorityCertSerialNumber [2] OPTIONAL }
  Reader seq, skip;
  Span id;
  bool hasId = false, present;
  if (!in.read(der::kSequence, &seq)) return Error("x509: invalid authority key identifier");
  // An implicit [0] replaces the OCTET STRING tag, so the same read works with another tag.
  if (seq.peekIs(der::contextTag(0))) {
    if (!seq.readOctetString(&id, der::contextTag(0))) return Error("x509: invalid authority key identifier");
    hasId = true;
  }
  if (!seq.readOptional(der::contextConstructed(1), &skip, &present) ||
      !seq.readOptional(der::contextTag(2), &skip, &present) || !seq.empty())
    return Error("x509: invalid authority key identifier");
  // Copied after the whole sequence has passed, so a malformed extension leaves authorityKeyId
  // alone. id itself is just a view of the input.
  if (hasId) cert->authorityKeyId.assign(id.begin(), id.end());
  return ok();
}

Status subjectKeyId(Reader& in, Certificate* cert, std::vector<std::string>*, bool*) {
  Span id;
  if (!in.readOctetString(&id)) return Error("x509: invalid subject key identifier");
  cert->subjectKeyId.assign(id.begin(), id.end());
  return ok();
}

// *out is replaced only on success, which lets parseExtensions call this again in lax mode with
// the same list. When a read fails, the reader has already recorded its more exact text, and
// Context keeps that one over the text given here.
bool readOidList(Span value, Context* ctx, std::vector<std::string>* out) {
  Reader in(value, ctx), seq;
  if (!in.read(der::kSequence, &seq)) return ctx->fail("x509: invalid extended key usages");
  std::vector<std::string> oids;
  while (!seq.empty()) {
    Span o;
    if (!seq.readOid(&o)) return ctx->fail("x509: invalid extended key usages");
    oids.push_back(der::oidToString(o));
  }
  if (!in.empty()) return ctx->fail("x509: trailing data after extended key usages");
  *out = std::move(oids);
  return true;
}

Status certificatePolicies(Reader& in, Certificate* cert, std::vector<std::string>*, bool*) {
  // certificatePolicies ::= SEQUENCE OF PolicyInformation
  // PolicyInformation ::= SEQUENCE { policyIdentifier OID, policyQualifiers SEQUENCE OPTIONAL }
  Reader seq;
  if (!in.read(der::kSequence, &seq)) return Error("x509: invalid certificate policies");
  while (!seq.empty()) {
    Reader info, skip;
    Span o;
    bool present;
    // Qualifiers are stepped over as one SEQUENCE without a look inside. Policies are appended one
    // by one, so those before a fault stay in cert.
    if (!seq.read(der::kSequence, &info) || !info.readOid(&o) ||
        !info.readOptional(der::kSequence, &skip, &present) || !info.empty())
      return Error("x509: invalid certificate policies");
    cert->policies.push_back(der::oidToString(o));
  }
  return ok();
}

// AuthorityInfoAccessSyntax ::= SEQUENCE OF SEQUENCE { accessMethod OID, accessLocation GeneralName }
Status infoAccess(Reader& in, Certificate*, std::vector<std::string>* deviations, bool authority) {
  // Serves both extensions; authority picks the texts and also turns on the IA5 check for URIs,
  // which the subject form doesn't get. Nothing is stored, and an empty list is a deviation, not
  // an error.
  const std::string invalid = authority ? "x509: invalid authority info access" : "x509: invalid subject info access";
  Reader seq;
  if (!in.read(der::kSequence, &seq)) return Error(invalid);
  if (seq.empty())
    deviations->push_back(authority ? "x509: empty AuthorityInfoAccess extension"
                                    : "x509: empty SubjectInfoAccess extension");
  while (!seq.empty()) {
    Reader ad, loc;
    Span method;
    Tag t;
    if (!seq.read(der::kSequence, &ad) || !ad.readOid(&method) || !ad.readAny(&t, &loc) || !ad.empty())
      return Error(invalid);
    if (authority && t == kUri && !isIa5(loc.rest())) return Error(invalid);
  }
  return ok();
}

Status aia(Reader& in, Certificate* c, std::vector<std::string>* d, bool*) { return infoAccess(in, c, d, true); }
Status sia(Reader& in, Certificate* c, std::vector<std::string>* d, bool*) { return infoAccess(in, c, d, false); }

// --- Extensions whose faults are not fatal: they report through deviations. They count as
// understood even then; nothing in them restricts how a certificate may be used here.

// IPAddrBlocks ::= SEQUENCE OF IPAddressFamily
// IPAddressFamily ::= SEQUENCE { addressFamily OCTET STRING (SIZE (2..3)),
//   ipAddressChoice CHOICE { inherit NULL, addressesOrRanges SEQUENCE OF CHOICE {
//     addressPrefix BIT STRING, addressRange SEQUENCE { min BIT STRING, max BIT STRING } } } }
bool ipAddrBlocks(Reader& in) {
  Reader seq;
  if (!in.read(der::kSequence, &seq)) return false;
  while (!seq.empty()) {
    Reader fam;
    Span afi;
    if (!seq.read(der::kSequence, &fam) || !fam.readOctetString(&afi) || afi.size() < 2 || afi.size() > 3)
      return false;
    // Family 1 is IPv4 with up to 4 octets and family 2 is IPv6 with up to 16; others get no
    // limit. An optional third octet doesn't affect the choice.
    size_t maxBytes = afi[0] == 0 && afi[1] == 1 ? 4 : afi[0] == 0 && afi[1] == 2 ? 16 : SIZE_MAX;
    auto address = [&](Reader& r) {
      Span bits;
      int unused;
      return r.readBitString(&bits, &unused) && bits.size() <= maxBytes;
    };
    if (fam.peekIs(der::kNull)) {
      if (!fam.readNull()) return false;
    } else {
      Reader list;
      if (!fam.read(der::kSequence, &list)) return false;
      while (!list.empty()) {
        if (list.peekIs(der::kBitString)) {
          if (!address(list)) return false;
        } else {
          Reader range;
          if (!list.read(der::kSequence, &range) || !address(range) || !address(range) || !range.empty())
            return false;
        }
      }
    }
    if (!fam.empty()) return false;
  }
  return true;
}

// The same "inherit NULL, or a list of values and ranges" shape as IPAddrBlocks, over INTEGERs
// instead of BIT STRING addresses.
// ASIdentifiers ::= SEQUENCE { asnum [0] EXPLICIT ASIdentifierChoice OPTIONAL,
//   rdi [1] EXPLICIT ASIdentifierChoice OPTIONAL }
// ASIdentifierChoice ::= CHOICE { inherit NULL, asIdsOrRanges SEQUENCE OF CHOICE {
//   id INTEGER, range SEQUENCE { min INTEGER, max INTEGER } } }
bool asIdentifiers(Reader& in) {
  Reader seq;
  if (!in.read(der::kSequence, &seq)) return false;
  // Goes through the tags in order, so [1] before [0] leaves [0] unread and the final empty test
  // returns false. An empty SEQUENCE passes.
  for (uint8_t n : {0, 1}) {
    Reader choice;
    bool present;
    if (!seq.readOptional(der::contextConstructed(n), &choice, &present)) return false;
    if (!present) continue;
    if (choice.peekIs(der::kNull)) {
      if (!choice.readNull()) return false;
    } else {
      Reader list;
      if (!choice.read(der::kSequence, &list)) return false;
      while (!list.empty()) {
        Span v;
        if (list.peekIs(der::kInteger)) {
          if (!list.readInteger(&v)) return false;
        } else {
          Reader range;
          if (!list.read(der::kSequence, &range) || !range.readInteger(&v) || !range.readInteger(&v) ||
              !range.empty())
            return false;
        }
      }
    }
    if (!choice.empty()) return false;
  }
  return seq.empty();
}

// The RFC 6962 list inside an OCTET STRING: opaque SerializedSCT<1..2^16-1> sct_list<1..2^16-1>.
// Returns the fault, or "".
Status sctList(Reader& in) {
  Span list;
  if (!in.readOctetString(&list)) return Error("x509: failed to parse SCT list: not an OCTET STRING");
  if (!in.empty()) return Error("x509: trailing data after SCT list");
  // Big-endian and without a bounds check, so two octets must be known to exist at the offset
  // before each call.
  auto u16 = [](Span s, size_t at) { return static_cast<size_t>((s[at] << 8) | s[at + 1]); };
  if (list.size() < 2) return Error("x509: failed to parse SCT list: truncated");
  size_t total = u16(list, 0);
  if (total + 2 > list.size()) return Error("x509: failed to parse SCT list: truncated");
  if (total + 2 < list.size()) return Error("x509: trailing data after SCT list");
  if (total == 0) return Error("x509: failed to parse SCT list: empty list");
  Span items = list.subspan(2);
  while (!items.empty()) {
    if (items.size() < 2) return Error("x509: failed to parse SCT list: truncated");
    size_t n = u16(items, 0);
    // Refusing zero also guarantees that sct[0] exists below.
    if (n == 0 || n + 2 > items.size()) return Error("x509: failed to parse SCT list: truncated");
    Span sct = items.subspan(2, n);
    items = items.subspan(2 + n);
    if (sct[0] != 0) continue;  // only v1 has a known layout
    // version(1) log_id(32) timestamp(8) extensions<0..2^16-1> hash(1) sig(1) signature<0..2^16-1>
    size_t pos = 1 + 32 + 8;
    // Each length is read after its two octets are known to be there. The shortest v1 entry that
    // passes has 41 + 2 + 2 + 2 = 47 octets.
    if (sct.size() < pos + 2) return Error("x509: failed to parse SCT list: truncated SCT");
    pos += 2 + u16(sct, pos);
    // The extensions length may have moved pos past the end, and this test catches that too. The 4
    // covers the two algorithm octets and the signature length.
    if (sct.size() < pos + 4) return Error("x509: failed to parse SCT list: truncated SCT");
    pos += 2;
    pos += 2 + u16(sct, pos);
    if (pos != sct.size()) return Error(pos > sct.size() ? "x509: failed to parse SCT list: truncated SCT"
                                                   : "x509: failed to parse SCT list: trailing data in SCT");
  }
  return ok();
}

}  // namespace

bool reverseLabels(std::string_view domain, std::vector<std::string_view>* labels) {
  labels->clear();
  if (domain.empty()) return true;
  while (true) {
    size_t dot = domain.rfind('.');
    std::string_view label = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (label.empty()) return false;
    for (char c : label)
      if (static_cast<uint8_t>(c) < 33 || static_cast<uint8_t>(c) > 126) return false;
    labels->push_back(label);
    if (dot == std::string_view::npos) return true;
    domain = domain.substr(0, dot);
  }
}

// A fatal fault returns an error at once, a tolerable one goes to deviations, and a critical
// extension that isn't understood is listed in cert. What earlier extensions stored in cert and
// deviations stays there after an error.
Status parseExtensions(const std::vector<RawExtension>& exts, Certificate* cert,
                       std::vector<std::string>* deviations) {
  // Two extensions of one kind would leave their meaning to the reader's choice.
  std::vector<Span> ids;
  for (const auto& e : exts) ids.push_back(e.oid);
  auto less = [](Span a, Span b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); };
  std::sort(ids.begin(), ids.end(), less);
  for (size_t i = 1; i < ids.size(); ++i)
    if (!less(ids[i - 1], ids[i])) return Error("x509: certificate contains duplicate extensions");

  struct Entry {
    const uint8_t* oid;
    size_t size;
    Parser parse;
    const char* name;
  };
// sizeof gives the identifier's length because oid::o is an array; with a pointer it would give
// the pointer's size. o and f can be the same word, as o is looked up in oid and f in this
// namespace.
#define CB_EXT(o, f, n) Entry{oid::o, sizeof(oid::o), f, n}
  static const Entry table[] = {
      CB_EXT(keyUsage, keyUsage, "key usage"),
      CB_EXT(basicConstraints, basicConstraints, "basic constraints"),
      CB_EXT(subjectAltName, subjectAltName, "subject alternative name"),
      CB_EXT(nameConstraints, nameConstraints, "name constraints"),
      CB_EXT(crlDistributionPoints, crlDistributionPoints, "CRL distribution points"),
      CB_EXT(authorityKeyId, authorityKeyId, "authority key identifier"),
      CB_EXT(subjectKeyId, subjectKeyId, "subject key identifier"),
      CB_EXT(certificatePolicies, certificatePolicies, "certificate policies"),
      CB_EXT(authorityInfoAccess, aia, "authority info access"),
      CB_EXT(subjectInfoAccess, sia, "subject info access"),
  };
#undef CB_EXT

  for (const auto& e : exts) {
    // Stays true unless a parser clears it or no branch matches. Of the table's parsers,
    // subjectAltName and nameConstraints set it.
    bool understood = true;
    // This form of std::equal, with both ends given, compares lengths too, so a longer identifier
    // with the same start doesn't match.
    auto matches = [&](const uint8_t* o, size_t n) { return std::equal(e.oid.begin(), e.oid.end(), o, o + n); };
    const Entry* entry = nullptr;
    for (const auto& t : table)
      if (matches(t.oid, t.size)) entry = &t;
    if (entry) {
      Context ctx;
      Reader in(e.value, &ctx);
      if (Status s = entry->parse(in, cert, deviations, &understood); !s) return s;
      if (!in.empty()) return Error(std::string("x509: trailing data after ") + entry->name + " extension");
    } else if (is(e.oid, oid::extKeyUsage)) {
      std::vector<std::string> eku;
      // Strict first, then lax with a separate Context. For this list lax forgives just an empty
      // identifier, which then stands as "" in eku, and the strict error is kept as a deviation.
      // Trailing octets fail both times.
      Context strict{Mode::strict, {}};
      if (!readOidList(e.value, &strict, &eku)) {
        Context lax{Mode::lax, {}};
        if (!readOidList(e.value, &lax, &eku)) return Error(lax.error);
        deviations->push_back(strict.error);
      }
      // Parsed for its faults; extended key usage is never enforced.
      if (eku.empty()) deviations->push_back("x509: empty ExtendedKeyUsage");
    } else if (is(e.oid, oid::ipAddrBlocks) || is(e.oid, oid::autonomousSysIds)) {
      const bool ip = is(e.oid, oid::ipAddrBlocks);
      Context ctx;
      Reader in(e.value, &ctx);
      bool ok = ip ? ipAddrBlocks(in) : asIdentifiers(in);
      if (!ok) {
        deviations->push_back(ip ? "x509: failed to parse IPAddrBlocks extension"
                                 : "x509: failed to parse ASIdentifiers extension");
      } else if (!in.empty()) {
        deviations->push_back(ip ? "x509: trailing data after IPAddrBlocks extension"
                                 : "x509: trailing data after ASIdentifiers extension");
      }
    } else if (is(e.oid, oid::sctList)) {
      Context ctx;
      Reader in(e.value, &ctx);
      // sctList looks for trailing octets itself, so its Status is all there is to report, and a
      // failure is no more than a deviation.
      if (Status fault = sctList(in); !fault) deviations->push_back(fault.error().text());
    } else {
      understood = false;
    }
    if (!understood && e.critical) cert->unhandledCriticalExtensions.push_back(der::oidToString(e.oid));
  }
  return ok();
}

}  // namespace cb::x509::detail
