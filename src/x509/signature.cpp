// Signature checks on OpenSSL: keys are built from our parsed public key (RSA from its
// modulus and exponent, the others from the SubjectPublicKeyInfo bytes), never from a
// certificate parsed by OpenSSL.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "x509/internal.h"

namespace cb::x509 {

using namespace detail;

namespace {

// Shared by checkSignature and verifyPkcs1, so an RSA key that cannot be built reads the same as a
// wrong signature.
constexpr std::string_view kRsaMismatch = "crypto/rsa: verification error";
// The largest issuer keys a chain search verifies with (see checkSignature).
constexpr int kMaxRsaBits = 8192;
constexpr int kMaxDsaBits = 3072;

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Null when either number is empty or an OpenSSL step fails. Callers need not test for that:
// verifyWith and verifyDigestWith turn a null key into their mismatch error, and outcome clears
// whatever was queued here.
Key rsaKey(const PublicKey& pub) {
  if (pub.rsaModulus.empty() || pub.rsaExponent.empty()) return nullptr;
  BIGNUM* n = BN_bin2bn(pub.rsaModulus.data(), static_cast<int>(pub.rsaModulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(pub.rsaExponent.data(), static_cast<int>(pub.rsaExponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // Stops at the first failing step, leaving the later pointers null. The free functions below
  // accept null, so one clean-up serves success and failure.
  if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // The builder holds only pointers to n and e until OSSL_PARAM_BLD_to_param copies their values,
  // so they must outlive that call.
  BN_free(n);
  BN_free(e);
  return Key(key);
}

Key spkiKey(const PublicKey& pub) {
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, hence a local one.
  const unsigned char* p = pub.spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(pub.spki.size()));
  return Key(key);
}

enum class Padding { none, pkcs1, pss };

const EVP_MD* mdOf(Hash hash) {
  switch (hash) {
    case Hash::sha1: return EVP_sha1();
    case Hash::sha256: return EVP_sha256();
    case Hash::sha384: return EVP_sha384();
    case Hash::sha512: return EVP_sha512();
  }
  return nullptr;
}

// Makes a verification context for `key` ready for `padding`; false on any failure.
bool setUp(EVP_PKEY_CTX* pctx, const EVP_MD* md, Padding padding) {
  // The salt must be as long as the digest (32 bytes for SHA-256) and MGF1 must use the same hash;
  // a signature made with other PSS parameters does not verify.
  if (padding == Padding::pss)
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  if (padding == Padding::pkcs1) return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  // DSA, ECDSA and Ed25519 arrive with Padding::none, since setting an RSA padding on their keys
  // would fail.
  return true;
}

Status outcome(bool ok, std::string_view mismatch) {
  // OpenSSL's error queue is left empty so that no other user of the thread (TLS) sees our
  // failures.
  ERR_clear_error();
  // Qualified because the bool parameter hides the function ok().
  if (ok) return cb::ok();
  return Error(std::string(mismatch));
}

// One verification over the whole message (hashed by OpenSSL, or by the algorithm itself when
// `md` is null); every failure reads as `mismatch`.
Status verifyWith(EVP_PKEY* key, const EVP_MD* md, Padding padding, Span data, Span sig,
                  std::string_view mismatch) {
  bool ok = false;
  if (key) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    // Set by EVP_DigestVerifyInit and owned by mctx: it goes away with mctx and must not be freed
    // separately.
    EVP_PKEY_CTX* pctx = nullptr;
    if (mctx && EVP_DigestVerifyInit(mctx, &pctx, md, nullptr, key) == 1)
      ok = setUp(pctx, md, padding) &&
           EVP_DigestVerify(mctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(mctx);
  }
  return outcome(ok, mismatch);
}

// The same over a digest already made with `md`.
Status verifyDigestWith(EVP_PKEY* key, const EVP_MD* md, Padding padding, Span digest, Span sig,
                        std::string_view mismatch) {
  bool ok = false;
  if (key) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    // Only a digest is passed in, so OpenSSL has to be told which hash made it: a PKCS#1 v1.5
    // signature also encodes the hash's identity. Unlike in verifyWith, this context is our own to
    // free.
    ok = pctx && EVP_PKEY_verify_init(pctx) == 1 && setUp(pctx, md, padding) &&
         EVP_PKEY_CTX_set_signature_md(pctx, md) == 1 &&
         EVP_PKEY_verify(pctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(pctx);
  }
  return outcome(ok, mismatch);
}

const char* kindName(PublicKeyKind k) {
  switch (k) {
    case PublicKeyKind::rsa: return "RSA";
    case PublicKeyKind::ec: return "ECDSA";
    case PublicKeyKind::dsa: return "DSA";
    case PublicKeyKind::ed25519: return "Ed25519";
    case PublicKeyKind::unknown: break;
  }
  return "unknown";
}

// Dss-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }, both positive.
Status checkDsaSignatureShape(Span sig) {
  der::Context ctx;
  der::Reader top(sig, &ctx), seq;
  Span r, s;
  if (!top.read(der::kSequence, &seq) || !seq.readInteger(&r) || !seq.readInteger(&s) || !seq.empty())
    return Error(ctx.error.empty() ? "x509: malformed DSA signature" : ctx.error);
  // Leftovers are tested at two levels: seq.empty() above catches bytes after s inside the
  // SEQUENCE, this one bytes after the SEQUENCE itself.
  if (!top.empty()) return Error("x509: trailing data after DSA signature");
  // INTEGER contents are two's complement: the single octet 80 is -128 and refused, while 00 80 is
  // 128 and passes.
  if (der::isNegative(r) || der::isZero(r) || der::isNegative(s) || der::isZero(s))
    return Error("x509: DSA signature contained zero or negative values");
  return ok();
}

}  // namespace

namespace detail {

// Hashes on first use and keeps one slot per Hash value, so sha256 lands in slot 1. An empty slot
// means not computed yet. The returned span points into that slot and must not outlive this
// object.
Span SignedData::digest(Hash hash) {
  Bytes& d = digests_[static_cast<size_t>(hash)];
  if (d.empty()) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A failure leaves the slot empty: the caller gets an empty digest, and the next call tries
    // again.
    if (EVP_Digest(data_.data(), data_.size(), md, &n, mdOf(hash), nullptr) != 1) n = 0;
    ERR_clear_error();
    d.assign(md, md + n);
  }
  return d;
}

// The first switch turns the algorithm into a hash, a required key kind and a padding; the
// defaults are those of RSA with PKCS#1 v1.5, so these cases set the hash alone. Key kind and size
// are tested next, before any key is built or data hashed.
Status checkSignature(SignatureAlgorithm alg, const PublicKey& key, SignedData& signedData, Span signature) {
  using S = SignatureAlgorithm;
  // Stays unset only for Ed25519 among the algorithms that get past the switch, so the RSA, DSA
  // and EC branches may dereference it.
  std::optional<Hash> hash;
  PublicKeyKind need = PublicKeyKind::rsa;
  Padding padding = Padding::pkcs1;
  switch (alg) {
    case S::sha1WithRsa: hash = Hash::sha1; break;
    case S::sha256WithRsa: hash = Hash::sha256; break;
    case S::sha384WithRsa: hash = Hash::sha384; break;
    case S::sha512WithRsa: hash = Hash::sha512; break;
    case S::sha256WithRsaPss: hash = Hash::sha256, padding = Padding::pss; break;
    case S::sha384WithRsaPss: hash = Hash::sha384, padding = Padding::pss; break;
    case S::sha512WithRsaPss: hash = Hash::sha512, padding = Padding::pss; break;
    case S::dsaWithSha1: hash = Hash::sha1, need = PublicKeyKind::dsa, padding = Padding::none; break;
    case S::dsaWithSha256: hash = Hash::sha256, need = PublicKeyKind::dsa, padding = Padding::none; break;
    case S::ecdsaWithSha1: hash = Hash::sha1, need = PublicKeyKind::ec, padding = Padding::none; break;
    case S::ecdsaWithSha256: hash = Hash::sha256, need = PublicKeyKind::ec, padding = Padding::none; break;
    case S::ecdsaWithSha384: hash = Hash::sha384, need = PublicKeyKind::ec, padding = Padding::none; break;
    case S::ecdsaWithSha512: hash = Hash::sha512, need = PublicKeyKind::ec, padding = Padding::none; break;
    case S::ed25519: need = PublicKeyKind::ed25519, padding = Padding::none; break;
    case S::md5WithRsa:
      return Error("x509: cannot verify signature: insecure algorithm " +
                   std::string(signatureAlgorithmName(alg)));
    case S::md2WithRsa:
    case S::unknown:
      return Error("x509: cannot verify signature: algorithm unimplemented");
  }
  // Tested before the comparison with need, so the mismatch text below never has to name an
  // unknown key.
  if (key.kind == PublicKeyKind::unknown) return Error("x509: cannot verify signature: algorithm unimplemented");
  if (key.kind != need)
    return Error(std::string("x509: signature algorithm specifies an ") + kindName(need) +
                 " public key, but have public key of type " + kindName(key.kind));
  // One check with a key of tens of thousands of bits costs milliseconds, and a chain search
  // makes up to 100 of them; keys in use are far below these sizes (the Cast CAs are RSA 2048).
  if (need == PublicKeyKind::rsa && key.rsaModulusBits > kMaxRsaBits)
    return Error("x509: cannot verify signature: RSA key too large (" + std::to_string(key.rsaModulusBits) +
                 " bits, at most " + std::to_string(kMaxRsaBits) + ")");
  if (need == PublicKeyKind::dsa && key.dsaPrimeBits > kMaxDsaBits)
    return Error("x509: cannot verify signature: DSA key too large (" + std::to_string(key.dsaPrimeBits) +
                 " bits, at most " + std::to_string(kMaxDsaBits) + ")");
  switch (need) {
    case PublicKeyKind::rsa: {
      Key k = rsaKey(key);
      // The digest comes from signedData, so five RSA candidates tried on one SHA-256 certificate
      // cost five key operations but one hash.
      return verifyDigestWith(k.get(), mdOf(*hash), padding, signedData.digest(*hash), signature, kRsaMismatch);
    }
    case PublicKeyKind::dsa: {
      // Comes before the key is built, so a malformed signature gets its own message instead of
      // the general verification failure.
      Status shape = checkDsaSignatureShape(signature);
      if (!shape) return shape;
      Key k = spkiKey(key);
      return verifyDigestWith(k.get(), mdOf(*hash), padding, signedData.digest(*hash), signature,
                              "x509: DSA verification failure");
    }
    case PublicKeyKind::ec: {
      Key k = spkiKey(key);
      return verifyDigestWith(k.get(), mdOf(*hash), padding, signedData.digest(*hash), signature,
                              "x509: ECDSA verification failure");
    }
    case PublicKeyKind::ed25519: {
      // Ed25519 hashes the key and the signature's first half with the message: nothing to reuse.
      Key k = spkiKey(key);
      return verifyWith(k.get(), nullptr, padding, signedData.data(), signature, "x509: Ed25519 verification failure");
    }
    case PublicKeyKind::unknown: break;
  }
  // No case above sets need to unknown; this return closes the path the compiler still sees.
  return Error("x509: cannot verify signature: algorithm unimplemented");
}

// Compares whole SubjectPublicKeyInfo encodings one by one. Null means this key was not tried yet,
// whereas a failed check gives a pointer to its error. Copy the result before the next remember(),
// which may move the entries.
const Status* SignedData::verdict(const Bytes& spki) const {
  for (const auto& [key, v] : verdicts_)
    if (key == spki) return &v;
  return nullptr;
}

// Does not look for an earlier entry, and verdict() would return the older one, so ask verdict()
// first. Failures are kept as well as successes.
void SignedData::remember(const Bytes& spki, const Status& verdict) { verdicts_.emplace_back(spki, verdict); }

// childTbs must have been made from this same child, because its verdicts are filed under the
// parent's key alone. The tests of the parent come before the lookup: two certificates may share a
// key while only one of them is a CA.
Status checkSignatureFrom(const Certificate& child, const Certificate& parent, SignedData& childTbs) {
  // A version 3 parent needs basicConstraints with isCA, while an older version may lack them. A
  // keyUsage of 0 passes; digitalSignature alone (1) is refused, as 1 & 32 is 0.
  const auto& bc = parent.basicConstraints;
  if ((parent.version == 3 && !bc.present) || (bc.present && !bc.isCA) ||
      (parent.keyUsage != 0 && !(parent.keyUsage & keyUsage::keyCertSign)))
    return Error("x509: invalid signature: parent certificate cannot sign this kind of certificate");
  // The rest depends on the child and the parent's key only.
  if (const Status* known = childTbs.verdict(parent.publicKey.spki)) return *known;
  Status s = checkSignature(child.signatureAlgorithm, parent.publicKey, childTbs, child.signature);
  childTbs.remember(parent.publicKey.spki, s);
  return s;
}

}  // namespace detail

// Starts with fresh SignedData, so nothing is reused between calls. To try many parents on one
// child, share one SignedData through the detail overload, as buildChains does.
Status checkSignatureFrom(const Certificate& child, const Certificate& parent) {
  SignedData tbs(child.tbs());
  return detail::checkSignatureFrom(child, parent, tbs);
}

// Looks at the key alone: validity dates, key usage and the chain are left to the caller. An RSA
// key with an empty modulus or exponent gives the mismatch error, not the missing key one.
Status verifyPkcs1(const Certificate& cert, Hash hash, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (cert.publicKey.kind != PublicKeyKind::rsa) return Error("x509: certificate has no RSA public key");
  Key k = rsaKey(cert.publicKey);
  return verifyWith(k.get(), mdOf(hash), Padding::pkcs1, message, signature, kRsaMismatch);
}

}  // namespace cb::x509
