/*
 * Builds X.509 certificates from DER pieces, signs them with OpenSSL keys and loads certificate
 * fixtures for the tests. The encoders return byte vectors, so structures are made by nesting
 * calls, and an empty vector stands for an omitted optional part. issue fills a Fields,
 * certificate encodes it through tbs and signs those exact bytes, assemble joins the three parts,
 * and parse passes the result through the library's parser. A test that wants an unusual
 * certificate can start at a lower step and supply its own parts. State kept between calls is the
 * RSA key cache and the serial counter.
 */
#include "testpki.h"

#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

namespace testpki {

// Lengths below 128 take one byte. Longer ones take 0x80 plus the number of length bytes, then the
// length in big-endian order: 300 bytes of content gives 82 01 2C.
Bytes tlv(uint8_t tag, const Bytes& c) {
  Bytes out{tag};
  size_t n = c.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    // Inserting at the front yields big-endian order, and stopping at zero leaves no leading zero
    // byte, which DER forbids.
    for (; n; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
// Keeps the order given and does not sort, though DER wants SET OF elements sorted. name puts one
// element in each set, where order cannot matter.
Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }

// Writes eight big-endian bytes, then drops leading ones that only repeat the sign. 128 stays 00
// 80, because a lone 80 would read as negative; -1 becomes FF and 0 keeps its single 00.
Bytes integer(int64_t v) {
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (i * 8)));
  while (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) || (b[0] == 0xff && (b[1] & 0x80)))) b.erase(b.begin());
  return tlv(0x02, b);
}

Bytes oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  // When no dot is left, dot is the string's length and pos ends one past it, which ends the loop
  // after the last arc.
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string_view::npos) dot = dotted.size();
    uint64_t v = 0;
    std::from_chars(dotted.data() + pos, dotted.data() + dot, v);
    arcs.push_back(v);
    pos = dot + 1;
  }
  Bytes c;
  // Base 128, highest group first, with the high bit on every byte but the last: 840 = 6 * 128 +
  // 72 becomes 86 48.
  auto put = [&](uint64_t v) {
    Bytes tmp{static_cast<uint8_t>(v & 0x7f)};
    for (v >>= 7; v; v >>= 7) tmp.insert(tmp.begin(), static_cast<uint8_t>(0x80 | (v & 0x7f)));
    c.insert(c.end(), tmp.begin(), tmp.end());
  };
  // The first two arcs share one number: 1.2 gives 42 (2A) and 2.16 gives 96 (60).
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return tlv(0x06, c);
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes utf8(std::string_view s) { return tlv(0x0c, bytesOf(s)); }
Bytes printable(std::string_view s) { return tlv(0x13, bytesOf(s)); }
Bytes ia5(std::string_view s, uint8_t tag) { return tlv(tag, bytesOf(s)); }
Bytes octets(const Bytes& b) { return tlv(0x04, b); }
// The first content byte says how many low bits of the last byte are padding. It is written as
// given, not checked against b.
Bytes bits(const Bytes& b, uint8_t unused) {
  Bytes c{unused};
  c.insert(c.end(), b.begin(), b.end());
  return tlv(0x03, c);
}
Bytes null() { return {0x05, 0x00}; }
// DER allows only FF for true.
Bytes boolean(bool v) { return {0x01, 0x01, static_cast<uint8_t>(v ? 0xff : 0x00)}; }
// 0xa0 marks a context-specific, constructed tag. n must stay below 31, the value that announces a
// multi-byte tag.
Bytes explicitTag(uint8_t n, const Bytes& inner) { return tlv(static_cast<uint8_t>(0xa0 | n), inner); }

// Drops the century and punctuation: 1420070400 becomes "150101000000Z". UTCTime can only express
// the years 1950 to 2049, so t must lie within them.
Bytes utcTime(int64_t t) {
  std::string s = cb::x509::rfc3339(t);  // YYYY-MM-DDTHH:MM:SSZ
  std::string u = s.substr(2, 2) + s.substr(5, 2) + s.substr(8, 2) + s.substr(11, 2) + s.substr(14, 2) +
                  s.substr(17, 2) + "Z";
  return tlv(0x17, bytesOf(u));
}

// The organization comes before the common name. An empty argument omits its RDN, and two empty
// ones give the empty name 30 00.
Bytes name(std::string_view cn, std::string_view org) {
  Bytes rdns;
  if (!org.empty()) rdns = set({seq({oid("2.5.4.10"), utf8(org)})});
  Bytes cnRdn = cn.empty() ? Bytes{} : set({seq({oid("2.5.4.3"), utf8(cn)})});
  return seq({rdns, cnRdn});
}

namespace {
// Takes over the caller's reference; copies of a Key then share one EVP_PKEY, freed with the last
// of them.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }
}  // namespace

// Fills the cache up to slot, so asking first for slot 2 generates three keys. The lock is held
// during generation, so concurrent callers wait and get the same key for a slot. slot must not be
// negative.
Key rsaKey(int slot) {
  static std::mutex mu;
  static std::vector<Key> cache;
  std::lock_guard<std::mutex> lock(mu);
  while (static_cast<int>(cache.size()) <= slot) cache.push_back(Key{own(EVP_RSA_gen(2048))});
  return cache[static_cast<size_t>(slot)];
}

Key ecKey() { return Key{own(EVP_EC_gen("P-256"))}; }

Key ed25519Key() { return Key{own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))}; }

Key dsaKey() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY_paramgen_init(pctx);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 2048);
  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 256);
  EVP_PKEY_paramgen(pctx, &params);
  EVP_PKEY_CTX_free(pctx);
  // DSA needs two stages: domain parameters first, then a key generated from them. The key remains
  // usable after params is freed.
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  return Key{own(key)};
}

Bytes spkiOf(const Key& key) {
  unsigned char* buf = nullptr;
  // With a null buffer pointer OpenSSL allocates the output, which must go back through
  // OPENSSL_free.
  int n = i2d_PUBKEY(key.pkey.get(), &buf);
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// The RSA PKCS #1 v1.5 identifiers carry an explicit NULL parameter, while ECDSA, DSA and Ed25519
// have the parameters absent.
Bytes algId(Sig sig) {
  switch (sig) {
    case Sig::sha1Rsa: return seq({oid("1.2.840.113549.1.1.5"), null()});
    case Sig::sha256Rsa: return seq({oid("1.2.840.113549.1.1.11"), null()});
    case Sig::md5Rsa: return seq({oid("1.2.840.113549.1.1.4"), null()});
    case Sig::md2Rsa: return seq({oid("1.2.840.113549.1.1.2"), null()});
    case Sig::sha256RsaPss: {
      Bytes sha256 = seq({oid("2.16.840.1.101.3.4.2.1"), null()});
      // Hash, MGF1 hash and the salt length of 32 must match what sign sets for PSS, or the
      // signature will not verify under these parameters.
      return seq({oid("1.2.840.113549.1.1.10"),
                  seq({explicitTag(0, sha256), explicitTag(1, seq({oid("1.2.840.113549.1.1.8"), sha256})),
                       explicitTag(2, integer(32))})});
    }
    case Sig::ecdsaSha256: return seq({oid("1.2.840.10045.4.3.2")});
    case Sig::dsaSha256: return seq({oid("2.16.840.1.101.3.4.3.2")});
    case Sig::ed25519: return seq({oid("1.3.101.112")});
  }
  return {};
}

// sig selects only the digest and padding; the kind of key decides the algorithm. The caller must
// pair them, because an EC key with sha256Rsa would produce an ECDSA signature.
Bytes sign(const Key& key, Sig sig, const Bytes& data) {
  if (sig == Sig::md2Rsa) return Bytes(256, 0x42);  // never checked: MD2 is refused first
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it.
  const EVP_MD* md = sig == Sig::sha1Rsa ? EVP_sha1() : sig == Sig::md5Rsa ? EVP_md5()
                     : sig == Sig::ed25519 ? nullptr : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.pkey.get()) != 1) {
    ADD_FAILURE() << "signing set-up failed";
    EVP_MD_CTX_free(ctx);
    return {};
  }
  if (sig == Sig::sha256RsaPss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
  }
  size_t len = 0;
  // A null output asks for the maximum size. The second call stores the real length, which can be
  // shorter for ECDSA and DSA because their signatures are DER-encoded integers, hence the final
  // resize.
  EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
  Bytes out(len);
  if (EVP_DigestSign(ctx, out.data(), &len, data.data(), data.size()) != 1) ADD_FAILURE() << "signing failed";
  out.resize(len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The critical flag defaults to false and DER leaves out default values, so it is written only
// when true.
Bytes ext(std::string_view dottedOid, bool critical, const Bytes& value) {
  return critical ? seq({oid(dottedOid), boolean(true), octets(value)}) : seq({oid(dottedOid), octets(value)});
}

Bytes basicConstraints(bool ca, std::optional<int> pathLen) {
  Bytes body = ca ? boolean(true) : Bytes{};
  if (pathLen) body = cat({body, integer(*pathLen)});
  return ext("2.5.29.19", true, tlv(0x30, body));
}

// Flags 0x60 (bits 5 and 6) give top = 6, the byte 04 | 02 = 06 and 7 - 6 = 1 unused bit, so the
// bit string is 03 02 01 06. Bit 8 needs a second byte.
Bytes keyUsage(uint16_t flags) {
  // Bit i of the BIT STRING is flag (1 << i); write the minimal bit string.
  int top = -1;
  for (int i = 0; i < 9; ++i)
    if (flags & (1 << i)) top = i;
  if (top < 0) return ext("2.5.29.15", true, bits({}));
  Bytes b(static_cast<size_t>(top / 8 + 1), 0);
  for (int i = 0; i <= top; ++i)
    if (flags & (1 << i)) b[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return ext("2.5.29.15", true, bits(b, static_cast<uint8_t>(7 - top % 8)));
}

Bytes subjectKeyId(const Bytes& id) { return ext("2.5.29.14", false, octets(id)); }
// The identifier is implicitly tagged [0], so 0x80 replaces the OCTET STRING tag that subjectKeyId
// writes.
Bytes authorityKeyId(const Bytes& id) { return ext("2.5.29.35", false, seq({tlv(0x80, id)})); }

Bytes policies(std::initializer_list<std::string_view> oids) {
  Bytes body;
  for (auto o : oids) body = cat({body, seq({oid(o)})});
  return ext("2.5.29.32", false, tlv(0x30, body));
}

Bytes tbs(const Fields& s) {
  // Version 1 is the default and is omitted; others are stored one lower, so version 3 is written
  // as 2.
  Bytes version = s.version == 1 ? Bytes{} : explicitTag(0, integer(s.version - 1));
  Bytes exts;
  if (!s.extensions.empty()) {
    Bytes list;
    for (const auto& e : s.extensions) list.insert(list.end(), e.begin(), e.end());
    exts = explicitTag(3, tlv(0x30, list));
  }
  return seq({version, s.serial, algId(s.sig), s.issuer, seq({utcTime(s.notBefore), utcTime(s.notAfter)}),
              s.subject, s.spki, exts});
}

Bytes assemble(const Bytes& t, const Bytes& sigAlg, const Bytes& signature, uint8_t unused) {
  return seq({t, sigAlg, bits(signature, unused)});
}

Bytes certificate(const Fields& fields, const Key& signer) {
  Bytes t = tbs(fields);
  return assemble(t, algId(fields.sig), sign(signer, fields.sig, t));
}

namespace {
// The first 20 bytes of a SHA-256 over the whole public key structure. Subject and authority
// identifiers both come from here, so they match whenever the key is the same.
Bytes keyIdOf(const Key& key) {
  Bytes spki = spkiOf(key);
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(spki.data(), spki.size(), md, &n, EVP_sha256(), nullptr);
  return Bytes(md, md + 20);
}
}  // namespace

// Nothing about the issuer is checked, neither its CA flag nor its dates, so chains that break the
// rules can be built. Extra extensions go last, and repeats of the built-in ones are kept.
Issued issue(std::string_view cn, const Key& key, const Issued* issuer, const Options& o) {
  static int serial = 1000;
  Fields s;
  s.serial = integer(++serial);
  s.subject = name(cn);
  // Reusing the issuer's encoded subject makes the names match byte for byte.
  s.issuer = issuer ? issuer->subject : s.subject;
  s.notBefore = o.notBefore;
  s.notAfter = o.notAfter;
  s.spki = spkiOf(key);
  s.sig = o.sig;
  if (o.ca) {
    s.extensions.push_back(basicConstraints(true, o.pathLen));
    s.extensions.push_back(keyUsage(cb::x509::keyUsage::keyCertSign | cb::x509::keyUsage::cRLSign));
  } else {
    s.extensions.push_back(keyUsage(cb::x509::keyUsage::digitalSignature));
  }
  if (o.keyIds) {
    s.extensions.push_back(subjectKeyId(keyIdOf(key)));
    s.extensions.push_back(authorityKeyId(keyIdOf(issuer ? issuer->key : key)));
  }
  for (const auto& e : o.extensions) s.extensions.push_back(e);
  Issued out;
  // The signature comes from the issuer's key, so o.sig must suit that key and not the new
  // certificate's own.
  out.der = certificate(s, issuer ? issuer->key : key);
  out.key = key;
  out.subject = s.subject;
  out.cert = parse(out.der);
  return out;
}

CertPtr parse(const Bytes& der) {
  auto r = cb::x509::parseCertificate(der);
  if (!r) {
    ADD_FAILURE() << "parse failed: " << r.error().text();
    return nullptr;
  }
  return r->cert;
}

// A file that cannot be opened yields an empty string with no error. Binary mode keeps the bytes
// of non-text fixtures unchanged.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string dataPath(std::string_view file) { return std::string(CB_SOURCE_DIR "/tests/data/x509/") + std::string(file); }

// Keeps file order. A certificate that fails to parse is reported and skipped, which moves later
// ones down an index; callers that index should assert the size first.
std::vector<CertPtr> loadPem(std::string_view file) {
  std::vector<CertPtr> out;
  for (const auto& b : cb::x509::decodePem(readFile(dataPath(file)))) {
    if (b.label != "CERTIFICATE") continue;
    auto r = cb::x509::parseCertificate(b.bytes);
    if (!r) {
      ADD_FAILURE() << file << ": " << r.error().text();
      continue;
    }
    out.push_back(r->cert);
  }
  return out;
}

int64_t unixTime(int y, int mo, int d, int h, int mi, int s) {
  // Days from civil, as the verifier computes it, kept independent here.
  int64_t yy = y - (mo <= 2);
  // Years are counted from March, so the leap day falls last. The adjustment makes the division
  // round down for negative years. For 1970-01-01, yy is 1969, era 4 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace testpki
