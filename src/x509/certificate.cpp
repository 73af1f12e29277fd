// Certificate structure, names and public keys. Extensions are in extensions.cpp.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/hex.h"
#include "x509/internal.h"

namespace cb::x509 {

using namespace detail;
using der::Context;
using der::Mode;
using der::Reader;
using der::Tag;

namespace {

// The spans here are views into the buffer being parsed, not copies, so an AlgId must not outlive
// that buffer. `element` keeps the whole identifier so that two of them can be compared byte for
// byte.
struct AlgId {
  Span element;
  Span oid;
  bool hasParams = false;
  Span params;  // the whole parameters element
};

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
bool readAlgId(Reader& r, AlgId* a) {
  Reader seq;
  if (!r.read(der::kSequence, &seq, &a->element) || !seq.readOid(&a->oid)) return false;
  // Absent parameters and an explicit NULL are kept apart: no parameters leave hasParams false,
  // while the bytes 05 00 give hasParams true and a two-byte `params`. Callers depend on the
  // difference, for instance to refuse an Ed25519 identifier that carries even a NULL.
  if (!seq.empty()) {
    Tag t;
    Reader contents;
    if (!seq.readAny(&t, &contents, &a->params)) return false;
    a->hasParams = true;
  }
  // One parameters element at most; a second one would leave `seq` non-empty and fail here.
  return seq.empty() || r.fail("x509: malformed algorithm identifier");
}

// What parseStructure cuts out of a certificate before anything is interpreted. The spans point
// into the caller's input, so parseCertificate copies what it keeps. Start from a fresh value for
// each attempt, since `extensions` is appended to.
struct RawCert {
  Span tbs;
  AlgId innerAlg, outerAlg;
  Span signature;
  int signatureUnusedBits = 0;
  // The encoded number, one less than the usual name: 0 is v1 and 2 is v3. The initial 0 doubles
  // as the ASN.1 default when the field is absent.
  int64_t version = 0;
  Span serial;
  Span issuer, subject;
  int64_t notBefore = 0, notAfter = 0;
  Span spki;
  AlgId keyAlg;
  Span keyBits;
  int keyUnusedBits = 0;
  bool hasExtensions = false;
  std::vector<RawExtension> extensions;
};

// Takes the next element whatever its tag and leaves it to der::parseTime to judge tag and
// contents together, because a Time may be encoded in more than one type.
bool readTime(Reader& r, int64_t* out) {
  Tag t;
  Reader c;
  if (!r.readAny(&t, &c)) return false;
  return der::parseTime(t, c.rest(), out, r.context());
}

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
// TBSCertificate ::= SEQUENCE { version [0] EXPLICIT INTEGER DEFAULT v1, serialNumber INTEGER,
//   signature AlgorithmIdentifier, issuer Name, validity SEQUENCE { Time, Time }, subject Name,
//   subjectPublicKeyInfo SEQUENCE { AlgorithmIdentifier, BIT STRING },
//   issuerUniqueID [1] IMPLICIT OPTIONAL, subjectUniqueID [2] IMPLICIT OPTIONAL,
//   extensions [3] EXPLICIT SEQUENCE OF Extension OPTIONAL }
// Names are taken as whole elements here and parsed on their own; so are key contents and
// extension values.
bool parseStructure(Span input, Context* ctx, RawCert* out) {
  Reader top(input, ctx);
  // Turns a failed read into a failure with this certificate field's own text. In the chains below
  // `||` stops at the first failure, so no later field is read from a position that is already
  // wrong.
  auto need = [&](bool ok, std::string_view what) { return ok || ctx->fail(what); };
  Reader cert, tbs;
  if (!need(top.read(der::kSequence, &cert), "x509: malformed certificate")) return false;
  // Refusing bytes after the outer SEQUENCE means that the copy and the fingerprint
  // parseCertificate makes of the whole input cover the certificate and nothing else.
  if (!top.empty()) return ctx->fail("trailing data");
  if (!need(cert.read(der::kSequence, &tbs, &out->tbs), "x509: malformed tbs certificate") ||
      !need(readAlgId(cert, &out->outerAlg), "x509: malformed signature algorithm identifier"))
    return false;
  // The signature's unused-bit count is judged later with its own text.
  Reader sig;
  if (!need(cert.read(der::kBitString, &sig), "x509: malformed signature")) return false;
  // The first content octet of a BIT STRING counts the unused bits of the last octet, so it can
  // only be 0 to 7. The emptiness test must come first, as it guards the index. Contents 00 30 45
  // give a count of 0 and a signature starting at 30.
  if (sig.rest().empty() || sig.rest()[0] > 7) return ctx->fail("x509: malformed signature");
  out->signatureUnusedBits = sig.rest()[0];
  out->signature = sig.rest().subspan(1);
  if (!cert.empty()) return ctx->fail("x509: malformed certificate");

  bool present;
  Reader ver;
  if (!need(tbs.readOptional(der::contextConstructed(0), &ver, &present), "x509: malformed version"))
    return false;
  // The [0] wrapper must hold exactly one INTEGER. Its range is not judged here; parseCertificate
  // does that once the structure is accepted.
  if (present && (!need(ver.readInt64(&out->version), "x509: malformed version") ||
                  !need(ver.empty(), "x509: malformed version")))
    return false;
  Reader name, validity, spki;
  // These reads follow the encoded order of the fields and cannot be rearranged, as each one moves
  // `tbs` forward. `name` is only scratch for the contents of issuer and subject; what is kept is
  // the whole element, which parseName reads later.
  if (!need(tbs.readInteger(&out->serial), "x509: malformed serial number") ||
      !need(readAlgId(tbs, &out->innerAlg), "x509: malformed signature algorithm identifier") ||
      !need(tbs.read(der::kSequence, &name, &out->issuer), "x509: malformed issuer") ||
      !need(tbs.read(der::kSequence, &validity), "x509: malformed validity") ||
      !need(readTime(validity, &out->notBefore) && readTime(validity, &out->notAfter) &&
                validity.empty(),
            "x509: malformed validity") ||
      !need(tbs.read(der::kSequence, &name, &out->subject), "x509: malformed subject") ||
      !need(tbs.read(der::kSequence, &spki, &out->spki), "x509: malformed spki") ||
      !need(readAlgId(spki, &out->keyAlg), "x509: malformed spki") ||
      !need(spki.readBitString(&out->keyBits, &out->keyUnusedBits), "x509: malformed spki") ||
      !need(spki.empty(), "x509: malformed spki"))
    return false;
  // The unique identifiers are stepped over and their contents dropped; reading them is still
  // necessary so that the extensions come next.
  Reader skip;
  if (!need(tbs.readOptional(der::contextTag(1), &skip, &present), "x509: malformed issuerUniqueID") ||
      !need(tbs.readOptional(der::contextTag(2), &skip, &present), "x509: malformed subjectUniqueID"))
    return false;
  Reader extsOuter;
  if (!need(tbs.readOptional(der::contextConstructed(3), &extsOuter, &out->hasExtensions),
            "x509: malformed extensions"))
    return false;
  if (out->hasExtensions) {
    Reader exts;
    if (!need(extsOuter.read(der::kSequence, &exts), "x509: malformed extensions") ||
        !need(extsOuter.empty(), "x509: malformed extensions"))
      return false;
    // Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
    while (!exts.empty()) {
      Reader ext;
      // A new value for each round, so that `critical` from one extension cannot carry over to a
      // following one that omits the field.
      RawExtension e;
      if (!need(exts.read(der::kSequence, &ext), "x509: malformed extension") ||
          !need(ext.readOid(&e.oid), "x509: malformed extension OID"))
        return false;
      if (ext.peekIs(der::kBoolean) &&
          !need(ext.readBoolean(&e.critical), "x509: malformed extension critical field"))
        return false;
      if (!need(ext.readOctetString(&e.value), "x509: malformed extension value field") ||
          !need(ext.empty(), "x509: malformed extension"))
        return false;
      // Kept in encoded order, repeated OIDs included; nothing is merged or interpreted at this
      // stage.
      out->extensions.push_back(e);
    }
  }
  return tbs.empty() || ctx->fail("x509: malformed tbs certificate");
}

// RSASSA-PSS-params ::= SEQUENCE { hashAlgorithm [0] DEFAULT sha1, maskGenAlgorithm [1] DEFAULT
//   mgf1SHA1, saltLength [2] INTEGER DEFAULT 20, trailerField [3] INTEGER DEFAULT 1 }
// Only SHA-256/384/512 with MGF1 of the same hash, salt length equal to the hash size and
// trailer 1 are recognised; anything else is an unknown algorithm.
SignatureAlgorithm pssAlgorithm(const AlgId& a) {
  if (!a.hasParams) return SignatureAlgorithm::unknown;
  // A private context: its error text is dropped, because unreadable parameters make the algorithm
  // unknown instead of failing the certificate.
  Context ctx;
  Reader top(a.params, &ctx), seq;
  if (!top.read(der::kSequence, &seq) || !top.empty()) return SignatureAlgorithm::unknown;
  // A hash identifier may omit its parameters or carry a NULL, which is exactly the two bytes 05
  // 00.
  auto hashOk = [](const AlgId& h) {
    if (!h.hasParams) return true;
    return h.params.size() == 2 && h.params[0] == der::kNull && h.params[1] == 0;
  };
  AlgId hash, mgf;
  bool present;
  Reader field;
  if (!seq.readOptional(der::contextConstructed(0), &field, &present)) return SignatureAlgorithm::unknown;
  // An absent hash field would mean the default SHA-1, which is not among the recognised hashes,
  // so absence ends as unknown just like a malformed field.
  if (!present || !readAlgId(field, &hash) || !field.empty() || !hashOk(hash))
    return SignatureAlgorithm::unknown;
  if (!seq.readOptional(der::contextConstructed(1), &field, &present) || !present ||
      !readAlgId(field, &mgf) || !field.empty() || !is(mgf.oid, oid::mgf1) || !mgf.hasParams)
    return SignatureAlgorithm::unknown;
  // The parameters of MGF1 are themselves an algorithm identifier naming a hash. Only the OIDs are
  // compared with the outer hash, so one may carry a NULL where the other omits it.
  Reader mgfParams(mgf.params, &ctx);
  AlgId mgfHash;
  if (!readAlgId(mgfParams, &mgfHash) || !mgfParams.empty() || !hashOk(mgfHash) ||
      !std::equal(mgfHash.oid.begin(), mgfHash.oid.end(), hash.oid.begin(), hash.oid.end()))
    return SignatureAlgorithm::unknown;
  // The ASN.1 defaults, which stand when a field is absent. An omitted trailer passes as 1, but an
  // omitted salt length stays 20, matches none of 32, 48 and 64 below, and gives unknown.
  int64_t salt = 20, trailer = 1;
  if (!seq.readOptional(der::contextConstructed(2), &field, &present) ||
      (present && (!field.readInt64(&salt) || !field.empty())))
    return SignatureAlgorithm::unknown;
  if (!seq.readOptional(der::contextConstructed(3), &field, &present) ||
      (present && (!field.readInt64(&trailer) || !field.empty())) || !seq.empty() || trailer != 1)
    return SignatureAlgorithm::unknown;
  // The salt must be as long as the digest: SHA-256 with a salt of 32 is recognised, SHA-384 with
  // a salt of 32 is not.
  if (is(hash.oid, oid::sha256) && salt == 32) return SignatureAlgorithm::sha256WithRsaPss;
  if (is(hash.oid, oid::sha384) && salt == 48) return SignatureAlgorithm::sha384WithRsaPss;
  if (is(hash.oid, oid::sha512) && salt == 64) return SignatureAlgorithm::sha512WithRsaPss;
  return SignatureAlgorithm::unknown;
}

SignatureAlgorithm signatureAlgorithm(const AlgId& a) {
  using S = SignatureAlgorithm;
  const Span o = a.oid;
  // PSS has one OID for all its hashes, so its parameters decide. For the other algorithms the OID
  // alone does, apart from Ed25519, which must have no parameters.
  if (is(o, oid::rsaPss)) return pssAlgorithm(a);
  if (is(o, oid::ed25519)) return a.hasParams ? S::unknown : S::ed25519;
  if (is(o, oid::md2WithRsa)) return S::md2WithRsa;
  if (is(o, oid::md5WithRsa)) return S::md5WithRsa;
  // Two different OIDs name this same algorithm, and both map to one value.
  if (is(o, oid::sha1WithRsa) || is(o, oid::sha1WithRsaOiw)) return S::sha1WithRsa;
  if (is(o, oid::sha256WithRsa)) return S::sha256WithRsa;
  if (is(o, oid::sha384WithRsa)) return S::sha384WithRsa;
  if (is(o, oid::sha512WithRsa)) return S::sha512WithRsa;
  if (is(o, oid::dsaWithSha1)) return S::dsaWithSha1;
  if (is(o, oid::dsaWithSha256)) return S::dsaWithSha256;
  if (is(o, oid::ecdsaWithSha1)) return S::ecdsaWithSha1;
  if (is(o, oid::ecdsaWithSha256)) return S::ecdsaWithSha256;
  if (is(o, oid::ecdsaWithSha384)) return S::ecdsaWithSha384;
  if (is(o, oid::ecdsaWithSha512)) return S::ecdsaWithSha512;
  return S::unknown;
}

bool isStringTag(Tag t) {
  switch (t) {
    case der::kPrintableString: case der::kIa5String: case der::kUtf8String:
    case der::kT61String: case der::kNumericString: case der::kVisibleString:
    case der::kBmpString: case der::kUniversalString:
      return true;
    default:
      return false;
  }
}

// Runs `parse` strictly, then laxly; the strict failure becomes a deviation. Returns the
// fatal error text or "".
template <typename F>
Status strictThenLax(F parse, std::vector<std::string>* deviations) {
  // `parse` may run twice, so it has to reset or overwrite whatever it fills. When the strict pass
  // succeeds, `deviations` is left untouched.
  Context strict{Mode::strict, {}};
  if (parse(&strict)) return ok();
  Context lax{Mode::lax, {}};
  if (!parse(&lax)) return Error(lax.error.empty() ? strict.error : lax.error);
  // One call adds at most one deviation, the text the strict pass left, however many departures
  // the lax pass went on to tolerate.
  deviations->push_back(strict.error);
  return ok();
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
bool readRsaKey(Span bits, Context* ctx, Span* n, Span* e) {
  // Only the shape is checked here. The integers come back with their sign still to be judged,
  // which parsePublicKey does with different outcomes for modulus and exponent.
  Reader top(bits, ctx), seq;
  if (!top.read(der::kSequence, &seq) || !seq.readInteger(n) || !seq.readInteger(e))
    return ctx->fail("x509: invalid RSA public key");
  if (!seq.empty() || !top.empty()) return ctx->fail("x509: trailing data after RSA public key");
  return true;
}

Status parsePublicKey(const RawCert& raw, PublicKey* key, std::vector<std::string>* deviations) {
  // Filled in before the algorithm is judged, so that a key of an unknown kind still carries its
  // encoding and OID.
  key->spki.assign(raw.spki.begin(), raw.spki.end());
  key->algorithmOid = der::oidToString(raw.keyAlg.oid);
  const Span o = raw.keyAlg.oid;
  // What passes this list and is not caught by the RSA, EC or DSA branch is treated as Ed25519 at
  // the end, so a new OID here needs its own branch as well.
  const bool known = is(o, oid::rsaEncryption) || is(o, oid::rsaOaep) || is(o, oid::ecPublicKey) ||
                     is(o, oid::dsa) || is(o, oid::ed25519);
  if (!known) return ok();  // an unknown key is no parse failure; it cannot verify anything
  if (raw.keyUnusedBits != 0) return Error("x509: public key BIT STRING has padding bits");
  const Span bits = raw.keyBits;

  if (is(o, oid::rsaEncryption) || is(o, oid::rsaOaep)) {
    // Only plain rsaEncryption is expected to carry the NULL; its lack is a deviation, not an
    // error. The parameters of an OAEP key are not looked at.
    if (is(o, oid::rsaEncryption) &&
        !(raw.keyAlg.hasParams && raw.keyAlg.params.size() == 2 &&
          raw.keyAlg.params[0] == der::kNull && raw.keyAlg.params[1] == 0))
      deviations->push_back("x509: RSA key missing NULL parameters");
    Span n, e;
    if (Status s = strictThenLax([&](Context* c) { return readRsaKey(bits, c, &n, &e); }, deviations); !s)
      return s;
    // A modulus that is zero or negative is only a deviation: the key still becomes kind rsa, but
    // rsaModulus and rsaModulusBits are not filled in. A zero or negative exponent, by contrast,
    // fails the parse.
    if (der::isNegative(n) || der::isZero(n)) {
      deviations->push_back("x509: RSA modulus is not a positive number");
    } else {
      Span mag = der::magnitude(n);
      key->rsaModulus.assign(mag.begin(), mag.end());
      key->rsaModulusBits = der::bitLength(mag);
    }
    if (der::isNegative(e) || der::isZero(e)) return Error("x509: RSA public exponent is not a positive number");
    Span emag = der::magnitude(e);
    // Eight octets let the exponent fit a 64-bit unsigned integer. The common 65537 is 01 00 01,
    // three octets.
    if (emag.size() > 8) return Error("x509: RSA public exponent too large");
    key->rsaExponent.assign(emag.begin(), emag.end());
    key->kind = PublicKeyKind::rsa;
    return ok();
  }

  // From here on there is a single pass without a lax retry: a malformed EC, DSA or Ed25519 key
  // fails the whole certificate, with the fixed texts below rather than the text in `ctx`.
  Context ctx;
  if (is(o, oid::ecPublicKey)) {
    Span curve;
    Reader params(raw.keyAlg.params, &ctx);
    if (!raw.keyAlg.hasParams || !params.readOid(&curve) || !params.empty())
      return Error("x509: failed to parse ECDSA parameters as named curve");
    // Octets in one coordinate of a point, the field size in bits rounded up to whole octets: 521
    // bits need 66.
    size_t coord = 0;
    if (is(curve, oid::p192)) {
      deviations->push_back("insecure curve (secp192r1) specified");
      coord = 24;
    } else if (is(curve, oid::p224)) {
      coord = 28;
    } else if (is(curve, oid::p256)) {
      coord = 32;
    } else if (is(curve, oid::p384)) {
      coord = 48;
    } else if (is(curve, oid::p521)) {
      coord = 66;
    } else {
      return Error("x509: unsupported elliptic curve");
    }
    // Only the uncompressed form is accepted: the octet 04, then X and Y at full width. For P-256
    // that is 1 + 2 * 32 = 65 octets; a compressed point of 33 is refused. The length test comes
    // first, so bits[0] is never read from an empty key.
    if (bits.size() != 1 + 2 * coord || bits[0] != 0x04)
      return Error("x509: failed to unmarshal elliptic curve point");
    key->kind = PublicKeyKind::ec;
    return ok();
  }

  if (is(o, oid::dsa)) {
    // Dss-Parms ::= SEQUENCE { p INTEGER, q INTEGER, g INTEGER }; DSAPublicKey ::= INTEGER
    Span p, q, g, y;
    // The domain parameters p, q and g come from the algorithm identifier, the public value y from
    // the key bits. They are only checked here; of the four, just the bit length of p gets a field
    // of its own.
    Reader params(raw.keyAlg.params, &ctx), seq;
    if (!raw.keyAlg.hasParams || !params.read(der::kSequence, &seq) || !seq.readInteger(&p) ||
        !seq.readInteger(&q) || !seq.readInteger(&g) || !seq.empty() || !params.empty())
      return Error("x509: invalid DSA parameters");
    Reader keyReader(bits, &ctx);
    if (!keyReader.readInteger(&y) || !keyReader.empty()) return Error("x509: invalid DSA public key");
    for (Span v : {p, q, g, y})
      if (der::isNegative(v) || der::isZero(v)) return Error("x509: zero or negative DSA parameter");
    key->kind = PublicKeyKind::dsa;
    key->dsaPrimeBits = der::bitLength(der::magnitude(p));
    return ok();
  }

  // Ed25519: parameters absent, a 32-octet key.
  if (raw.keyAlg.hasParams) return Error("x509: Ed25519 key encoded with illegal parameters");
  if (bits.size() != 32) return Error("x509: wrong Ed25519 public key size");
  key->kind = PublicKeyKind::ed25519;
  return ok();
}

// Decimal text of the serial number for messages. Decimal conversion costs the square of the
// length, so a serial far beyond any real one (RFC 5280 allows 20 octets) is shown in
// hexadecimal instead ("0x..."), which keeps a hostile certificate's parse linear.
constexpr size_t kMaxDecimalSerialOctets = 1024;

std::string serialText(Span serial) {
  const bool neg = der::isNegative(serial);
  Bytes mag(serial.begin(), serial.end());
  // Invert all octets, then add one from the last octet on, carrying while an octet wraps to 0.
  // The serial FF 00 (-256) inverts to 00 FF; the increment turns FF into 00, carries, and leaves
  // 01 00, which is 256.
  if (neg) {  // two's complement negation
    for (auto& b : mag) b = static_cast<uint8_t>(~b);
    for (size_t i = mag.size(); i-- > 0;) {
      if (++mag[i] != 0) break;
    }
  }
  const Span significant = der::magnitude(mag);
  // The limit is measured on the magnitude, but the conversion gets the original octets, since
  // toDecimal has no other way to learn the sign.
  if (significant.size() <= kMaxDecimalSerialOctets) return der::toDecimal(serial);
  std::string out = neg ? "-0x" : "0x";
  appendHex(out, significant);
  return out;
}

}  // namespace

namespace detail {

// Name ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET OF SEQUENCE { type OID, value ANY }
// String values are checked by their type; the last CN and the first O are kept as text.
bool parseName(Span element, Name* out, Context* ctx) {
  // Built in a local and moved to `out` only at the end, so a strict pass that fails halfway
  // leaves nothing behind for the lax pass to add to.
  Name name;
  Reader top(element, ctx), seq;
  if (!top.read(der::kSequence, &seq) || !top.empty()) return ctx->fail("x509: invalid RDNSequence");
  name.der.assign(element.begin(), element.end());
  while (!seq.empty()) {
    Reader set;
    Span rdn;
    if (!seq.read(der::kSet, &set, &rdn)) return ctx->fail("x509: invalid RDNSequence");
    // Each RDN is kept as its whole encoded element, in order, besides the text taken from it
    // below.
    name.rdns.emplace_back(rdn.begin(), rdn.end());
    while (!set.empty()) {
      Reader atv, value;
      Span type;
      Tag tag;
      if (!set.read(der::kSequence, &atv) || !atv.readOid(&type) || !atv.readAny(&tag, &value) ||
          !atv.empty())
        return ctx->fail("x509: invalid RDNSequence");
      std::string text;
      // Runs before the tag is looked at, so a value whose attribute type is of no interest can
      // still fail the name. The error text is left to decodeString, which has the context.
      if (!der::decodeString(tag, value.rest(), &text, ctx)) return false;
      if (!isStringTag(tag)) continue;
      // A later CN overwrites an earlier one, while O is taken only as long as none is held: CN=a,
      // O=x, CN=b, O=y gives b and x. An empty first O does not count, so the next one still gets
      // in.
      if (is(type, oid::commonName)) name.commonName = std::move(text);
      else if (is(type, oid::organization) && name.organization.empty()) name.organization = std::move(text);
    }
  }
  *out = std::move(name);
  return true;
}

}  // namespace detail

// Works in stages: structure, checks across fields, copies into the Certificate, then names, key
// and extensions. An error at any stage discards the certificate; tolerated departures are
// collected in the order of the stages.
Result<ParsedCertificate> parseCertificate(std::span<const uint8_t> input) {
  std::vector<std::string> deviations;
  RawCert raw;
  Status parsed = strictThenLax(
      [&](Context* c) {
        // Without this reset the lax pass would add to what the strict pass left. If the strict
        // pass failed at the third of three extensions, two would already be stored and the list
        // would end up with five.
        raw = RawCert{};
        return parseStructure(input, c, &raw);
      },
      &deviations);
  if (!parsed) return parsed.error();

  // The signature covers only the inner identifier, so the outer one must repeat it. Whole
  // elements are compared, parameters included: the same OID with a NULL on one side and nothing
  // on the other is a mismatch, in either mode.
  if (!std::equal(raw.outerAlg.element.begin(), raw.outerAlg.element.end(),
                  raw.innerAlg.element.begin(), raw.innerAlg.element.end()))
    return Error("x509: mismatching signature algorithm identifiers");
  if (raw.signatureUnusedBits != 0) return Error("x509: signature BIT STRING has padding bits");
  if (raw.version < 0 || raw.version > 2) return Error("x509: invalid version");

  auto cert = std::make_shared<Certificate>();
  cert->der.assign(input.begin(), input.end());
  if (EVP_Digest(input.data(), input.size(), cert->fingerprint.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    // OpenSSL queues errors per thread; emptying the queue keeps this failure from showing up in a
    // later, unrelated call on the same thread.
    ERR_clear_error();
    return Error("x509: cannot hash certificate");
  }
  // An offset instead of a pointer, because the span points into the caller's input while the
  // certificate holds its own copy. The same offset finds the signed part in cert->der.
  cert->tbsOffset = static_cast<size_t>(raw.tbs.data() - input.data());
  cert->tbsSize = raw.tbs.size();
  cert->version = static_cast<int>(raw.version) + 1;
  cert->serial.assign(raw.serial.begin(), raw.serial.end());
  cert->signatureAlgorithm = signatureAlgorithm(raw.innerAlg);
  cert->signature.assign(raw.signature.begin(), raw.signature.end());
  cert->notBefore = raw.notBefore;
  cert->notAfter = raw.notAfter;

  // Issuer and subject each get their own strict pass, so a lax issuer does not loosen the check
  // of the subject. Each following step runs only while `s` is still a success.
  Status s = strictThenLax([&](Context* c) { return parseName(raw.issuer, &cert->issuer, c); }, &deviations);
  if (s) s = strictThenLax([&](Context* c) { return parseName(raw.subject, &cert->subject, c); }, &deviations);
  if (s) s = parsePublicKey(raw, &cert->publicKey, &deviations);
  // Extensions are interpreted for v3 only, encoded version 2. In a v1 or v2 certificate they must
  // still be well formed for parseStructure, but their contents are ignored.
  if (s && cert->version == 3) s = parseExtensions(raw.extensions, cert.get(), &deviations);
  if (!s) return s.error();

  return ParsedCertificate{std::move(cert), std::move(deviations)};
}

std::string Certificate::serialDecimal() const { return serialText(serial); }

std::string_view signatureAlgorithmName(SignatureAlgorithm alg) {
  using S = SignatureAlgorithm;
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when an algorithm is added.
  switch (alg) {
    case S::md2WithRsa: return "MD2-RSA";
    case S::md5WithRsa: return "MD5-RSA";
    case S::sha1WithRsa: return "SHA1-RSA";
    case S::sha256WithRsa: return "SHA256-RSA";
    case S::sha384WithRsa: return "SHA384-RSA";
    case S::sha512WithRsa: return "SHA512-RSA";
    case S::sha256WithRsaPss: return "SHA256-RSAPSS";
    case S::sha384WithRsaPss: return "SHA384-RSAPSS";
    case S::sha512WithRsaPss: return "SHA512-RSAPSS";
    case S::dsaWithSha1: return "DSA-SHA1";
    case S::dsaWithSha256: return "DSA-SHA256";
    case S::ecdsaWithSha1: return "ECDSA-SHA1";
    case S::ecdsaWithSha256: return "ECDSA-SHA256";
    case S::ecdsaWithSha384: return "ECDSA-SHA384";
    case S::ecdsaWithSha512: return "ECDSA-SHA512";
    case S::ed25519: return "Ed25519";
    case S::unknown: break;
  }
  // Reached for `unknown` and for a value outside the enumeration, so callers get printable text
  // in either case.
  return "0";
}

}  // namespace cb::x509
