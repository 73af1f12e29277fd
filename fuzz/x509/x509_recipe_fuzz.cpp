// Structure-aware fuzzing of chain verification. The input is a recipe, not a certificate: it
// chooses a handful of CAs and a leaf (names from a small pool so that issuers and subjects
// meet, subject alternative names and name constraints of every form, policies, basic
// constraints and path lengths, key usage, key identifiers, versions, validity around the
// verification instant, critical and unknown extensions, signature algorithms), which are then
// encoded and signed with fixed test keys and verified with x509::verify. Checked each time:
//   - the same verification twice gives the same chains or the same error;
//   - every error text is the verifier's ("x509: ...");
//   - an accepted chain starts at the leaf, ends at a root, links issuer to subject, has CA
//     intermediates within their path lengths, valid certificates and no unknown critical
//     extension;
//   - for every CA with name constraints, the verifier's constraint check gives exactly what the
//     plain reference of naive_constraints.h gives (and so does every CA of an accepted chain).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "naive_constraints.h"
#include "x509/internal.h"
#include "x509/x509.h"

namespace {

using Bytes = std::vector<uint8_t>;

// --- the recipe: bytes read in order, zero once used up. A used-up recipe takes the first, most
// ordinary choice everywhere.

class Recipe {
 public:
  Recipe(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  size_t pick(size_t n) { return n == 0 ? 0 : byte() % n; }
  bool oneIn(size_t n) { return n > 0 && pick(n) == n - 1; }
  template <typename T>
  const T& choose(std::initializer_list<T> options) {
    return options.begin()[pick(options.size())];
  }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0;
};

// --- a small DER writer

void put(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    put(out, len);
  }
  put(out, content);
  return out;
}

Bytes seq(std::initializer_list<Bytes> parts) {
  Bytes body;
  for (const auto& p : parts) put(body, p);
  return tlv(0x30, body);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes integer(int64_t v) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  while (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) || (b[0] == 0xff && (b[1] & 0x80)))) b.erase(b.begin());
  return tlv(0x02, b);
}

Bytes oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(v);
      v = 0;
    } else {
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  arcs.push_back(v);
  Bytes body;
  auto base128 = [&](uint64_t x) {
    Bytes tmp{static_cast<uint8_t>(x & 0x7f)};
    for (x >>= 7; x; x >>= 7) tmp.insert(tmp.begin(), static_cast<uint8_t>(0x80 | (x & 0x7f)));
    put(body, tmp);
  };
  base128(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  return tlv(0x06, body);
}

Bytes boolean(bool v) { return {0x01, 0x01, static_cast<uint8_t>(v ? 0xff : 0)}; }
Bytes null() { return {0x05, 0x00}; }
Bytes octets(const Bytes& b) { return tlv(0x04, b); }
Bytes bitString(const Bytes& b, uint8_t unused = 0) {
  Bytes body{unused};
  put(body, b);
  return tlv(0x03, body);
}

Bytes utcTime(int64_t t) {
  const std::string s = cb::x509::rfc3339(t);  // YYYY-MM-DDTHH:MM:SSZ
  return tlv(0x17, text(s.substr(2, 2) + s.substr(5, 2) + s.substr(8, 2) + s.substr(11, 2) + s.substr(14, 2) +
                        s.substr(17, 2) + "Z"));
}

Bytes extension(std::string_view id, bool critical, const Bytes& value) {
  return critical ? seq({oid(id), boolean(true), octets(value)}) : seq({oid(id), octets(value)});
}

// --- fixed keys

enum class KeyKind { ed25519, rsa, ec, dsa, unknown };

struct TestKey {
  KeyKind kind;
  std::shared_ptr<EVP_PKEY> pkey;  // null for the unknown kind
  Bytes spki;
};

std::vector<TestKey> loadKeys() {
  std::vector<TestKey> keys;
  BIO* bio = BIO_new_file(CB_SOURCE_DIR "/fuzz/x509/recipe_keys.pem", "r");
  if (!bio) {
    std::fprintf(stderr, "cannot read recipe_keys.pem\n");
    std::abort();
  }
  while (EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)) {
    TestKey t;
    t.pkey = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
    switch (EVP_PKEY_get_base_id(k)) {
      case EVP_PKEY_ED25519: t.kind = KeyKind::ed25519; break;
      case EVP_PKEY_RSA: t.kind = KeyKind::rsa; break;
      case EVP_PKEY_EC: t.kind = KeyKind::ec; break;
      default: t.kind = KeyKind::dsa; break;
    }
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(k, &der);
    t.spki.assign(der, der + n);
    OPENSSL_free(der);
    keys.push_back(std::move(t));
  }
  BIO_free(bio);
  ERR_clear_error();
  if (keys.size() != 6) std::abort();
  // A key of a kind the verifier does not know: it signs nothing, candidates with it fail.
  keys.push_back({KeyKind::unknown, nullptr, seq({seq({oid("1.2.3.4")}), bitString({1, 2, 3})})});
  return keys;
}

// --- signature algorithms

struct Algorithm {
  Bytes id;
  const EVP_MD* md = nullptr;
  bool pss = false;
  bool junk = false;  // not signed: the verifier must refuse before looking
};

Bytes hashAlgorithm(std::string_view id) { return seq({oid(id), null()}); }

Algorithm algorithmFor(Recipe& r, KeyKind kind) {
  if (r.oneIn(24)) {  // any identifier with any key: mismatches, MD2, unknown ones
    return r.choose<Algorithm>({{seq({oid("1.2.840.113549.1.1.2"), null()}), nullptr, false, true},
                                {seq({oid("1.2.840.113549.1.1.11"), null()}), nullptr, false, true},
                                {seq({oid("1.2.840.10045.4.3.2")}), nullptr, false, true},
                                {seq({oid("1.3.101.112")}), nullptr, false, true},
                                {seq({oid("1.2.3.4.5")}), nullptr, false, true}});
  }
  switch (kind) {
    case KeyKind::ed25519: return {seq({oid("1.3.101.112")}), nullptr};
    case KeyKind::rsa: {
      const Bytes sha256 = hashAlgorithm("2.16.840.1.101.3.4.2.1");
      const Bytes pss = seq({oid("1.2.840.113549.1.1.10"),
                             seq({tlv(0xa0, sha256), tlv(0xa1, seq({oid("1.2.840.113549.1.1.8"), sha256})),
                                  tlv(0xa2, integer(32))})});
      return r.choose<Algorithm>({{seq({oid("1.2.840.113549.1.1.11"), null()}), EVP_sha256()},
                                  {seq({oid("1.2.840.113549.1.1.5"), null()}), EVP_sha1()},
                                  {seq({oid("1.2.840.113549.1.1.12"), null()}), EVP_sha384()},
                                  {seq({oid("1.2.840.113549.1.1.13"), null()}), EVP_sha512()},
                                  {pss, EVP_sha256(), true},
                                  {seq({oid("1.2.840.113549.1.1.4"), null()}), EVP_md5()}});
    }
    case KeyKind::ec:
      return r.choose<Algorithm>({{seq({oid("1.2.840.10045.4.3.2")}), EVP_sha256()},
                                  {seq({oid("1.2.840.10045.4.1")}), EVP_sha1()},
                                  {seq({oid("1.2.840.10045.4.3.3")}), EVP_sha384()}});
    case KeyKind::dsa:
      return r.choose<Algorithm>({{seq({oid("2.16.840.1.101.3.4.3.2")}), EVP_sha256()},
                                  {seq({oid("1.2.840.10040.4.3")}), EVP_sha1()}});
    case KeyKind::unknown: break;
  }
  return {seq({oid("1.2.840.113549.1.1.11"), null()}), nullptr, false, true};
}

Bytes sign(const TestKey& key, const Algorithm& alg, const Bytes& data) {
  if (alg.junk || !key.pkey) return Bytes(64, 0x5a);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes out;
  size_t len = 0;
  if (EVP_DigestSignInit(ctx, &pctx, alg.md, nullptr, key.pkey.get()) == 1 &&
      (!alg.pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, alg.md) == 1)) &&
      EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1) {
    out.resize(len);
    if (EVP_DigestSign(ctx, out.data(), &len, data.data(), data.size()) != 1) len = 0;
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (out.empty()) out = Bytes(64, 0x5a);
  return out;
}

// --- names, built from small sets so that they meet

Bytes directoryString(Recipe& r, std::string_view s) {
  switch (r.pick(6)) {
    case 0: return tlv(0x13, text(s));  // PrintableString (lax for some characters)
    case 1: return tlv(0x16, text(s));  // IA5String
    case 2: {                           // BMPString
      Bytes b;
      for (char c : s) b.insert(b.end(), {0, static_cast<uint8_t>(c)});
      return tlv(0x1e, b);
    }
    case 3: return tlv(0x04, text(s));  // not a string: compared raw
    default: return tlv(0x0c, text(s));  // UTF8String
  }
}

Bytes rdn(Recipe& r) {
  Bytes set;
  const size_t attributes = 1 + (r.oneIn(6) ? 1 : 0);
  for (size_t i = 0; i < attributes; ++i) {
    const std::string_view type = r.choose<std::string_view>({"2.5.4.3", "2.5.4.10", "2.5.4.11", "2.5.4.6", "1.2.3.4"});
    const std::string_view value = r.choose<std::string_view>({"Root", "CA", "ca", " CA ", "Sub", "a  b", "A B", "Dup", ""});
    put(set, seq({oid(type), directoryString(r, value)}));
  }
  return tlv(0x31, set);
}

Bytes nameOf(const std::vector<Bytes>& rdns) {
  Bytes body;
  for (const auto& x : rdns) put(body, x);
  return tlv(0x30, body);
}

std::string rawText(Recipe& r, size_t max) {
  std::string s;
  for (size_t n = r.pick(max + 1); n > 0; --n) s.push_back(static_cast<char>(r.byte()));
  return s;
}

std::string domain(Recipe& r) {
  if (r.oneIn(40)) return rawText(r, 8);
  std::string d = r.oneIn(4) ? "." : "";
  for (size_t n = r.oneIn(6) ? 0 : 1 + r.pick(3); n > 0; --n) {
    if (!d.empty() && d.back() != '.') d += '.';
    d += r.choose<std::string_view>({"a", "b", "example", "com", "EXAMPLE", "Com", "xn--p1ai", "x", "*"});
  }
  if (r.oneIn(40)) d += '.';
  return d;
}

std::string local(Recipe& r) {
  return std::string(r.choose<std::string_view>({"u", "U", "a.b", "\"q@x\"", "u+tag", "a"}));
}

std::string uri(Recipe& r) {
  std::string u(r.choose<std::string_view>({"http", "https", "a", "1x", "", "mailto"}));
  if (!r.oneIn(8)) u += "://";
  if (r.oneIn(4)) u += "user@";
  switch (r.pick(7)) {
    case 3: u += "10.0.0.1"; break;
    case 4: u += "[::1]"; break;
    case 5: break;
    case 6: u += "a."; break;  // a host that is no domain
    default: {
      std::string d = domain(r);
      if (!d.empty() && d[0] == '.' && r.oneIn(2)) d.erase(0, 1);
      u += d;
    }
  }
  u += r.choose<std::string_view>({"", ":80", ":", ":8443"});
  if (r.oneIn(2)) u += r.choose<std::string_view>({"/", "/p", "?q", "#f"});
  return u;
}

Bytes ipAddress(Recipe& r) {
  if (r.oneIn(2)) return {10, 0, static_cast<uint8_t>(r.pick(2)), static_cast<uint8_t>(r.pick(3))};
  Bytes v6(16, 0);
  v6[0] = 0xfd;
  v6[15] = static_cast<uint8_t>(r.pick(3));
  return v6;
}

// One GeneralName of the chosen form. `constraint` writes IP ranges instead of addresses.
Bytes generalName(Recipe& r, const std::vector<Bytes>& names, bool constraint) {
  switch (r.pick(10)) {
    case 0:
    case 1: {
      std::string d = domain(r);
      if (!constraint && !d.empty() && d[0] == '.') d.erase(0, 1);
      return tlv(0x82, text(d));
    }
    case 2: {
      if (constraint && r.oneIn(2)) return tlv(0x81, text(domain(r)));
      return tlv(0x81, text(local(r) + (r.oneIn(12) ? "" : "@") + domain(r)));
    }
    case 3:
    case 4: {
      if (!constraint) return tlv(0x87, r.oneIn(16) ? Bytes{1, 2, 3} : ipAddress(r));
      Bytes net = ipAddress(r);
      const size_t bits = net.size() * 8;
      const size_t prefix = r.oneIn(16) ? 3 : r.pick(bits / 8 + 1) * 8;
      Bytes mask(net.size(), 0);
      for (size_t i = 0; i < prefix && i < bits; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
      if (r.oneIn(24)) mask[0] ^= 0x01;  // not a prefix
      put(net, mask);
      if (r.oneIn(32)) net.pop_back();
      return tlv(0x87, net);
    }
    case 5:
    case 6: {
      if (!constraint) return tlv(0x86, text(uri(r)));
      std::string d = domain(r);
      return tlv(0x86, text(r.oneIn(12) ? "10.0.0.1" : d));
    }
    case 7: {
      // A directory name: a beginning of one of the names in play.
      const Bytes& whole = names[r.pick(names.size())];
      cb::x509::der::Context ctx{cb::x509::der::Mode::lax, {}};
      cb::x509::der::Reader top(whole, &ctx), list;
      std::vector<Bytes> rdns;
      if (top.read(cb::x509::der::kSequence, &list)) {
        while (!list.empty()) {
          cb::x509::der::Tag tag;
          cb::x509::der::Reader contents;
          std::span<const uint8_t> element;
          if (!list.readAny(&tag, &contents, &element)) break;
          rdns.emplace_back(element.begin(), element.end());
        }
      }
      rdns.resize(std::min(rdns.size(), r.pick(rdns.size() + 1)));
      return tlv(0xa4, nameOf(rdns));
    }
    case 8: return tlv(0xa0, seq({oid("1.2.3"), tlv(0xa0, tlv(0x0c, text("x")))}));  // otherName
    default: return tlv(0x88, text("\x2a\x03"));                                       // registeredID
  }
}

// --- certificates

struct Plan {
  size_t subject = 0, issuer = 0;  // indexes of CA plans (the leaf's subject is its own)
  size_t key = 0;
  bool ca = true;
  bool root = false, intermediate = true;
  size_t copies = 1;  // certificates made from this plan: same subject and key, other serials
};

constexpr int64_t kNow = 1600000000;

Bytes extensions(Recipe& r, const Plan& p, const std::vector<Plan>& cas, const std::vector<Bytes>& names) {
  Bytes list;
  // Basic constraints.
  switch (r.pick(p.ca ? 8 : 4)) {
    case 1: break;
    case 2: put(list, extension("2.5.29.19", r.oneIn(2), tlv(0x30, {}))); break;
    case 3: put(list, extension("2.5.29.19", true, seq({boolean(false)}))); break;
    default: {
      Bytes body = boolean(true);
      if (r.oneIn(3)) put(body, integer(static_cast<int64_t>(r.pick(4))));
      put(list, extension("2.5.29.19", !r.oneIn(4), tlv(0x30, body)));
    }
  }
  // Key usage: bit 0 digital signature, bit 5 certificate signing.
  switch (r.pick(5)) {
    case 0: break;
    case 1: put(list, extension("2.5.29.15", true, bitString({0x80}, 7))); break;
    case 2: put(list, extension("2.5.29.15", true, bitString({}))); break;
    default: put(list, extension("2.5.29.15", true, bitString({0x06}, 1))); break;
  }
  // Key identifiers: the subject's key, and the issuer's (or a wrong one).
  if (r.oneIn(3)) {
    put(list, extension("2.5.29.14", false, octets({static_cast<uint8_t>(p.key)})));
    const uint8_t aki = static_cast<uint8_t>(r.oneIn(4) ? 99 : cas[p.issuer].key);
    put(list, extension("2.5.29.35", false, seq({tlv(0x80, {aki})})));
  }
  // Subject alternative names: mostly the leaf's.
  if (!p.ca || r.oneIn(6)) {
    Bytes sans;
    for (size_t n = r.oneIn(8) ? 0 : 1 + r.pick(5); n > 0; --n) put(sans, generalName(r, names, false));
    // Now and then many times over, to reach the comparison bound.
    if (r.oneIn(32)) {
      const Bytes once = sans;
      for (size_t n = r.byte(); n > 0; --n) put(sans, once);
    }
    if (!sans.empty() || r.oneIn(4)) put(list, extension("2.5.29.17", r.oneIn(8), tlv(0x30, sans)));
  }
  // Name constraints: a CA's.
  if (p.ca && !r.oneIn(3)) {
    Bytes permitted, excluded;
    size_t permittedCount = r.pick(4);
    const size_t excludedCount = r.pick(4);
    if (permittedCount == 0 && excludedCount == 0 && !r.oneIn(16)) permittedCount = 1;  // else: an empty extension
    for (size_t n = permittedCount; n > 0; --n) put(permitted, seq({generalName(r, names, true)}));
    for (size_t n = excludedCount; n > 0; --n) put(excluded, seq({generalName(r, names, true)}));
    if (r.oneIn(32)) {
      const Bytes once = excluded;
      for (size_t n = r.byte() / 2; n > 0; --n) put(excluded, once);
    }
    Bytes body;
    if (!permitted.empty()) put(body, tlv(0xa0, permitted));
    if (!excluded.empty()) put(body, tlv(0xa1, excluded));
    put(list, extension("2.5.29.30", !r.oneIn(4), tlv(0x30, body)));
  }
  // Policies, the audio-only one among them.
  if (r.oneIn(4)) {
    Bytes policies;
    for (size_t n = 1 + r.pick(2); n > 0; --n)
      put(policies, seq({oid(r.choose<std::string_view>({"1.3.6.1.4.1.11129.2.5.2", "2.5.29.32.0", "1.2.3"}))}));
    put(list, extension("2.5.29.32", false, tlv(0x30, policies)));
  }
  if (r.oneIn(16)) put(list, extension("2.5.29.37", false, seq({oid("1.3.6.1.5.5.7.3.1")})));
  if (r.oneIn(20)) put(list, extension("1.2.3.4", true, null()));
  return list;
}

struct Validity {
  int64_t notBefore, notAfter;
};

Bytes certificate(Recipe& r, const Plan& p, const std::vector<Plan>& cas, const std::vector<TestKey>& keys,
                  const std::vector<Bytes>& names, int serial) {
  const Validity v = r.oneIn(3) ? r.choose<Validity>({{kNow + 1, kNow + 1000}, {kNow - 1000, kNow - 1}, {kNow, kNow},
                                                       {kNow - 1000, kNow}, {kNow, kNow + 1000}})
                                 : Validity{kNow - 1000, kNow + 1000};
  const int version = r.oneIn(10) ? static_cast<int>(1 + r.pick(2)) : 3;
  // The signer: normally the issuer's key, sometimes another.
  const TestKey& signer = keys[r.oneIn(10) ? r.pick(keys.size()) : cas[p.issuer].key];
  const Algorithm alg = algorithmFor(r, signer.kind);
  Bytes tbs;
  if (version != 1) put(tbs, tlv(0xa0, integer(version - 1)));
  put(tbs, integer(r.oneIn(16) ? 1 : serial));
  put(tbs, alg.id);
  put(tbs, names[r.oneIn(12) ? r.pick(names.size()) : cas[p.issuer].subject]);
  put(tbs, seq({utcTime(v.notBefore), utcTime(v.notAfter)}));
  put(tbs, p.ca ? names[p.subject] : names.back());
  put(tbs, keys[p.key].spki);
  const Bytes exts = extensions(r, p, cas, names);
  if (version == 3 && !exts.empty()) put(tbs, tlv(0xa3, tlv(0x30, exts)));
  const Bytes tbsDer = tlv(0x30, tbs);
  return seq({tbsDer, alg.id, bitString(sign(signer, alg, tbsDer))});
}

struct Fixture {
  std::vector<TestKey> keys = loadKeys();
};

// With X509_RECIPE_STATS set, how often each outcome came up is printed at exit: what a run
// reached.
struct Stats {
  std::vector<std::pair<std::string, size_t>> counts;
  bool on = std::getenv("X509_RECIPE_STATS") != nullptr;
  void count(std::string what) {
    if (!on) return;
    for (auto& [k, n] : counts)
      if (k == what) return void(++n);
    counts.push_back({std::move(what), 1});
  }
  ~Stats() {
    for (const auto& [k, n] : counts) std::fprintf(stderr, "%8zu  %s\n", n, k.c_str());
  }
};
Stats stats;

// The first words of an error text, without the names and values in it.
std::string kind(const std::string& text) {
  size_t end = text.find_first_of("\"(:0123456789", 6);
  if (text.rfind("x509: a root or intermediate", 0) == 0) {
    for (const char* k : {"excluded", "not permitted", "empty host", "with IP", "internal error", "unsupported length",
                          "undecodable"})
      if (text.find(k) != std::string::npos) return std::string("name constraints: ") + k;
  }
  return text.substr(0, end);
}

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

using cb::x509::Certificate;
using CertPtr = std::shared_ptr<const Certificate>;

bool validAt(const Certificate& c, int64_t t, uint32_t ns) {
  return t >= c.notBefore && (t < c.notAfter || (t == c.notAfter && ns == 0));
}

std::optional<std::string> prepared(const Certificate& leaf, const cb::x509::NameConstraints& nc) {
  const cb::x509::detail::LeafNames names(leaf);
  const cb::Status e = names.check(nc);
  if (e) return std::nullopt;
  return e.error().text();
}

void checkChain(const cb::x509::Chain& chain, const CertPtr& leaf, const cb::x509::CertPool& roots, int64_t t,
                uint32_t ns) {
  if (chain.size() < 2 || chain.front() != leaf) fail("chain does not start at the leaf");
  bool inRoots = false;
  for (const auto& c : roots.certificates()) inRoots = inRoots || c == chain.back();
  if (!inRoots) fail("chain does not end at a root");
  for (size_t i = 0; i < chain.size(); ++i) {
    const Certificate& c = *chain[i];
    if (!c.unhandledCriticalExtensions.empty()) fail("unhandled critical extension accepted");
    if (!validAt(c, t, ns)) fail("certificate outside its validity accepted");
    for (size_t k = 0; k < i; ++k)
      if (chain[k]->der == c.der) fail("certificate twice in a chain");
    if (i == 0) continue;
    if (chain[i - 1]->issuer.der != c.subject.der) fail("issuer and subject do not link");
    const auto& bc = c.basicConstraints;
    if (i + 1 < chain.size() && (!bc.present || !bc.isCA)) fail("intermediate without CA flag accepted");
    if (bc.present && bc.maxPathLen && i - 1 > static_cast<size_t>(*bc.maxPathLen)) fail("path length exceeded");
    if (c.nameConstraints.present) {
      if (auto e = fuzzref::checkNameConstraints(*leaf, c.nameConstraints))
        fail("accepted chain breaks a name constraint:", *e);
    }
  }
}

std::string outcome(const cb::Result<std::vector<cb::x509::Chain>>& r) {
  if (!r) return "error " + r.error().text();
  std::string s = "ok";
  for (const auto& chain : *r) {
    s += " |";
    for (const auto& c : chain) s += " " + std::to_string(reinterpret_cast<uintptr_t>(c.get()));
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture;
  Recipe r(data, size);

  // A pool of names, then the CAs' plans, then the leaf's; the leaf's name is the last.
  std::vector<Bytes> names;
  for (size_t n = 0; n < 3; ++n) {
    std::vector<Bytes> rdns;
    for (size_t k = 1 + r.pick(3); k > 0; --k) rdns.push_back(rdn(r));
    names.push_back(nameOf(rdns));
  }
  std::vector<Plan> cas(1 + r.pick(4));
  for (auto& p : cas) {
    p.subject = r.pick(names.size());
    p.issuer = r.pick(cas.size());
    p.key = r.oneIn(12) ? fixture.keys.size() - 1 : r.pick(fixture.keys.size() - 1);
    const size_t where = r.pick(3);
    p.root = where != 1;
    p.intermediate = where != 0;
    // Copies that accept one another: the search goes deep, up to the signature check cap.
    if (r.oneIn(16)) p.copies = 1 + r.pick(24);
  }
  Plan leafPlan;
  leafPlan.ca = false;
  leafPlan.issuer = r.pick(cas.size());
  leafPlan.key = r.pick(fixture.keys.size() - 1);
  {
    std::vector<Bytes> rdns;
    for (size_t k = r.pick(3); k > 0; --k) rdns.push_back(rdn(r));
    names.push_back(r.oneIn(3) ? names[r.pick(names.size())] : nameOf(rdns));
  }

  cb::x509::CertPool roots, intermediates;
  std::vector<CertPtr> caCerts;
  int serial = 2;
  for (size_t i = 0; i < cas.size(); ++i) {
    for (size_t copy = 0; copy < cas[i].copies; ++copy) {
      const Bytes der = certificate(r, cas[i], cas, fixture.keys, names, serial++);
      auto parsed = cb::x509::parseCertificate(der);
      if (!parsed) {
        stats.count("CA refused by the parser: " + kind(parsed.error().text()));
        continue;
      }
      caCerts.push_back(parsed->cert);
      if (cas[i].root && copy == 0) roots.add(parsed->cert);
      if (cas[i].intermediate) intermediates.add(parsed->cert);
    }
  }
  const Bytes leafDer = certificate(r, leafPlan, cas, fixture.keys, names, 1);
  auto leafParsed = cb::x509::parseCertificate(leafDer);
  if (!leafParsed) {
    stats.count("leaf refused by the parser: " + kind(leafParsed.error().text()));
    return 0;
  }
  const CertPtr leaf = leafParsed->cert;

  // The prepared constraint check against the plain one, for the first CAs that have
  // constraints (the plain one is slow: a run with many copies would crawl).
  size_t compared = 0;
  for (const auto& ca : caCerts) {
    if (!ca->nameConstraints.present || ++compared > 4) continue;
    const auto mine = prepared(*leaf, ca->nameConstraints);
    const auto reference = fuzzref::checkNameConstraints(*leaf, ca->nameConstraints);
    if (mine != reference) fail("name constraint check differs:", mine.value_or("ok") + " / " + reference.value_or("ok"));
    stats.count("constraint check compared: " + (mine ? kind(*mine) : std::string("satisfied")));
  }

  cb::x509::VerifyOptions options;
  options.roots = &roots;
  options.intermediates = r.oneIn(8) ? nullptr : &intermediates;
  options.time = kNow + (r.oneIn(8) ? static_cast<int64_t>(r.pick(3)) - 1 : 0);
  options.nanoseconds = r.oneIn(6) ? 500000000 : 0;
  const auto first = cb::x509::verify(leaf, options);
  const auto second = cb::x509::verify(leaf, options);
  if (outcome(first) != outcome(second)) fail("verification is not deterministic");
  if (!first) {
    if (first.error().text().rfind("x509: ", 0) != 0) fail("unexpected error text:", first.error().text());
    stats.count("refused: " + kind(first.error().text()));
    return 0;
  }
  stats.count("accepted, longest chain " + std::to_string([&] {
    size_t n = 0;
    for (const auto& c : *first) n = std::max(n, c.size());
    return n;
  }()));
  if (first->empty()) fail("success without a chain");
  for (const auto& chain : *first) checkChain(chain, leaf, roots, options.time, options.nanoseconds);
  return 0;
}
