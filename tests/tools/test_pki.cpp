/*
 * Creates RSA keys and X.509 certificates with OpenSSL, reads them back from PEM, and signs data
 * with them. Certificates made here come out of issue(), which fills in the fields, adds the
 * extensions, signs, and stores the DER form beside the certificate. testPki() calls it from the
 * root down, because an issuer must exist before what it signs; makeTlsCredential() calls it
 * without an issuer. Keys are shared pointers, so several credentials can hold the same one. A
 * failed check ends the process through fail() instead of returning an error.
 */
#include "tools/test_pki.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cb::testing {

namespace {

// Callers rely on this not returning: they use the checked pointer straight afterwards.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

std::shared_ptr<EVP_PKEY> rsaKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) fail("EVP_RSA_gen");
  return {k, EVP_PKEY_free};
}

// A null `issuer` means self-signed, so the certificate stands as its own issuer in the context.
// X509_add_ext stores a copy, which is why `ext` is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) fail("X509_add_ext");
  X509_EXTENSION_free(ext);
}

// Built by hand: the text form of this extension needs an OpenSSL configuration database.
void addPolicy(X509* cert, const char* oid) {
  CERTIFICATEPOLICIES* policies = CERTIFICATEPOLICIES_new();
  POLICYINFO* info = POLICYINFO_new();
  if (!policies || !info) fail("POLICYINFO_new");
  // A new POLICYINFO already holds an identifier object; it is released before being replaced.
  ASN1_OBJECT_free(info->policyid);
  info->policyid = OBJ_txt2obj(oid, 1);
  // Once pushed, `info` belongs to `policies` and is freed with it. The extension gets an encoded
  // copy, so `policies` stays ours to free.
  if (!info->policyid || !sk_POLICYINFO_push(policies, info) ||
      X509_add1_ext_i2d(cert, NID_certificate_policies, policies, 0, X509V3_ADD_DEFAULT) != 1)
    fail("X509_add1_ext_i2d");
  CERTIFICATEPOLICIES_free(policies);
}

std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  // Given a null buffer pointer, i2d_X509 allocates the output itself, to be released with
  // OPENSSL_free.
  int n = i2d_X509(cert, &buf);
  if (n <= 0) fail("i2d_X509");
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

struct CertParams {
  const char* cn;
  long serial;
  time_t notBefore;
  time_t notAfter;
  const char* basicConstraints;  // nullptr: extension left out
  // Must not be null, unlike its neighbours: issue() adds this extension unconditionally.
  const char* keyUsage;
  const char* policy;  // one certificate policy identifier; nullptr: extension left out
};

// With a null `issuer` the certificate is self-signed: it names itself as issuer and `key` signs
// it.
Credential issue(const CertParams& params, std::shared_ptr<EVP_PKEY> key, const Credential* issuer) {
  X509* x = X509_new();
  if (!x) fail("X509_new");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), params.serial);
  ASN1_TIME_set(X509_getm_notBefore(x), params.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(x), params.notAfter);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("castbridge tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(params.cn), -1, -1, 0);
  // Follows the subject entries, since a self-signed certificate copies its own finished name
  // here.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, key.get());
  X509* issuerCert = issuer ? issuer->cert.get() : nullptr;
  if (params.basicConstraints) addExt(x, issuerCert, NID_basic_constraints, params.basicConstraints);
  addExt(x, issuerCert, NID_key_usage, params.keyUsage);
  if (params.policy) addPolicy(x, params.policy);
  // Hashes the public key, so the key must be set by now. It also precedes the authority
  // identifier, which for a self-signed certificate is read from this very extension.
  addExt(x, issuerCert, NID_subject_key_identifier, "hash");
  addExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();
  // Signing comes last because the signature covers all the fields and extensions above.
  if (X509_sign(x, signer, EVP_sha256()) <= 0) fail("X509_sign");
  Credential c{std::move(key), std::shared_ptr<X509>(x, X509_free), {}};
  c.der = derOf(x);
  return c;
}

}  // namespace

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::vector<std::string> certificatesFromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<std::string> out;
  // Stops at the first read that yields no certificate, whether at the end of the text or at a
  // block that does not parse; those already read are still returned.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.push_back(derOf(x));
    X509_free(x);
  }
  // Running out of input leaves an error in OpenSSL's queue, which would otherwise show up in a
  // later, unrelated call.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

Credential loadCredential(std::string_view certPem, std::string_view keyPem) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x || !k) fail("loading a credential");
  Credential c{
      std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free), std::shared_ptr<X509>(x, X509_free), {}};
  c.der = derOf(x);
  return c;
}

std::string readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail(path.c_str());
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

std::string TestPki::rootPem() const { return toPem(root.cert.get()); }

const TestPki& testPki() {
  static const TestPki pki = [] {
    time_t now = time(nullptr);
    const time_t day = 86400;
    TestPki p;
    p.root = issue({"castbridge Test Root CA", 1, now - 10 * day, now + 3650 * day,
                    "critical,CA:TRUE", "critical,keyCertSign,cRLSign", nullptr},
                   rsaKey(), nullptr);
    // pathlen:0 allows no further CA below this one, only end certificates such as the two
    // devices.
    p.intermediate = issue({"castbridge Test ICA", 2, now - 10 * day, now + 3650 * day,
                            "critical,CA:TRUE,pathlen:0", "critical,keyCertSign,cRLSign", nullptr},
                           rsaKey(), &p.root);
    p.device = issue({"castbridge Test Device", 3, now - day, now + 365 * day, nullptr,
                      "critical,digitalSignature", nullptr},
                     rsaKey(), &p.intermediate);
    // Same key as the device: only the policy differs, and key generation is the slow part.
    p.audioOnlyDevice = issue({"castbridge Test Audio Device", 4, now - day, now + 365 * day,
                               nullptr, "critical,digitalSignature", "1.3.6.1.4.1.11129.2.5.2"},
                              p.device.key, &p.intermediate);
    return p;
  }();
  return pki;
}

// The key is made on the first call and reused. The lock keeps serial numbers distinct across
// threads; the first one issued is 101.
Credential makeTlsCredential(time_t notBefore, time_t notAfter) {
  static std::shared_ptr<EVP_PKEY> key = rsaKey();
  static std::mutex m;
  static long serial = 100;
  std::lock_guard<std::mutex> lock(m);
  return issue({"castbridge Test Receiver TLS", ++serial, notBefore, notAfter, nullptr,
                "critical,digitalSignature,keyEncipherment", nullptr},
               key, nullptr);
}

std::string sign(const Credential& signer, std::string_view data, bool sha256) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx, &pctx, sha256 ? EVP_sha256() : EVP_sha1(), nullptr,
                         signer.key.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
    fail("EVP_DigestSignInit");
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // Without an output buffer this call only reports the room needed, 256 bytes for a 2048-bit key;
  // the second call signs and sets the length actually written.
  if (EVP_DigestSign(ctx, nullptr, &len, in, data.size()) <= 0) fail("EVP_DigestSign");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) <= 0)
    fail("EVP_DigestSign");
  sig.resize(len);
  // Frees `pctx` too, which belongs to `ctx`.
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace cb::testing
