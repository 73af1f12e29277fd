/*
 * Makes keys, certificates and signatures with OpenSSL at test time and reads the PEM fixtures
 * from disk. Certificates travel between the functions as DER strings and are parsed again
 * wherever a field is needed, so callers handle no X509 objects. Failures that are tested for go
 * through check, which throws and so fails the running test. makeCert depends on its order of
 * steps: names and public key first, then the extensions derived from them, and the signature
 * last.
 */
#include "fixtures.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cb::testpki {
namespace {

// Throws instead of returning a status, so helpers can hand back plain values. Where a raw OpenSSL
// handle is open, callers free it first if they can, since the throw would skip the cleanup.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert parse(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  check(c != nullptr, "parse issuer");
  return c;
}

void addExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Position -1 appends. X509_add_ext stores its own copy, which is why the extension is freed
  // right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

Key rsaKey(int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  check(ctx != nullptr, "rsa ctx");
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failing step and leaves key null. The result is kept in ok so
  // that the context can be freed before check may throw.
  bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
            EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  check(ok, "rsa keygen");
  return Key(key);
}

Key ecKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "ec keygen");
  return Key(key);
}

Key keyFromPem(std::string_view pem) {
  // The BIO reads the caller's bytes in place without copying, so pem has to stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(key != nullptr, "read key");
  return Key(key);
}

std::string makeCert(const CertTemplate& tmpl, EVP_PKEY* subject, EVP_PKEY* issuerKey,
                     const std::string& issuerDer) {
  Cert cert(X509_new());
  X509* x = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(x, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(x), tmpl.serial);
  check(ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(tmpl.notBefore)) != nullptr,
        "not before");
  check(ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(tmpl.notAfter)) != nullptr,
        "not after");
  // This pointer refers to the name inside the certificate, so the entries added below go straight
  // into it.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("castbridge test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(tmpl.commonName.c_str()), -1,
                             -1, 0);
  check(X509_set_pubkey(x, subject) == 1, "public key");

  // Declared out here because ctx keeps a plain pointer to the issuer until the last extension is
  // built.
  Cert issuer;
  if (issuerDer.empty()) {
    // Copies the name as it stands, so it must follow the O and CN entries for subject and issuer
    // to be equal.
    X509_set_issuer_name(x, name);
  } else {
    issuer = parse(issuerDer);
    X509_set_issuer_name(x, X509_get_subject_name(issuer.get()));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer.get() : x, x, nullptr, nullptr, 0);
  // Some extensions (certificate policies) insist on a configuration database, even empty.
  CONF* conf = NCONF_new(nullptr);
  X509V3_set_nconf(&ctx, conf);
  if (tmpl.ca) {
    std::string bc = "critical,CA:TRUE";
    // With pathLen 0 the text becomes "critical,CA:TRUE,pathlen:0"; with -1 the limit is left out.
    if (tmpl.pathLen >= 0) bc += ",pathlen:" + std::to_string(tmpl.pathLen);
    addExt(x, &ctx, NID_basic_constraints, bc);
  }
  if (!tmpl.keyUsage.empty()) addExt(x, &ctx, NID_key_usage, tmpl.keyUsage);
  // The identifier is a hash of the subject's public key, so the key must already be set.
  addExt(x, &ctx, NID_subject_key_identifier, "hash");
  // The key identifier is copied from the issuer's certificate, and "always" makes this fail if
  // the issuer has none. Certificates made here carry one from the line above.
  if (issuer) addExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!tmpl.policies.empty()) {
    std::string list;
    // Joins with commas and none in front: "1.2.3" and "1.2.4" give "1.2.3,1.2.4".
    for (const auto& p : tmpl.policies) list += (list.empty() ? "" : ",") + p;
    addExt(x, &ctx, NID_certificate_policies, list);
  }
  NCONF_free(conf);
  // Signing comes last because the signature covers the names, dates, key and extensions.
  // X509_sign returns the signature's size, hence the comparison with 0.
  check(X509_sign(x, issuerKey, tmpl.digest ? tmpl.digest : EVP_sha256()) > 0, "sign");

  // The first call only measures. The second writes and moves out forward, so a separate pointer
  // is used and der keeps its start.
  int len = i2d_X509(x, nullptr);
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &out);
  return der;
}

std::string sign(EVP_PKEY* key, std::string_view data, const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  // The call with a null buffer asks for the largest possible size. The real signature can be
  // shorter, as with ECDSA, so sig is cut to the final len below.
  bool ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  std::string sig(len, '\0');
  ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  check(ok, "signature");
  sig.resize(len);
  return sig;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  check(static_cast<bool>(in), ("open " + path).c_str());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Any failure ends the loop, a malformed block as well as the end of input, and the blocks
    // read so far are returned. The three buffers belong to the caller after a success and are
    // freed each round once copied.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of input leaves a "no start line" on the queue
  BIO_free(bio);
  return out;
}

std::vector<std::string> certificates(const std::string& path) {
  std::vector<std::string> out;
  for (auto& b : pemBlocks(readFile(path))) {
    // Other labels, such as private keys, are skipped, so a mixed file still yields just its
    // certificates.
    if (b.label == "CERTIFICATE") out.push_back(std::move(b.data));
  }
  return out;
}

namespace {
int64_t unixTime(const ASN1_TIME* t) {
  struct tm tm {};
  check(ASN1_TIME_to_tm(t, &tm) == 1, "certificate time");
  // timegm reads the broken-down time as UTC; mktime would shift it by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}
}  // namespace

int64_t notBefore(const std::string& der) {
  // The temporary certificate lives until the end of the full expression, so the time it owns is
  // still there while unixTime reads it.
  return unixTime(X509_get0_notBefore(parse(der).get()));
}
int64_t notAfter(const std::string& der) { return unixTime(X509_get0_notAfter(parse(der).get())); }

bool issuerIs(const std::string& child, const std::string& parent) {
  Cert c = parse(child);
  Cert p = parse(parent);
  // Compares names only; the signature isn't checked.
  return X509_NAME_cmp(X509_get_issuer_name(c.get()), X509_get_subject_name(p.get())) == 0;
}

std::string utcText(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // The text is 20 characters for a four-digit year, as in "1970-01-01T00:00:00Z" for 0, and fits
  // with its terminator.
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string toPem(const std::string& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                      static_cast<long>(der.size())) > 0,
        "write PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string fixture(const std::string& name) {
  return std::string(CB_SOURCE_DIR) + "/tests/data/auth/" + name;
}

}  // namespace cb::testpki
