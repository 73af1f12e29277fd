// Real Cast chains and the Chromium test chains.
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "testpki.h"

namespace {

using namespace testpki;
using cb::x509::CertPool;
using cb::x509::Chain;
using cb::x509::VerifyOptions;

// Adds the certificates in list order and returns the pool by value. An empty list gives an empty
// pool, which verifyAt relies on when the chain has nothing after its leaf.
CertPool pool(const std::vector<CertPtr>& certs) {
  CertPool p;
  for (const auto& c : certs) p.add(c);
  return p;
}

CertPool packagedRoots() { return pool(loadPem("cast-roots.pem")); }

std::string hex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (uint8_t x : b) {
    // %02X pads small values, so 0x0A prints as "0A" and the output stays two characters per byte.
    // Two digits plus the terminating NUL take three of the four bytes in buf.
    std::snprintf(buf, sizeof buf, "%02X", x);
    out += buf;
  }
  return out;
}

// Takes chain[0] as the certificate to verify and offers the elements from index 1 up to, but not
// including, intermediatesEnd as intermediates. A caller that puts the file's last certificate in
// its root pool passes that index to keep the root out of the intermediates: with three
// certificates and 2, only chain[1] is offered. The chain must not be empty and intermediatesEnd
// must be at least 1, or the iterator range is invalid.
cb::Result<std::vector<Chain>> verifyAt(const std::vector<CertPtr>& chain, const CertPool& roots, int64_t t,
                                        size_t intermediatesEnd = SIZE_MAX) {
  // min brings the default SIZE_MAX down to the chain length before the cast to a signed offset. A
  // chain of one certificate gives an empty range.
  std::vector<CertPtr> rest(chain.begin() + 1, chain.begin() + static_cast<std::ptrdiff_t>(std::min(intermediatesEnd, chain.size())));
  CertPool intermediates = pool(rest);
  return cb::x509::verify(chain.front(), VerifyOptions{&roots, &intermediates, t});
}

// Rebuilds the verifier's full message so tests can compare it exactly. With before set, bound is
// the limiting notBefore; otherwise it is the limiting notAfter.
std::string expiredText(int64_t now, int64_t bound, bool before) {
  return "x509: certificate has expired or is not yet valid: current time " + cb::x509::rfc3339(now) +
         (before ? " is before " : " is after ") + cb::x509::rfc3339(bound);
}

TEST(RealData, PackagedRootsParseWithoutDeviationAndMatchTheirIdentity) {
  auto blocks = cb::x509::decodePem(readFile(dataPath("cast-roots.pem")));
  ASSERT_EQ(blocks.size(), 2u);
  struct Expect {
    const char* cn;
    const char* serial;
    int64_t notBefore, notAfter;
    std::optional<int> pathLen;
    bool keyUsage;
    const char* ski;
    size_t size;
  } expect[] = {
      {"Cast Root CA", "2", unixTime(2014, 4, 2, 17, 34, 26), unixTime(2034, 3, 28, 17, 34, 26), 2, true,
       "7C9A1E7DDF7954BCD7CC5ECA998645796574281900", 969},
      {"Eureka Root CA", "1", unixTime(2012, 12, 17, 22, 39, 33), unixTime(2032, 12, 12, 22, 39, 33), std::nullopt,
       false, "444E2A4758D8B94891F64FCE74A91D329A8D8DE900", 967},
  };
  // expect is matched to the PEM blocks by position, so reordering the roots in the file means
  // reordering the table. The block count asserted above keeps blocks[i] in range.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expect[i].cn);
    EXPECT_EQ(blocks[i].label, "CERTIFICATE");
    EXPECT_FALSE(blocks[i].hasHeaders);
    auto r = cb::x509::parseCertificate(blocks[i].bytes);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->deviations.empty());
    const Certificate& c = *r->cert;
    EXPECT_EQ(c.der.size(), expect[i].size);
    EXPECT_EQ(c.version, 3);
    EXPECT_EQ(c.subject.commonName, expect[i].cn);
    EXPECT_EQ(c.subject.organization, "Google Inc");
    // Equal encoded names show the root is self-issued; the signature is not checked here.
    EXPECT_EQ(c.subject.der, c.issuer.der);
    EXPECT_EQ(c.serialDecimal(), expect[i].serial);
    EXPECT_EQ(c.signatureAlgorithm, cb::x509::SignatureAlgorithm::sha1WithRsa);
    EXPECT_EQ(c.notBefore, expect[i].notBefore);
    EXPECT_EQ(c.notAfter, expect[i].notAfter);
    EXPECT_EQ(c.publicKey.kind, cb::x509::PublicKeyKind::rsa);
    EXPECT_EQ(c.publicKey.rsaModulusBits, 2048);
    // 65537 as big-endian bytes with no leading zero.
    EXPECT_EQ(c.publicKey.rsaExponent, (Bytes{0x01, 0x00, 0x01}));
    EXPECT_TRUE(c.basicConstraints.present && c.basicConstraints.isCA);
    // Compares optionals, so the Eureka root must have no limit at all; a limit of 0 would fail.
    EXPECT_EQ(c.basicConstraints.maxPathLen, expect[i].pathLen);
    EXPECT_EQ(c.keyUsagePresent, expect[i].keyUsage);
    if (expect[i].keyUsage) {
      EXPECT_EQ(c.keyUsage, cb::x509::keyUsage::keyCertSign | cb::x509::keyUsage::cRLSign);
    }
    // The expected strings spell 21 bytes ending in 00, while the parsed identifier has to equal
    // the first 20. Appending "00" to its hex makes the two comparable.
    EXPECT_EQ(hex(c.subjectKeyId) + "00", expect[i].ski);
    EXPECT_EQ(c.authorityKeyId, c.subjectKeyId);
    EXPECT_TRUE(c.unhandledCriticalExtensions.empty());
  }
}

// loadPem already records a failure for each CERTIFICATE block that does not parse. The check in
// the loop adds that at least one certificate came out of the file.
TEST(RealData, EveryFixtureParses) {
  for (const char* f : {"audio_ref_dev_test_chain_3.pem", "cast_root_ca.pem", "cast_test_root_ca.pem",
                        "chromecast_audio.pem", "chromecast_gen1.pem", "chromecast_gen1_reissue.pem",
                        "chromecast_gen2.pem", "expired_root.pem", "fugu.pem", "mtk_audio_dev.pem", "nc.pem",
                        "nc_fail.pem", "rsa1024_device_cert.pem", "rsa2048_device_cert.pem", "unchained.pem",
                        "violates_root_pathlen_constraint.pem", "vizio.pem"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(loadPem(f).empty());
  }
}

// Uses the wall clock, so the result depends on the day it runs: it needs the current time to be
// inside the validity of all three certificates, and the Eureka root's ends at 2032-12-12 22:39:33
// UTC.
TEST(RealData, Gen1VerifiesNowAgainstTheEurekaRoot) {
  CertPool roots = packagedRoots();
  auto chain = loadPem("chromecast_gen1.pem");
  ASSERT_EQ(chain.size(), 2u);
  auto r = verifyAt(chain, roots, static_cast<int64_t>(std::time(nullptr)));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const Chain& c = r->front();
  ASSERT_EQ(c.size(), 3u);
  // Pointer comparison: the chain must hold the very objects passed in, not equal copies.
  EXPECT_EQ(c[0], chain[0]);
  EXPECT_EQ(c[1], chain[1]);
  EXPECT_EQ(c[2]->subject.commonName, "Eureka Root CA");
}

// Inside the validity window common to the chain it verifies, bounds included; one second
// outside, the limiting certificate's bound is reported.
TEST(RealData, ChainsVerifyInsideTheirValidityAndFailOneSecondOutside) {
  CertPool roots = packagedRoots();
  for (const char* f : {"chromecast_gen1.pem", "chromecast_gen1_reissue.pem", "chromecast_gen2.pem",
                        "chromecast_audio.pem", "fugu.pem", "vizio.pem", "mtk_audio_dev.pem",
                        "audio_ref_dev_test_chain_3.pem"}) {
    SCOPED_TRACE(f);
    auto certs = loadPem(f);
    ASSERT_GE(certs.size(), 2u);
    // Find the chain with a time inside every certificate of the file.
    int64_t lo = INT64_MIN, hi = INT64_MAX;
    // The comma keeps both updates in the loop body. The latest notBefore and earliest notAfter
    // bound the common window: validities 100..200 and 150..300 give 150..200, and the first
    // attempt below runs at 175.
    for (const auto& c : certs) lo = std::max(lo, c->notBefore), hi = std::min(hi, c->notAfter);
    auto found = verifyAt(certs, roots, lo + (hi - lo) / 2);
    ASSERT_TRUE(found) << found.error().text();
    const Chain& chain = found->front();
    EXPECT_EQ(chain.back()->issuer.der, chain.back()->subject.der);
    // The window is computed again from the verified chain, because that chain includes the
    // packaged root and may leave out certificates of the file. The first window served only to
    // pick a time at which a chain can be found; the exact bounds tested next must come from the
    // chain itself.
    lo = INT64_MIN, hi = INT64_MAX;
    for (const auto& c : chain) lo = std::max(lo, c->notBefore), hi = std::min(hi, c->notAfter);
    EXPECT_TRUE(verifyAt(certs, roots, lo));
    EXPECT_TRUE(verifyAt(certs, roots, hi));
    auto late = verifyAt(certs, roots, hi + 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), expiredText(hi + 1, hi, false));
    auto early = verifyAt(certs, roots, lo - 1);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), expiredText(lo - 1, lo, true));
  }
}

TEST(RealData, TwoPackagedRootsExpireOnTheirOwnDates) {
  CertPool roots = packagedRoots();
  auto gen1 = loadPem("chromecast_gen1.pem");
  const int64_t eurekaEnd = unixTime(2032, 12, 12, 22, 39, 33);
  // The end time is inclusive: the last second still verifies and the next one fails.
  EXPECT_TRUE(verifyAt(gen1, roots, eurekaEnd));
  auto r = verifyAt(gen1, roots, eurekaEnd + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), expiredText(eurekaEnd + 1, eurekaEnd, false));
}

TEST(RealData, ExpiredRootFailsAfterItsEnd) {
  auto certs = loadPem("expired_root.pem");
  ASSERT_EQ(certs.size(), 3u);
  // The file's last certificate is the only trusted one. The matching argument 2 to verifyAt
  // leaves certs[1] as the sole intermediate.
  CertPool roots = pool({certs[2]});
  EXPECT_TRUE(verifyAt(certs, roots, unixTime(2015, 2, 1), 2));
  // One second past the root's end at 12:00:00, which is the bound the message must name.
  const int64_t t = unixTime(2015, 3, 1, 12, 0, 1);
  auto r = verifyAt(certs, roots, t, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), expiredText(t, unixTime(2015, 3, 1, 12), false));
}

TEST(RealData, RootPathLengthLimitsTheChain) {
  auto certs = loadPem("violates_root_pathlen_constraint.pem");
  ASSERT_EQ(certs.size(), 4u);
  CertPool roots = pool({certs[3]});
  // A limit of 1 allows one intermediate below the root. certs[1] and certs[2] are both offered
  // and make two, so the chain from certs[0] must be refused.
  ASSERT_EQ(certs[3]->basicConstraints.maxPathLen, 1);
  auto r = verifyAt(certs, roots, unixTime(2016, 1, 1), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "x509: too many intermediates for path length constraint");
  // One intermediate below the root is within the limit.
  auto shortChain = cb::x509::verify(certs[1], VerifyOptions{&roots, nullptr, unixTime(2016, 1, 1)});
  CertPool i1 = pool({certs[2]});
  // certs[1] now stands at the bottom of the chain, where it does not count towards the limit,
  // leaving certs[2] as the one intermediate.
  shortChain = cb::x509::verify(certs[1], VerifyOptions{&roots, &i1, unixTime(2016, 1, 1)});
  EXPECT_TRUE(shortChain) << shortChain.error().text();
}

TEST(RealData, DirectoryNameConstraintAdmitsAndRefuses) {
  const int64_t t = unixTime(2020, 1, 1);
  auto ok = loadPem("nc.pem");
  auto bad = loadPem("nc_fail.pem");
  ASSERT_EQ(ok.size(), 3u);
  ASSERT_EQ(bad.size(), 3u);
  ASSERT_EQ(ok[1]->nameConstraints.permittedDirectory.size(), 1u);
  CertPool roots = pool({ok[2]});
  auto r = verifyAt(ok, roots, t, 2);
  EXPECT_TRUE(r) << r.error().text();
  // The refused chain is checked against the root from nc.pem, so both fixtures must lead to that
  // root. Otherwise the error would be about an unknown authority and not about the name.
  auto f = verifyAt(bad, roots, t, 2);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(),
            "x509: a root or intermediate certificate is not authorized to sign for this name: "
            "directory name (subject) is not permitted by any constraint");
}

TEST(RealData, Rsa1024DeviceParsesAndChains) {
  auto certs = loadPem("rsa1024_device_cert.pem");
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[0]->publicKey.rsaModulusBits, 1024);
  CertPool roots = pool({certs[2]});
  EXPECT_TRUE(verifyAt(certs, roots, unixTime(2016, 1, 1), 2));
}

TEST(RealData, DeviceWithoutItsIntermediateIsUnknown) {
  CertPool roots = packagedRoots();
  auto certs = loadPem("unchained.pem");
  auto r = verifyAt(certs, roots, unixTime(2016, 1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "x509: certificate signed by unknown authority");
}

TEST(RealData, PoliciesAreReportedInOrderOnEveryChain) {
  // The keys are parts of the fixture file names and the values are the policy identifiers
  // expected from the parser, so a new key needs matching files.
  const std::map<std::string, std::vector<std::string>> policy = {
      {"none", {}},
      {"anypolicy", {"2.5.29.32.0"}},
      {"audioonly", {"1.3.6.1.4.1.11129.2.5.2"}},
      {"foo", {"1.2.840.113554.4.1.72585.2"}},
  };
  int files = 0;
  for (const auto& [ica, icaPolicies] : policy) {
    if (ica == "foo") continue;  // the intermediates carry none, anyPolicy or audio-only
    for (const auto& [leaf, leafPolicies] : policy) {
      ++files;
      std::string f = "policies_ica_" + ica + "_leaf_" + leaf + ".pem";
      SCOPED_TRACE(f);
      auto certs = loadPem(f);
      ASSERT_EQ(certs.size(), 3u);
      CertPool roots = pool({certs[2]});
      auto r = verifyAt(certs, roots, unixTime(2016, 1, 1), 2);
      ASSERT_TRUE(r) << r.error().text();
      const Chain& c = r->front();
      ASSERT_EQ(c.size(), 3u);
      // Whole vectors are compared, so order and duplicates count as well as content.
      EXPECT_EQ(c[0]->policies, leafPolicies);
      EXPECT_EQ(c[1]->policies, icaPolicies);
    }
  }
  // Three intermediate kinds times four leaf kinds; the count shows that the skip above dropped
  // only one row.
  EXPECT_EQ(files, 12);
}

// device-cert-testsuite.pb: a proto2 message with repeated field 1 (cases); read by hand.
struct ProtoReader {
  // Next unread byte; end is one past the last. The reader owns neither, so the buffer must
  // outlive it.
  const uint8_t* p;
  const uint8_t* end;
  // Reads one field and moves p past it. A varint field (type 0) sets only value and a
  // length-delimited one (type 2) sets only bytes; the other output keeps what it held before.
  // False means the end of input, a length beyond the buffer or another wire type, and the caller
  // cannot tell these apart.
  bool next(uint32_t* field, uint32_t* type, uint64_t* value, Bytes* bytes) {
    if (p >= end) return false;
    // The key packs the field number above three type bits: 0x0A is field 1, type 2, and 0x20 is
    // field 4, type 0.
    uint64_t key = varint();
    *field = static_cast<uint32_t>(key >> 3);
    *type = static_cast<uint32_t>(key & 7);
    if (*type == 0) {
      *value = varint();
    } else if (*type == 2) {
      uint64_t n = varint();
      // Comparing with the bytes left, and not computing p + n first, keeps a huge length from
      // overflowing the pointer.
      if (n > static_cast<uint64_t>(end - p)) return false;
      bytes->assign(p, p + n);
      p += n;
    } else {
      return false;
    }
    return true;
  }
  // Seven bits per byte, lowest group first, with the high bit meaning more follow: AC 02 gives 44
  // + (2 << 7) = 300. It stops after ten bytes, and input that ends early yields the bits read so
  // far.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
      uint8_t b = *p++;
      // Widened to 64 bits before the shift, since shifts reach 63.
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
};

TEST(RealData, DeviceCertTestSuite) {
  std::string suite = readFile(dataPath("device-cert-testsuite.pb"));
  ASSERT_FALSE(suite.empty());
  CertPool testRoots = pool(loadPem("cast_test_root_ca.pem"));
  CertPool prodRoots = packagedRoots();
  auto* begin = reinterpret_cast<const uint8_t*>(suite.data());
  ProtoReader top{begin, begin + suite.size()};
  uint32_t field = 0, type = 0;
  uint64_t value = 0;
  Bytes bytes;
  int run = 0;
  while (top.next(&field, &type, &value, &bytes)) {
    if (field != 1 || type != 2) continue;
    // The inner loop reuses bytes for its own fields, so the case needs its own copy; otherwise
    // the first nested field would overwrite the buffer that c is reading.
    Bytes caseBytes = bytes;
    ProtoReader c{caseBytes.data(), caseBytes.data() + caseBytes.size()};
    std::string description;
    std::vector<Bytes> path;
    // Values that stand when a field is absent: the test root is used unless field 7 says 0, and
    // an expected result left at 0 makes the case be skipped.
    bool revocation = false, testRoot = true;
    uint64_t expected = 0, time = 0;
    while (c.next(&field, &type, &value, &bytes)) {
      if (field == 1) description.assign(bytes.begin(), bytes.end());
      // Field 2 repeats, one certificate each time. Order matters, as verifyAt takes the first as
      // the device certificate.
      if (field == 2) path.push_back(bytes);
      if (field == 3) revocation = true;
      if (field == 4) expected = value;
      if (field == 5) time = value;
      if (field == 7) testRoot = value != 0;
    }
    // Cases carrying field 3 are left out, as no revocation data is passed to the verifier. Of the
    // rest, 1 means the chain must verify and 2 that it must fail.
    if (revocation || (expected != 1 && expected != 2)) continue;
    SCOPED_TRACE(description);
    ++run;
    std::vector<CertPtr> certs;
    for (const auto& der : path) certs.push_back(parse(der));
    ASSERT_FALSE(certs.empty());
    auto r = verifyAt(certs, testRoot ? testRoots : prodRoots, static_cast<int64_t>(time));
    EXPECT_EQ(r.ok(), expected == 1) << (r ? "" : r.error().text());
  }
  // Because next also returns false on malformed input, a reader that stopped early would
  // otherwise pass unnoticed. Adding cases to the suite means updating this count.
  EXPECT_EQ(run, 7);
}

}  // namespace
