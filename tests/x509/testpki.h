// Test-only certificate factory: a tiny DER writer, OpenSSL keys and signing, and helpers to
// load the fixtures. Lets each test build exactly the certificate whose fault it shows.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x509/x509.h"

namespace testpki {

using Bytes = std::vector<uint8_t>;
using cb::x509::Certificate;
using CertPtr = std::shared_ptr<const Certificate>;

// --- DER writer
Bytes tlv(uint8_t tag, const Bytes& content);
Bytes cat(std::initializer_list<Bytes> parts);
Bytes seq(std::initializer_list<Bytes> parts);
Bytes set(std::initializer_list<Bytes> parts);
Bytes integer(int64_t v);
Bytes oid(std::string_view dotted);
Bytes utf8(std::string_view s);
Bytes printable(std::string_view s);
Bytes ia5(std::string_view s, uint8_t tag = 0x16);
Bytes octets(const Bytes& b);
Bytes bits(const Bytes& b, uint8_t unused = 0);
Bytes null();
Bytes boolean(bool v);
Bytes explicitTag(uint8_t n, const Bytes& inner);  // [n] constructed
Bytes utcTime(int64_t t);
Bytes bytesOf(std::string_view s);

// Name with one RDN per attribute: CN (and O when given).
Bytes name(std::string_view cn, std::string_view org = "");

// --- keys and signatures
struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
};
Key rsaKey(int slot = 0);  // cached 2048-bit keys, distinct per slot
Key ecKey();
Key ed25519Key();
Key dsaKey();
Bytes spkiOf(const Key& key);

enum class Sig { sha1Rsa, sha256Rsa, md5Rsa, md2Rsa, sha256RsaPss, ecdsaSha256, dsaSha256, ed25519 };
Bytes algId(Sig sig);
Bytes sign(const Key& key, Sig sig, const Bytes& data);

// --- certificates
Bytes ext(std::string_view dottedOid, bool critical, const Bytes& value);
Bytes basicConstraints(bool ca, std::optional<int> pathLen = std::nullopt);
Bytes keyUsage(uint16_t bitsSet);  // cb::x509::keyUsage flags
Bytes subjectKeyId(const Bytes& id);
Bytes authorityKeyId(const Bytes& id);
Bytes policies(std::initializer_list<std::string_view> oids);

struct Fields {
  int version = 3;
  Bytes serial = integer(1);
  Bytes issuer, subject;
  int64_t notBefore = 1420070400;  // 2015-01-01
  int64_t notAfter = 1893456000;   // 2030-01-01
  Bytes spki;
  std::vector<Bytes> extensions;
  Sig sig = Sig::sha256Rsa;
};
Bytes tbs(const Fields& fields);
Bytes assemble(const Bytes& tbs, const Bytes& sigAlg, const Bytes& signature, uint8_t unused = 0);
Bytes certificate(const Fields& fields, const Key& signer);

struct Issued {
  Bytes der;
  Key key;
  Bytes subject;
  CertPtr cert;
};
// A CA (basic constraints CA, key usage cert signing) or leaf with the given name; `issuer`
// null means self-signed. Extra extensions are appended.
struct Options {
  bool ca = true;
  std::optional<int> pathLen;
  Sig sig = Sig::sha256Rsa;
  int64_t notBefore = 1420070400, notAfter = 1893456000;
  std::vector<Bytes> extensions;
  bool keyIds = false;  // add SKI (and AKI from the issuer's key)
};
Issued issue(std::string_view cn, const Key& key, const Issued* issuer, const Options& options = {});

// --- loading
CertPtr parse(const Bytes& der);  // fails the test on a fatal parse
std::string readFile(const std::string& path);
std::string dataPath(std::string_view file);
std::vector<CertPtr> loadPem(std::string_view file);  // CERTIFICATE blocks of a fixture
int64_t unixTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0);

}  // namespace testpki
