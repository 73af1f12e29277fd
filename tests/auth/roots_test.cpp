#include "auth/roots.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "fixtures.h"

namespace cb::auth {
namespace {

std::string sha256Hex(const x509::Bytes& der) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TEST(CastRoots, HoldsTheTwoPackagedRootsInOrder) {
  EXPECT_EQ(castRootsPEM().size(), 2734u);
  EXPECT_EQ(castRootsPEM(),
            testpki::readFile(std::string(CB_SOURCE_DIR) + "/src/auth/cast_roots.pem"));

  const x509::CertPool a = castRoots();
  const x509::CertPool b = castRoots();
  ASSERT_EQ(a.size(), 2u);
  const auto& certs = a.certificates();
  EXPECT_EQ(certs[0]->subject.commonName, "Cast Root CA");
  EXPECT_EQ(certs[1]->subject.commonName, "Eureka Root CA");
  EXPECT_EQ(sha256Hex(certs[0]->der),
            "809af14700b3fe2611ad597eb1584d6354313b64ccdb3390f097fa3e5826d6ca");
  EXPECT_EQ(sha256Hex(certs[1]->der),
            "caf6d1e37b532203e01a76bf07187bb731ccd38801565ab2211a2c0ab7f3bc46");

  // A fresh pool each time, with the same contents.
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(a.certificates()[i].get(), b.certificates()[i].get());  // nothing cached
    EXPECT_EQ(a.certificates()[i]->der, b.certificates()[i]->der);
  }
}

TEST(RootsFromPEM, SkipsWhatIsNotAUsableCertificate) {
  const std::string root = testpki::certificates(testpki::fixture("chromecast_gen1.pem")).back();
  const std::string good = testpki::toPem(root);
  std::string withHeaders = good;
  withHeaders.insert(withHeaders.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string broken = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";

  Result<x509::CertPool> mixed = rootsFromPEM(key + withHeaders + broken + good);
  ASSERT_TRUE(mixed.ok());
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ(std::string(mixed->certificates()[0]->der.begin(), mixed->certificates()[0]->der.end()),
            root);

  for (const std::string& text : {std::string(), key, withHeaders, broken}) {
    EXPECT_FALSE(rootsFromPEM(text).ok());
  }
}

TEST(CastRootsDeathTest, ResourceWithoutCertificatesEndsTheProcess) {
  EXPECT_EXIT(
      (void)detail::rootsOrExit("-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"),
      ::testing::ExitedWithCode(1), "^invalid packaged Cast roots\n$");
}

}  // namespace
}  // namespace cb::auth
