#include "auth/verify.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "auth/roots.h"
#include "fixtures.h"

namespace cb::auth {
namespace {

using namespace std::string_literals;
using std::chrono::system_clock;

system_clock::time_point at(int64_t unixSeconds) {
  return system_clock::time_point(std::chrono::seconds(unixSeconds));
}

const std::string kNonce = "\x10\x21\x32\x43\x54\x65\x76\x87\x98\xa9\xba\xcb\xdc\xed\xfe\x0f"s;
const std::string kStep1 = "invalid Cast authentication challenge response";
const std::string kSigningCert = "invalid Cast authentication: device signing certificate";
const std::string kMismatch =
    "invalid Cast authentication signature: crypto/rsa: verification error";

AuthResponse responseFor(const std::vector<std::string>& chain, std::string signature) {
  AuthResponse r;
  r.client_auth_certificate = chain.at(0);
  r.intermediate_certificate.assign(chain.begin() + 1, chain.end());
  r.signature = std::move(signature);
  return r;
}

std::string textOf(const Status& s) { return s.ok() ? "" : s.error().text(); }

// The real first-generation device and its signatures over the 6 bytes "STRING", which stand in
// for the TLS certificate (no nonce).
struct Gen1 {
  std::vector<std::string> chain = testpki::certificates(testpki::fixture("chromecast_gen1.pem"));
  std::string message, sha1, sha256;
  Gen1() {
    for (auto& b :
         testpki::pemBlocks(testpki::readFile(testpki::fixture("2ZZBG9_FA8FCA3EF91A.pem")))) {
      if (b.label == "MESSAGE") message = b.data;
      if (b.label == "SIGNATURE SHA1") sha1 = b.data;
      if (b.label == "SIGNATURE SHA256") sha256 = b.data;
    }
  }
};
const system_clock::time_point kGen1Time = at(1735689600);  // 2025-01-01

TEST(VerifyReceiver, Gen1DeviceWithEitherHash) {
  const Gen1 g;
  ASSERT_EQ(g.message, "STRING");
  const x509::CertPool roots = castRoots();
  struct Case {
    std::optional<uint32_t> hash;
    const std::string* signature;
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, &g.sha1, true}, {0, &g.sha1, true},    {1, &g.sha256, true},
      {1, &g.sha1, false},           {0, &g.sha256, false}, {std::nullopt, &g.sha256, false},
  };
  for (const Case& c : cases) {
    AuthResponse r = responseFor(g.chain, *c.signature);
    r.hash_algorithm = c.hash;
    Status s = verifyReceiver(r, kNonce, g.message, roots, kGen1Time);
    const std::string label = "hash " + (c.hash ? std::to_string(*c.hash) : "absent") +
                              (c.signature == &g.sha1 ? ", SHA-1" : ", SHA-256") + " signature";
    EXPECT_EQ(textOf(s), c.ok ? "" : kMismatch) << label;
    if (!s.ok()) {
      EXPECT_TRUE(s.error().is(errInvalidAuthentication())) << label;
    }
  }
}

TEST(VerifyReceiver, ChallengeMatch) {
  const Gen1 g;
  const x509::CertPool roots = castRoots();
  std::string offByOne = kNonce;
  offByOne[7] ^= 1;
  struct Case {
    const char* name;
    std::string nonce;
    std::optional<uint32_t> hash, signatureAlgorithm;
    std::string error;
  };
  const Case cases[] = {
      {"no nonce", "", {}, {}, ""},
      // An echoed nonce passes the match and then belongs to the signed data.
      {"equal nonce", kNonce, {}, {}, kMismatch},
      {"nonce one byte off", offByOne, {}, {}, kStep1},
      {"15-byte nonce", kNonce.substr(0, 15), {}, {}, kStep1},
      {"17-byte nonce", kNonce + "x", {}, {}, kStep1},
      {"hash 2", "", 2, {}, kStep1},
      {"hash 2^32-1", "", 0xffffffffu, {}, kStep1},
      {"signature algorithm 1", "", {}, 1, ""},
      {"signature algorithm 0", "", {}, 0, kStep1},
      {"signature algorithm 2", "", {}, 2, kStep1},
  };
  for (const Case& c : cases) {
    AuthResponse r = responseFor(g.chain, g.sha1);
    r.sender_nonce = c.nonce;
    r.hash_algorithm = c.hash;
    r.signature_algorithm = c.signatureAlgorithm;
    EXPECT_EQ(textOf(verifyReceiver(r, kNonce, g.message, roots, kGen1Time)), c.error) << c.name;
    if (c.error == kStep1) {
      // The match comes before anything is parsed.
      r.client_auth_certificate = "not a certificate";
      EXPECT_EQ(textOf(verifyReceiver(r, kNonce, g.message, roots, kGen1Time)), kStep1) << c.name;
    }
  }
}

// Every real chain at the last second its most short-lived certificate (root included) is
// valid, and one second later.
TEST(VerifyReceiver, RealChainsAtTheEndOfTheirValidity) {
  const x509::CertPool roots = castRoots();
  std::vector<std::string> rootDers;
  for (auto& b : testpki::pemBlocks(castRootsPEM())) rootDers.push_back(b.data);
  struct Case {
    const char* file;
    bool audioOnly;
  };
  const Case cases[] = {
      {"chromecast_gen1.pem", false}, {"chromecast_gen1_reissue.pem", false},
      {"chromecast_gen2.pem", false}, {"fugu.pem", false},
      {"vizio.pem", false},           {"chromecast_audio.pem", true},
      {"mtk_audio_dev.pem", true},    {"audio_ref_dev_test_chain_3.pem", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> chain = testpki::certificates(testpki::fixture(c.file));
    ASSERT_GE(chain.size(), 2u) << c.file;
    int64_t limit = INT64_MAX;
    for (const auto& der : chain) limit = std::min(limit, testpki::notAfter(der));
    for (const auto& root : rootDers) {
      if (testpki::issuerIs(chain.back(), root)) limit = std::min(limit, testpki::notAfter(root));
    }
    const AuthResponse r = responseFor(chain, std::string(256, '\x01'));

    Status inside = verifyReceiver(r, kNonce, "tls", roots, at(limit));
    if (c.audioOnly) {
      ASSERT_FALSE(inside.ok()) << c.file;
      EXPECT_TRUE(inside.error() == errAudioOnly()) << c.file << ": " << inside.error().text();
    } else {
      // The chain is accepted; only the made-up signature fails.
      EXPECT_EQ(textOf(inside).rfind("invalid Cast authentication signature: ", 0), 0u)
          << c.file << ": " << textOf(inside);
    }

    Status after = verifyReceiver(r, kNonce, "tls", roots, at(limit + 1));
    EXPECT_EQ(textOf(after),
              "untrusted Cast device certificate: x509: certificate has expired or is not yet "
              "valid: current time " +
                  testpki::utcText(limit + 1) + " is after " + testpki::utcText(limit))
        << c.file;
    if (!after.ok()) {
      EXPECT_TRUE(after.error().is(errUntrustedCertificate())) << c.file;
    }

    // Half a second past the last valid second is already too late; the texts show whole
    // seconds.
    Status justAfter =
        verifyReceiver(r, kNonce, "tls", roots, at(limit) + std::chrono::milliseconds(500));
    EXPECT_EQ(textOf(justAfter),
              "untrusted Cast device certificate: x509: certificate has expired or is not yet "
              "valid: current time " +
                  testpki::utcText(limit) + " is after " + testpki::utcText(limit))
        << c.file;
  }
}

TEST(VerifyReceiver, AudioReferenceDeviceWithItsOwnSignature) {
  std::string message, sha256;
  for (auto& b :
       testpki::pemBlocks(testpki::readFile(testpki::fixture("AudioReferenceDevTest.pem")))) {
    if (b.label == "MESSAGE") message = b.data;
    if (b.label == "SIGNATURE SHA256") sha256 = b.data;
  }
  ASSERT_FALSE(message.empty() || sha256.empty());
  AuthResponse r = responseFor(
      testpki::certificates(testpki::fixture("audio_ref_dev_test_chain_3.pem")), sha256);
  r.hash_algorithm = 1;
  Status s = verifyReceiver(r, kNonce, message, castRoots(), at(1458000000));  // 2016-03-15
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error() == errAudioOnly()) << s.error().text();
}

TEST(VerifyReceiver, ReceiverFixtureResponse) {
  // A recorded response to a recorded challenge, signed over nonce || TLS certificate.
  const std::string pb = testpki::readFile(testpki::fixture("receiver/auth_response.pb"));
  Result<AuthMessage> m = decodeAuthMessage("\x12"s + static_cast<char>(0x80 | (pb.size() & 0x7f)) +
                                            static_cast<char>(pb.size() >> 7) + pb);
  ASSERT_TRUE(m.ok() && m->response) << (m.ok() ? "" : m.error().text());
  const std::vector<std::string> chain =
      testpki::certificates(testpki::fixture("receiver/device_chain.pem"));
  Result<x509::CertPool> roots = rootsFromPEM(testpki::toPem(chain.back()));
  ASSERT_TRUE(roots.ok());
  std::string tls = testpki::certificates(testpki::fixture("receiver/device_tls.pem")).at(0);
  const std::string& nonce = m->response->sender_nonce;
  const auto when = at(1576584000);  // 2019-12-17 12:00:00

  EXPECT_EQ(textOf(verifyReceiver(*m->response, nonce, tls, *roots, when)), "");
  tls.back() ^= 1;
  EXPECT_EQ(textOf(verifyReceiver(*m->response, nonce, tls, *roots, when)), kMismatch);
  // The packaged roots do not know this device.
  Status untrusted = verifyReceiver(*m->response, nonce, tls, castRoots(), when);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().is(errUntrustedCertificate())) << untrusted.error().text();
}

TEST(VerifyReceiver, RealDeviceWithA1024BitKey) {
  const auto chain = testpki::certificates(testpki::fixture("rsa1024_device_cert.pem"));
  Result<x509::CertPool> roots = rootsFromPEM(testpki::toPem(chain.back()));
  ASSERT_TRUE(roots.ok());
  AuthResponse r = responseFor(std::vector<std::string>(chain.begin(), chain.end() - 1), "sig");
  EXPECT_EQ(textOf(verifyReceiver(r, kNonce, "tls", *roots, at(1451606400))), kSigningCert);
}

// A test PKI made once: root -> i1 -> i2 -> i3, with devices issued by i1 unless said otherwise.
constexpr int64_t kFrom = 1577836800;  // 2020-01-01
constexpr int64_t kTo = 1893456000;    // 2030-01-01
const system_clock::time_point kNow = at(1735689600);

struct Pki {
  testpki::Key rootKey = testpki::rsaKey(2048);
  testpki::Key interKey[3] = {testpki::rsaKey(2048), testpki::rsaKey(2048), testpki::rsaKey(2048)};
  testpki::Key deviceKey = testpki::rsaKey(2048);
  std::string root, inter[3];
  x509::CertPool roots;

  static testpki::CertTemplate ca(const char* cn) {
    testpki::CertTemplate s;
    s.commonName = cn;
    s.notBefore = kFrom;
    s.notAfter = kTo;
    s.ca = true;
    s.keyUsage = "critical,keyCertSign,cRLSign";
    return s;
  }
  Pki() {
    root = testpki::makeCert(ca("Test Root"), rootKey.get(), rootKey.get(), "");
    const char* names[] = {"Test Inter 1", "Test Inter 2", "Test Inter 3"};
    for (int i = 0; i < 3; ++i) {
      const std::string& issuer = i == 0 ? root : inter[i - 1];
      EVP_PKEY* issuerKey = i == 0 ? rootKey.get() : interKey[i - 1].get();
      inter[i] = testpki::makeCert(ca(names[i]), interKey[i].get(), issuerKey, issuer);
    }
    roots = *rootsFromPEM(testpki::toPem(root));
  }
  static testpki::CertTemplate deviceTemplate() {
    testpki::CertTemplate s;
    s.commonName = "Test Device";
    s.notBefore = kFrom;
    s.notAfter = kTo;
    s.keyUsage = "critical,digitalSignature,keyEncipherment";
    s.serial = 77;
    return s;
  }
  std::string device(const testpki::CertTemplate& tmpl, EVP_PKEY* key) const {
    return testpki::makeCert(tmpl, key, interKey[0].get(), inter[0]);
  }
  // A response signed with SHA-256 over kNonce || tls by `key`, chained through i1.
  AuthResponse response(const std::string& deviceDer, EVP_PKEY* key, const std::string& tls) const {
    AuthResponse r =
        responseFor({deviceDer, inter[0]}, testpki::sign(key, kNonce + tls, EVP_sha256()));
    r.sender_nonce = kNonce;
    r.hash_algorithm = 1;
    r.signature_algorithm = 1;
    return r;
  }
};

const Pki& pki() {
  static const Pki p;
  return p;
}

TEST(VerifyReceiver, DeviceSigningCertificate) {
  const Pki& p = pki();
  testpki::Key k2047 = testpki::rsaKey(2047);
  testpki::Key ec = testpki::ecKey();
  ASSERT_EQ(EVP_PKEY_get_bits(k2047.get()), 2047);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    void (*tweak)(testpki::CertTemplate&);
    std::string error;
  };
  const Case cases[] = {
      {"RSA 2048", p.deviceKey.get(), [](testpki::CertTemplate&) {}, ""},
      {"RSA 2047", k2047.get(), [](testpki::CertTemplate&) {}, kSigningCert},
      {"EC P-256", ec.get(), [](testpki::CertTemplate&) {}, kSigningCert},
      {"CA", p.deviceKey.get(), [](testpki::CertTemplate& s) { s.ca = true; }, kSigningCert},
      {"no key usage", p.deviceKey.get(), [](testpki::CertTemplate& s) { s.keyUsage.clear(); },
       kSigningCert},
      {"no digital signature usage", p.deviceKey.get(),
       [](testpki::CertTemplate& s) { s.keyUsage = "critical,keyEncipherment"; }, kSigningCert},
  };
  for (const Case& c : cases) {
    testpki::CertTemplate tmpl = Pki::deviceTemplate();
    c.tweak(tmpl);
    const std::string der = p.device(tmpl, c.key);
    // The EC key cannot make an RSA signature; any bytes do, as the key is refused first.
    AuthResponse r =
        c.key == ec.get() ? responseFor({der, p.inter[0]}, "sig") : p.response(der, c.key, "tls");
    EXPECT_EQ(textOf(verifyReceiver(r, kNonce, "tls", p.roots, kNow)), c.error) << c.name;
  }
}

TEST(VerifyReceiver, UnparseableCertificates) {
  const Pki& p = pki();
  const std::string der = p.device(Pki::deviceTemplate(), p.deviceKey.get());
  AuthResponse r = p.response(der, p.deviceKey.get(), "tls");
  r.intermediate_certificate = {p.inter[2], p.inter[1], p.inter[0]};
  // The device sits under i1 here, so the three intermediates hold a chain of their own.
  EXPECT_EQ(textOf(verifyReceiver(r, kNonce, "tls", p.roots, kNow)), "");

  r.intermediate_certificate.push_back(der.substr(0, der.size() - 1));
  Status s = verifyReceiver(r, kNonce, "tls", p.roots, kNow);
  EXPECT_EQ(textOf(s).rfind("invalid Cast authentication: intermediate certificate: ", 0), 0u)
      << textOf(s);

  r.client_auth_certificate = der + "x";
  s = verifyReceiver(r, kNonce, "tls", p.roots, kNow);
  EXPECT_EQ(textOf(s).rfind("invalid Cast authentication: device certificate: ", 0), 0u)
      << textOf(s);
  if (!s.ok()) {
    EXPECT_EQ(s.error().wrapped().size(), 2u);
  }
}

TEST(VerifyReceiver, AudioOnlyPolicyAndChainOrder) {
  const Pki& p = pki();
  testpki::CertTemplate audioTemplate = Pki::ca("Audio Inter");
  audioTemplate.policies = {std::string(audioOnlyPolicy)};
  const std::string audioInter =
      testpki::makeCert(audioTemplate, p.interKey[1].get(), p.rootKey.get(), p.root);

  testpki::CertTemplate plain = Pki::deviceTemplate();
  testpki::CertTemplate audioDevice = Pki::deviceTemplate();
  audioDevice.policies = {"1.2.3.4", std::string(audioOnlyPolicy)};
  testpki::CertTemplate otherPolicy = Pki::deviceTemplate();
  otherPolicy.policies = {"1.3.6.1.4.1.11129.2.5.1", "1.3.6.1.4.1.11129.2.5.2.1"};

  struct Case {
    const char* name;
    std::string device;
    std::string inter;
    bool trusted;  // under the test root, or only the packaged roots
    std::string error;
  };
  const std::string audioErr = errAudioOnly().text();
  const Case cases[] = {
      {"audio-only device", p.device(audioDevice, p.deviceKey.get()), p.inter[0], true, audioErr},
      {"audio-only intermediate",
       testpki::makeCert(plain, p.deviceKey.get(), p.interKey[1].get(), audioInter), audioInter,
       true, audioErr},
      {"other policies", p.device(otherPolicy, p.deviceKey.get()), p.inter[0], true, ""},
      {"audio-only without a chain", p.device(audioDevice, p.deviceKey.get()), p.inter[0], false,
       "untrusted Cast device certificate: x509: certificate signed by unknown authority"},
  };
  const x509::CertPool packaged = castRoots();
  for (const Case& c : cases) {
    AuthResponse r = p.response(c.device, p.deviceKey.get(), "tls");
    r.intermediate_certificate = {c.inter};
    r.signature = "wrong";  // the policy is refused before the signature is looked at
    Status s = verifyReceiver(r, kNonce, "tls", c.trusted ? p.roots : packaged, kNow);
    if (c.error.empty()) {
      EXPECT_EQ(textOf(s).rfind("invalid Cast authentication signature: ", 0), 0u) << c.name;
    } else {
      EXPECT_EQ(textOf(s), c.error) << c.name;
      if (c.error == audioErr && !s.ok()) {
        EXPECT_TRUE(s.error() == errAudioOnly()) << c.name;
      }
    }
  }
}

// Two issuers for one device: i1 and a reissue of it (same subject and key) that carries the
// audio-only policy and expires at kEnd. Only the first chain found decides, and a chain whose
// certificate expired a fraction of a second ago is no chain.
TEST(VerifyReceiver, OnlyTheFirstValidChainIsInspected) {
  const Pki& p = pki();
  const int64_t kEnd = 1735689600;
  testpki::CertTemplate audioTemplate = Pki::ca("Test Inter 1");
  audioTemplate.policies = {std::string(audioOnlyPolicy)};
  audioTemplate.serial = 2;
  audioTemplate.notAfter = kEnd;
  const std::string audioInter1 =
      testpki::makeCert(audioTemplate, p.interKey[0].get(), p.rootKey.get(), p.root);
  const std::string device = p.device(Pki::deviceTemplate(), p.deviceKey.get());
  const std::string signature = "invalid Cast authentication signature: ";
  struct Case {
    const char* name;
    std::vector<std::string> intermediates;
    system_clock::time_point when;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"plain issuer first", {p.inter[0], audioInter1}, at(kEnd), signature},
      {"audio-only issuer first", {audioInter1, p.inter[0]}, at(kEnd), errAudioOnly().text()},
      {"audio-only issuer expired half a second ago", {audioInter1, p.inter[0]},
       at(kEnd) + std::chrono::milliseconds(500), signature},
      {"only the audio-only issuer, expired", {audioInter1},
       at(kEnd) + std::chrono::milliseconds(500),
       "untrusted Cast device certificate: x509: certificate has expired or is not yet valid: "
       "current time " + testpki::utcText(kEnd) + " is after " + testpki::utcText(kEnd)},
  };
  for (const Case& c : cases) {
    AuthResponse r = p.response(device, p.deviceKey.get(), "tls");
    r.intermediate_certificate = c.intermediates;
    r.signature = "wrong";
    Status s = verifyReceiver(r, kNonce, "tls", p.roots, c.when);
    EXPECT_EQ(textOf(s).substr(0, c.error.size()), c.error) << c.name << ": " << textOf(s);
  }
}

}  // namespace
}  // namespace cb::auth
