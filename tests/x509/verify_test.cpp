// Chain verification on certificates made for each rule.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "testpki.h"

namespace {

using namespace testpki;
using cb::x509::CertPool;
using cb::x509::Chain;
using cb::x509::VerifyOptions;

// Makes small certificate hierarchies in memory with the testpki helpers, hands a leaf and one or
// two pools to cb::x509::verify, and compares the resulting chains or the error text. Most tests
// share one path: issue or hand-assemble a root, sign a leaf with its key, put the issuers in
// pools, and verify at the fixed time below. Because the texts are compared literally, a change of
// wording in the verifier shows up here as a failure. The final tests leave chain building aside
// and exercise the pool's lookup and a bare PKCS #1 signature check on data read from files.
constexpr int64_t kNow = 1600000000;  // 2020-09-13

// Adds in the order listed, and some tests depend on that order, for example those that swap two
// roots or expect a particular chain first. The pointers are dereferenced unchecked, so none may
// be null.
CertPool pool(std::initializer_list<const Issued*> certs) {
  CertPool p;
  for (const auto* c : certs) p.add(c->cert);
  return p;
}

// The options hold the addresses of the pools, so both must outlive the call; a pool built as a
// named local does. A null inter means that the search has no intermediates to use.
cb::Result<std::vector<Chain>> run(const Issued& leaf, const CertPool& roots, const CertPool* inter = nullptr,
                                   int64_t t = kNow) {
  return cb::x509::verify(leaf.cert, VerifyOptions{&roots, inter, t});
}

// Expected text when candidates were found but none of their signature checks succeeded. A search
// that finds no candidate at all gives the same text without the part in parentheses.
std::string unknownWithHint(const std::string& cause, const std::string& candidate) {
  return "x509: certificate signed by unknown authority (possibly because of \"" + cause +
         "\" while trying to verify candidate authority certificate \"" + candidate + "\")";
}

// XOR with 1 is sure to change the octet and leaves all lengths as they were, so the result still
// parses and fails only when its signature is checked. The certificate has to be parsed again,
// since the copied cert still stands for the original bytes.
Issued tampered(const Issued& c) {
  Issued out = c;
  out.der.back() ^= 0x01;  // last octet of the signature
  out.cert = parse(out.der);
  return out;
}

// The signature algorithm must fit the issuer's key, not the leaf's own. Leaves here carry an RSA
// key even when an ECDSA, DSA or Ed25519 root signs them.
Options leafOpts(Sig sig = Sig::sha256Rsa) {
  Options o;
  o.ca = false;
  o.sig = sig;
  return o;
}

TEST(Verify, EverySupportedIssuerKindAndItsMismatchText) {
  struct {
    const char* what;
    Key key;
    Sig sig;
    const char* mismatch;
  } cases[] = {
      {"RSA SHA-1", rsaKey(1), Sig::sha1Rsa, "crypto/rsa: verification error"},
      {"RSA SHA-256", rsaKey(1), Sig::sha256Rsa, "crypto/rsa: verification error"},
      {"RSA-PSS SHA-256", rsaKey(1), Sig::sha256RsaPss, "crypto/rsa: verification error"},
      {"ECDSA P-256", ecKey(), Sig::ecdsaSha256, "x509: ECDSA verification failure"},
      {"DSA", dsaKey(), Sig::dsaSha256, "x509: DSA verification failure"},
      {"Ed25519", ed25519Key(), Sig::ed25519, "x509: Ed25519 verification failure"},
  };
  // The leaf's key stays the same RSA key in all rounds, so only the issuer's key and the
  // signature algorithm vary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options self;
    self.sig = c.sig;
    Issued root = issue("Root", c.key, nullptr, self);
    Issued leaf = issue("Leaf", rsaKey(0), &root, leafOpts(c.sig));
    CertPool roots = pool({&root});
    auto r = run(leaf, roots);
    // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
    // successful result. The same holds for the other assertions of this shape.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->front().size(), 2u);
    // The altered leaf still names Root as its issuer, so the root is found as a candidate and the
    // failure comes from its key. That is why the expected text quotes both a cause and a
    // candidate.
    auto bad = run(tampered(leaf), roots);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), unknownWithHint(c.mismatch, "Root"));
  }
}

TEST(Verify, RefusedAlgorithmsAndKeys) {
  Issued rsaRoot = issue("Root", rsaKey(1), nullptr);
  // A CA whose key has an algorithm this parser does not know: it cannot verify anything.
  Fields u;
  u.issuer = u.subject = name("Root");
  u.spki = seq({seq({oid("1.2.3.4")}), bits({1, 2, 3})});
  u.extensions = {basicConstraints(true)};
  Issued unknownKeyRoot;
  // The root's signature is 256 octets of 0x01. That does no harm here, as the errors expected
  // below all concern checking the leaf with the root's key, not the root's own signature.
  unknownKeyRoot.der = assemble(tbs(u), algId(u.sig), Bytes(256, 1));
  unknownKeyRoot.subject = u.subject;
  unknownKeyRoot.cert = parse(unknownKeyRoot.der);
  // CAs with keys above the sizes a chain search verifies with; the keys need no private half,
  // as they are refused before any arithmetic.
  auto rootWithKey = [](const Bytes& spki) {
    Fields f;
    f.issuer = f.subject = name("Root");
    f.spki = spki;
    f.extensions = {basicConstraints(true)};
    Issued r;
    r.der = assemble(tbs(f), algId(f.sig), Bytes(256, 1));
    r.subject = f.subject;
    r.cert = parse(r.der);
    return r;
  };
  auto positive = [](size_t octets) {  // an INTEGER of exactly octets * 8 bits
    // The extra leading zero octet keeps the INTEGER positive, because the top bit of 0xff would
    // otherwise mark it as negative. It adds nothing to the bit length: positive(1025) is 1026
    // octets of content but a number of 1025 * 8 = 8200 bits.
    Bytes v(octets + 1, 0xff);
    v[0] = 0x00;
    return tlv(0x02, v);
  };
  // The modulus is one octet longer than the largest accepted one: 1025 * 8 = 8200 bits against
  // 8192.
  Issued bigRsaRoot = rootWithKey(seq({seq({oid("1.2.840.113549.1.1.1"), null()}),
                                       bits(seq({positive(1025), integer(65537)}))}));
  // The size that counts is that of the first parameter, the prime: 385 * 8 = 3080 bits, one octet
  // above the limit of 3072. The other numbers only have to be present for the key to parse.
  Issued bigDsaRoot = rootWithKey(seq({seq({oid("1.2.840.10040.4.1"), seq({positive(385), positive(32), integer(2)})}),
                                       bits(integer(3))}));
  // Exactly at the limit, 1024 * 8 = 8192 bits. Together with the 8200-bit key it pins the
  // comparison: a limit that refused 8192 itself would give the size text here instead of a
  // mismatch.
  Issued largestRsaRoot = rootWithKey(seq({seq({oid("1.2.840.113549.1.1.1"), null()}),
                                           bits(seq({positive(1024), integer(65537)}))}));
  const char* insecure = "x509: cannot verify signature: insecure algorithm MD5-RSA";
  const char* unimplemented = "x509: cannot verify signature: algorithm unimplemented";
  struct {
    const char* what;
    const Issued* root;
    Sig sig;
    const char* cause;
  } cases[] = {
      {"MD5", &rsaRoot, Sig::md5Rsa, insecure},
      {"MD2", &rsaRoot, Sig::md2Rsa, unimplemented},
      {"ECDSA signature from an RSA key", &rsaRoot, Sig::ecdsaSha256,
       "x509: signature algorithm specifies an ECDSA public key, but have public key of type RSA"},
      // The algorithm is judged before the key.
      {"MD5 from an unknown kind of key", &unknownKeyRoot, Sig::md5Rsa, insecure},
      {"SHA-256 from an unknown kind of key", &unknownKeyRoot, Sig::sha256Rsa, unimplemented},
      {"RSA key of 8200 bits", &bigRsaRoot, Sig::sha256Rsa,
       "x509: cannot verify signature: RSA key too large (8200 bits, at most 8192)"},
      {"DSA key of 3080 bits", &bigDsaRoot, Sig::dsaSha256,
       "x509: cannot verify signature: DSA key too large (3080 bits, at most 3072)"},
      // 8192 bits is still verified: the junk signature then does not match.
      {"RSA key of 8192 bits", &largestRsaRoot, Sig::sha256Rsa, "crypto/rsa: verification error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each fails before any signature is looked at: the leaf carries junk.
    Fields s;
    s.issuer = c.root->subject;
    s.subject = name("Leaf");
    s.spki = spkiOf(rsaKey(0));
    s.sig = c.sig;
    Issued leaf;
    // Assembled by hand because the declared algorithm and the root's key often do not belong
    // together, so no real signature could be made for the pair.
    leaf.der = assemble(tbs(s), algId(s.sig), Bytes(256, 1));
    leaf.cert = parse(leaf.der);
    CertPool roots = pool({c.root});
    auto r = run(leaf, roots);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), unknownWithHint(c.cause, "Root"));
  }
}

TEST(Verify, CandidateMustBeAllowedToSign) {
  // This refusal is part of checking the leaf's signature against a candidate, so it reaches the
  // caller as the quoted cause of an unknown authority and not as an error of its own.
  const std::string cannotSign = "x509: invalid signature: parent certificate cannot sign this kind of certificate";
  // Builds a self-signed root with exactly the given extensions, so that a case can leave out
  // basic constraints altogether. The signature is genuine, which leaves the permission to sign as
  // the only thing that can fail.
  auto caWith = [](std::vector<Bytes> exts, int version = 3) {
    Fields s;
    s.version = version;
    s.issuer = s.subject = name("Root");
    s.spki = spkiOf(rsaKey(1));
    s.extensions = std::move(exts);
    Issued out;
    out.der = certificate(s, rsaKey(1));
    out.key = rsaKey(1);
    out.subject = s.subject;
    out.cert = parse(out.der);
    return out;
  };
  struct {
    const char* what;
    Issued root;
    // The rules behind the values: a version 3 issuer needs basic constraints that say CA, while a
    // version 1 root cannot carry extensions and is accepted without them. A key usage with bits
    // set must include certificate signing, but one with no bits set counts as no restriction.
    bool ok;
  } cases[] = {
      {"v3 without basic constraints", caWith({}), false},
      {"basic constraints without CA", caWith({basicConstraints(false)}), false},
      {"key usage without certificate signing",
       caWith({basicConstraints(true), keyUsage(cb::x509::keyUsage::digitalSignature)}), false},
      {"CA with an empty key usage", caWith({basicConstraints(true), keyUsage(0)}), true},
      {"version 1 root", caWith({}, 1), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Issued leaf = issue("Leaf", rsaKey(0), &c.root, leafOpts());
    CertPool roots = pool({&c.root});
    auto r = run(leaf, roots);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), unknownWithHint(cannotSign, "Root"));
    }
  }
}

TEST(Verify, VersionOneIntermediateIsNotAuthorized) {
  Issued root = issue("Root", rsaKey(1), nullptr);
  Fields s;
  // A version 1 parent passes the check made along with the signature, as the version 1 root in
  // the test above shows. As an intermediate it is then refused by a separate rule, so the text
  // expected here has no candidate hint.
  s.version = 1;
  s.issuer = root.subject;
  s.subject = name("Inter");
  s.spki = spkiOf(rsaKey(2));
  Issued inter;
  inter.der = certificate(s, root.key);
  // The key and subject are filled in by hand because the leaf is issued from this object next: it
  // is signed with this key and takes this subject as its issuer name.
  inter.key = rsaKey(2);
  inter.subject = s.subject;
  inter.cert = parse(inter.der);
  Issued leaf = issue("Leaf", rsaKey(0), &inter, leafOpts());
  CertPool roots = pool({&root}), inters = pool({&inter});
  auto r = run(leaf, roots, &inters);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "x509: certificate is not authorized to sign other certificates");
}

TEST(Verify, UnhandledCriticalExtensionOnLeafAndIntermediate) {
  Options crit;
  // The second argument marks the extension as critical. The identifier is one the verifier does
  // not handle, which is what makes the chain fail.
  crit.extensions = {ext("1.2.3.4", true, null())};
  Issued root = issue("Root", rsaKey(1), nullptr);
  Issued inter = issue("Inter", rsaKey(2), &root, crit);
  Issued cleanLeaf = issue("Leaf", rsaKey(0), &inter, leafOpts());
  Options leafCrit = leafOpts();
  leafCrit.extensions = crit.extensions;
  // Signed by the root directly, so the intermediate with the same extension is not on its path.
  // The other leaf has no such extension and fails only through its intermediate, so each round
  // tests one position in the chain.
  Issued critLeaf = issue("Leaf", rsaKey(0), &root, leafCrit);
  CertPool roots = pool({&root}), inters = pool({&inter});
  for (const Issued* leaf : {&critLeaf, &cleanLeaf}) {
    auto r = run(*leaf, roots, &inters);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "x509: unhandled critical extension (1.2.3.4)");
  }
}

TEST(Verify, ValidityBoundsAreInclusive) {
  Issued root = issue("Root", rsaKey(1), nullptr);
  Options o = leafOpts();
  // The window is 100 seconds long, from 12:25:00 to 12:26:40 UTC. Both ends must verify, and one
  // second beyond either must fail.
  o.notBefore = kNow - 100;
  o.notAfter = kNow;
  Issued leaf = issue("Leaf", rsaKey(0), &root, o);
  CertPool roots = pool({&root});
  EXPECT_TRUE(run(leaf, roots, nullptr, kNow));
  EXPECT_TRUE(run(leaf, roots, nullptr, kNow - 100));
  auto after = run(leaf, roots, nullptr, kNow + 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(),
            "x509: certificate has expired or is not yet valid: current time 2020-09-13T12:26:41Z is after "
            "2020-09-13T12:26:40Z");
  auto before = run(leaf, roots, nullptr, kNow - 101);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(),
            "x509: certificate has expired or is not yet valid: current time 2020-09-13T12:24:59Z is before "
            "2020-09-13T12:25:00Z");

  // A fraction of a second counts: past notAfter is expired, before notBefore stays early; the
  // texts show whole seconds, rounded down.
  auto at = [&](std::chrono::system_clock::time_point t) {
    VerifyOptions options{&roots, nullptr};
    options.setTime(t);
    return cb::x509::verify(leaf.cert, options);
  };
  using std::chrono::nanoseconds;
  const auto second = [](int64_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  auto justAfter = at(second(kNow) + nanoseconds(1));
  ASSERT_FALSE(justAfter);
  EXPECT_EQ(justAfter.error().text(),
            "x509: certificate has expired or is not yet valid: current time 2020-09-13T12:26:40Z is after "
            "2020-09-13T12:26:40Z");
  // One nanosecond before 12:25:00 is 12:24:59.999999999. The text has to show 12:24:59; rounding
  // to the nearest second would print a current time equal to the bound it is said to precede.
  auto justBefore = at(second(kNow - 100) - nanoseconds(1));
  ASSERT_FALSE(justBefore);
  EXPECT_EQ(justBefore.error().text(),
            "x509: certificate has expired or is not yet valid: current time 2020-09-13T12:24:59Z is before "
            "2020-09-13T12:25:00Z");
  // The last nanosecond of the first valid second, which shows that a fraction after notBefore
  // does no harm.
  EXPECT_TRUE(at(second(kNow - 100) + nanoseconds(999999999)));
  EXPECT_TRUE(at(second(kNow)));
  // An out-of-range fraction carries into the seconds.
  EXPECT_FALSE(cb::x509::verify(leaf.cert, VerifyOptions{&roots, nullptr, kNow - 1, 2000000000}));
  // The fourth field counts nanoseconds and may exceed one second. Here 1000000000 is exactly one
  // second, so the time is kNow - 1 + 1 = kNow, still inside; the 2000000000 above gives kNow + 1,
  // one second too late.
  EXPECT_TRUE(cb::x509::verify(leaf.cert, VerifyOptions{&roots, nullptr, kNow - 1, 1000000000}));
}

TEST(Verify, PathLengthLimits) {
  Options two;
  // The limit counts the intermediates below the certificate that carries it, and the leaf does
  // not count. Under the root, I1 and I2 make two and pass; I3 is a third and fails.
  two.pathLen = 2;
  Issued root = issue("Root", rsaKey(1), nullptr, two);
  Issued i1 = issue("I1", rsaKey(2), &root);
  Issued i2 = issue("I2", rsaKey(3), &i1);
  Issued i3 = issue("I3", rsaKey(4), &i2);
  CertPool roots = pool({&root}), inters = pool({&i1, &i2, &i3});
  EXPECT_TRUE(run(issue("Leaf", rsaKey(0), &i2, leafOpts()), roots, &inters));
  auto r = run(issue("Leaf", rsaKey(0), &i3, leafOpts()), roots, &inters);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "x509: too many intermediates for path length constraint");

  Options zero;
  // With a limit of 0, Z may issue leaves but no further CA that signs. The failing chain, Leaf,
  // Below, Z, Root, has two intermediates, which the root's own limit of 2 allows, so the refusal
  // can only come from Z.
  zero.pathLen = 0;
  Issued z = issue("Z", rsaKey(2), &root, zero);
  Issued below = issue("Below", rsaKey(3), &z);
  CertPool zi = pool({&z, &below});
  EXPECT_TRUE(run(issue("Leaf", rsaKey(0), &z, leafOpts()), roots, &zi));
  auto r0 = run(issue("Leaf", rsaKey(0), &below, leafOpts()), roots, &zi);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().text(), "x509: too many intermediates for path length constraint");
}

TEST(Verify, CandidateByKeyIdMustStillMatchByName) {
  Options ids;
  ids.keyIds = true;
  Issued root = issue("Root", rsaKey(1), nullptr, ids);
  // Same key and key identifier as the root, with only the subject changed. A leaf issued from
  // this copy carries a signature that the root's key verifies, so the search gets as far as
  // comparing names and must stop there.
  Issued other = root;
  other.subject = name("Somebody Else");
  Options leafIds = leafOpts();
  leafIds.keyIds = true;
  Issued leaf = issue("Leaf", rsaKey(0), &other, leafIds);  // AKI of Root's key, issuer name differs
  CertPool roots = pool({&root});
  auto r = run(leaf, roots);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "x509: issuer name does not match subject from issuing certificate");
}

TEST(Verify, ReportsTheLastCandidateWhoseSignatureVerified) {
  Options expired;
  // Expired one second before the time of verification, so the chain fails on validity although
  // its signature is good.
  expired.notAfter = kNow - 1;
  Issued oldRoot = issue("Root", rsaKey(1), nullptr, expired);
  Issued wrongKey = issue("Root", rsaKey(2), nullptr);
  Issued leaf = issue("Leaf", rsaKey(0), &oldRoot, leafOpts());
  const std::string expiredText =
      "x509: certificate has expired or is not yet valid: current time 2020-09-13T12:26:40Z is after "
      "2020-09-13T12:26:39Z";
  // Both orders are tried because the expiry error must survive either way: a signature failure
  // seen later must not replace it, and one seen earlier must not be reported in its place.
  for (auto roots : {pool({&oldRoot, &wrongKey}), pool({&wrongKey, &oldRoot})}) {
    auto r = run(leaf, roots);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), expiredText);
  }
  // Only signature failures: the first one is quoted, with the name fallbacks.
  auto noCn = [](std::string_view org, int64_t serial) {
    Fields s;
    s.serial = integer(serial);
    s.issuer = s.subject = name("", org);
    s.spki = spkiOf(rsaKey(2));
    s.extensions = {basicConstraints(true)};
    Issued out;
    out.der = certificate(s, rsaKey(2));
    out.subject = s.subject;
    out.cert = parse(out.der);
    return out;
  };
  Issued orgOnly = noCn("Some Org", 7), bare = noCn("", 12345678901234);
  for (const auto& [candidate, shown] : {std::pair{&wrongKey, "Root"}, {&orgOnly, "Some Org"}, {&bare, "serial:12345678901234"}}) {
    Issued l = issue("Leaf", rsaKey(0), &oldRoot, leafOpts());
    Fields s;
    s.issuer = candidate->subject;
    s.subject = name("Leaf");
    s.spki = spkiOf(rsaKey(0));
    Issued fake;
    // Signed with a key that none of the candidates holds, so their signature checks all fail and
    // the first failure is the one quoted.
    fake.der = certificate(s, rsaKey(3));
    fake.cert = parse(fake.der);
    // The candidate goes in first because the first signature failure is the one reported. For the
    // two without a common name, the old root has a different name and is not a candidate at all.
    CertPool roots = pool({candidate, &oldRoot});
    auto r = run(fake, roots);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), unknownWithHint("crypto/rsa: verification error", shown));
  }
}

TEST(Verify, RootsFoundDirectlyComeBeforeChainsThroughIntermediates) {
  Issued r2 = issue("Root Two", rsaKey(2), nullptr);
  Issued r1 = issue("Root One", rsaKey(1), nullptr);
  // Having the same name and key as the root r1, this certificate verifies the leaf just as well,
  // which gives the leaf two valid chains.
  Issued cross = issue("Root One", rsaKey(1), &r2);  // Root One's name and key, signed by Root Two
  Issued leaf = issue("Leaf", rsaKey(0), &r1, leafOpts());
  CertPool roots = pool({&r2, &r1}), inters = pool({&cross});
  auto r = run(leaf, roots, &inters);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  // The order is part of the contract tested: the two-certificate chain that ends in a root found
  // directly comes first, although Root Two was added to the pool before Root One.
  EXPECT_EQ((*r)[0], (Chain{leaf.cert, r1.cert}));
  EXPECT_EQ((*r)[1], (Chain{leaf.cert, cross.cert, r2.cert}));
}

TEST(Verify, CrossSignedLoopTerminates) {
  // Serves only to sign B with A's name and key, and is put in no pool. The A in the pool is the
  // one signed by B, which closes the loop.
  Issued a0 = issue("A", rsaKey(1), nullptr);
  Issued b = issue("B", rsaKey(2), &a0);
  Issued a = issue("A", rsaKey(1), &b);  // A and B sign each other
  Issued leaf = issue("Leaf", rsaKey(0), &a, leafOpts());
  // With no root to end on, the search could go leaf, A, B, A, B without end if it took up again a
  // certificate already in the chain.
  CertPool none, inters = pool({&a, &b});
  auto r = run(leaf, none, &inters);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "x509: certificate signed by unknown authority");
  Issued root = issue("Root", rsaKey(3), nullptr);
  // A second certificate for B's name and key, this one signed by the root. The search must get
  // past the B that only leads back to A and continue through this one.
  Issued bByRoot = issue("B", rsaKey(2), &root);
  CertPool roots = pool({&root}), more = pool({&a, &b, &bByRoot});
  auto ok = run(leaf, roots, &more);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->front(), (Chain{leaf.cert, a.cert, bByRoot.cert, root.cert}));
}

TEST(Verify, SignatureCheckCapStopsHostilePools) {
  Issued seed = issue("Hostile", rsaKey(1), nullptr);
  std::vector<Issued> same;  // all accept each other: the search would otherwise be factorial
  // All share one name and one key, so any of them verifies as the issuer of any other. The pool
  // drops exact duplicates, so the 120 count only as long as their encodings differ.
  for (int i = 0; i < 120; ++i) same.push_back(issue("Hostile", rsaKey(1), &seed));
  CertPool accepting;
  for (const auto& c : same) accepting.add(c.cert);
  Issued leaf = issue("Leaf", rsaKey(0), &seed, leafOpts());
  Issued root = issue("Elsewhere", rsaKey(3), nullptr);
  CertPool roots = pool({&root});
  const std::string cap = "x509: signature check attempts limit reached while verifying certificate chain";
  auto r = run(leaf, roots, &accepting);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), cap);
  // Candidates whose signatures all fail cost one check each as well.
  Issued stranger = issue("Hostile", rsaKey(2), nullptr);
  Issued orphan = issue("Leaf", rsaKey(0), &stranger, leafOpts());
  // The search never gets past the leaf here, so the 120 candidates alone must use up the limit. A
  // much smaller pool could run out first and end in the unknown authority text instead.
  auto r2 = run(orphan, roots, &accepting);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), cap);
}

TEST(Verify, Ed25519ChecksOfALargeCertificateAreBoundedByTheirBytes) {
  // A leaf of over a megabyte under many Ed25519 candidates: each check hashes all of it again.
  Issued seed = issue("Hostile", ed25519Key(), nullptr, [] {
    Options o;
    o.sig = Sig::ed25519;
    return o;
  }());
  Options big = leafOpts(Sig::ed25519);
  // The padding sits in an extension that is not critical, so it makes the signed bytes large
  // without being a reason for refusal itself.
  big.extensions = {ext("1.2.3.4", false, octets(Bytes(1100000, 'x')))};
  Issued leaf = issue("Leaf", rsaKey(0), &seed, big);
  Issued root = issue("Elsewhere", rsaKey(3), nullptr);
  CertPool roots = pool({&root});
  const std::string cap = "x509: signature check attempts limit reached while verifying certificate chain";
  // The numbers lie on either side of the budget of 16 MiB = 16777216 bytes: 14 * 1.1 million is
  // 15.4 million, 16 * 1.1 million is 17.6 million. Both are so few checks that a limit on their
  // number alone would not explain the difference.
  for (int candidates : {14, 16}) {
    SCOPED_TRACE(candidates);
    CertPool strangers;  // same name, other keys: every signature check fails
    std::vector<Issued> made;
    for (int i = 0; i < candidates; ++i) {
      Options o;
      o.sig = Sig::ed25519;
      made.push_back(issue("Hostile", ed25519Key(), nullptr, o));
      strangers.add(made.back().cert);
    }
    auto r = run(leaf, roots, &strangers);
    ASSERT_FALSE(r);
    // 14 checks of 1.1 MB stay within the budget of 16 MiB; 16 do not.
    EXPECT_EQ(r.error().text(), candidates == 14 ? unknownWithHint("x509: Ed25519 verification failure", "Hostile") : cap);
  }
}

TEST(Verify, EmptyOrMissingPools) {
  Issued root = issue("Root", rsaKey(1), nullptr);
  Issued leaf = issue("Leaf", rsaKey(0), &root, leafOpts());
  // Missing roots count as no roots, not as an error of use. No candidate is tried, so the text
  // has no hint.
  EXPECT_EQ(cb::x509::verify(leaf.cert, VerifyOptions{nullptr, nullptr, kNow}).error().text(),
            "x509: certificate signed by unknown authority");
  // A null leaf must come back as a failed result; the test does not fix the wording.
  EXPECT_FALSE(cb::x509::verify(nullptr, VerifyOptions{nullptr, nullptr, kNow}));
}

// --- name constraints

Bytes nameConstraints(std::vector<Bytes> permitted, std::vector<Bytes> excluded) {
  // Wraps each name in a SEQUENCE of its own and joins them without an outer header, because the
  // context tag added below takes the place of that header.
  auto subtrees = [](const std::vector<Bytes>& names) {
    Bytes out;
    for (const auto& n : names) {
      Bytes st = seq({n});
      out.insert(out.end(), st.begin(), st.end());
    }
    return out;
  };
  Bytes body;
  // Tag 0 holds the permitted names and tag 1 the excluded ones. An empty side is left out
  // entirely, since the standard does not allow an empty list there.
  if (!permitted.empty()) body = cat({body, explicitTag(0, subtrees(permitted))});
  if (!excluded.empty()) body = cat({body, explicitTag(1, subtrees(excluded))});
  return ext("2.5.29.30", true, tlv(0x30, body));
}

// The tag octets are the context-specific numbers of the name forms in a subject alternative name,
// such as 0x80 + 2 = 0x82 for DNS. Constraints use the same forms, so these helpers build both
// sides of a comparison.
Bytes dns(std::string_view s) { return ia5(s, 0x82); }
Bytes email(std::string_view s) { return ia5(s, 0x81); }
Bytes uri(std::string_view s) { return ia5(s, 0x86); }
Bytes ip(Bytes b) { return tlv(0x87, b); }
// The whole encoded name goes inside the tag, because a directory name is a CHOICE and so cannot
// have its own tag replaced.
Bytes dir(const Bytes& n) { return explicitTag(4, n); }

TEST(Verify, NameConstraints) {
  const std::string na = "x509: a root or intermediate certificate is not authorized to sign for this name: ";
  struct {
    const char* what;
    std::vector<Bytes> permitted, excluded;
    std::vector<Bytes> san;
    // Left empty, it stands for the default subject, common name Leaf and organization Org. The
    // directory cases set it because a subject is itself held against directory constraints.
    Bytes subject;
    // Empty means that the chain must verify; otherwise this is the complete text expected.
    std::string error;
  } cases[] = {
      {"subdomain of a dot constraint", {dns(".example.com")}, {}, {dns("a.example.com")}, {}, ""},
      {"dot constraint excludes the domain itself", {dns(".example.com")}, {}, {dns("example.com")}, {},
       na + "DNS name \"example.com\" is not permitted by any constraint"},
      {"plain constraint, any case", {dns("example.com")}, {}, {dns("example.com"), dns("A.EXAMPLE.COM")}, {}, ""},
      {"a lone dot admits any name", {dns(".")}, {}, {dns("a.example")}, {}, ""},
      {"label boundary", {dns("example.com")}, {}, {dns("xexample.com")}, {},
       na + "DNS name \"xexample.com\" is not permitted by any constraint"},
      {"excluded subtree", {}, {dns("bad.example.com")}, {dns("x.bad.example.com")}, {},
       na + "DNS name \"x.bad.example.com\" is excluded by constraint \"bad.example.com\""},
      {"other forms are unrestricted", {dns("example.com")}, {}, {email("u@elsewhere.org")}, {}, ""},
      {"email by domain", {email("example.org")}, {}, {email("u@example.org")}, {}, ""},
      {"email domain is exact", {email("example.org")}, {}, {email("u@sub.example.org")}, {},
       na + "email address \"u@sub.example.org\" is not permitted by any constraint"},
      {"email by subdomain", {email(".example.org")}, {}, {email("u@sub.example.org")}, {}, ""},
      {"email mailbox local part is exact", {email("u@example.org")}, {}, {email("U@example.org")}, {},
       na + "email address \"U@example.org\" is not permitted by any constraint"},
      {"IPv4 within range", {ip({10, 0, 0, 0, 255, 0, 0, 0})}, {}, {ip({10, 1, 2, 3})}, {}, ""},
      {"IPv4 outside range", {ip({10, 0, 0, 0, 255, 0, 0, 0})}, {}, {ip({11, 0, 0, 1})}, {},
       na + "IP address 11.0.0.1 is not permitted by any constraint"},
      {"IPv4 excluded", {}, {ip({192, 168, 0, 0, 255, 255, 0, 0})}, {ip({192, 168, 4, 4})}, {},
       na + "IP address 192.168.4.4 is excluded by constraint 192.168.0.0/16"},
      {"IP of an unsupported length under IP constraints", {ip({10, 0, 0, 0, 255, 0, 0, 0})}, {}, {ip({10, 0, 0, 1, 1})},
       {}, na + "IP address of unsupported length"},
      {"undecodable directory SAN under directory constraints", {dir(name("", "Org"))}, {}, {explicitTag(4, {0x01})},
       {}, na + "undecodable directory name"},
      {"URI host within", {uri(".example.net")}, {}, {uri("https://a.example.net:8443/x")}, {}, ""},
      {"URI host outside", {uri(".example.net")}, {}, {uri("https://evil.example/")}, {},
       na + "URI \"https://evil.example/\" is not permitted by any constraint"},
      {"URI with an IP host", {uri(".example.net")}, {}, {uri("https://10.0.0.1/")}, {},
       na + "URI with IP (\"https://10.0.0.1/\") cannot be matched against constraints"},
      {"URI whose authority is only a port", {uri(".example.net")}, {}, {uri("http://:80/")}, {},
       na + "URI with empty host (\"http://:80/\") cannot be matched against constraints"},
      {"URI host that is no domain, under a constraint", {uri(".example.net")}, {}, {uri("http://a.:80/")}, {},
       na + "x509: internal error: cannot parse domain \"a.\""},
      {"URI host that is no domain, under the empty constraint", {uri("")}, {}, {uri("http://a.:80/")}, {}, ""},
      {"directory within", {dir(name("", "Org"))}, {}, {}, seq({set({seq({oid("2.5.4.10"), utf8("Org")})}), set({seq({oid("2.5.4.3"), utf8("x")})})}), ""},
      {"directory compared without case", {dir(name("", "Org"))}, {}, {}, seq({set({seq({oid("2.5.4.10"), printable("org")})})}), ""},
      {"directory outside", {dir(name("", "Org"))}, {}, {}, name("x", "Other"),
       na + "directory name (subject) is not permitted by any constraint"},
      {"directory excluded", {}, {dir(name("", "Org"))}, {}, name("x", "Org"),
       na + "directory name (subject) is excluded by constraint (directory name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    // The constraints sit on the root, so this also shows that a root's constraints are applied to
    // the names below it.
    o.extensions = {nameConstraints(c.permitted, c.excluded)};
    Issued root = issue("Root", rsaKey(1), nullptr, o);
    Fields s;
    s.issuer = root.subject;
    // The organization in the default matters for the case with an undecodable directory name: the
    // subject satisfies the permitted Org, so the error can only come from the alternative name.
    s.subject = c.subject.empty() ? name("Leaf", "Org") : c.subject;
    s.spki = spkiOf(rsaKey(0));
    if (!c.san.empty()) {
      Bytes list;
      for (const auto& n : c.san) list.insert(list.end(), n.begin(), n.end());
      s.extensions.push_back(ext("2.5.29.17", false, tlv(0x30, list)));
    }
    Issued leaf;
    leaf.der = certificate(s, root.key);
    leaf.cert = parse(leaf.der);
    CertPool roots = pool({&root});
    auto r = run(leaf, roots);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Names and constraints for the bound: `n` DNS names, `excluded` DNS exclusions that match none
// of them, then `emails` e-mail addresses under as many permitted domains, all holding.
struct BoundCase {
  const char* what;
  // The comparisons are dnsNames * dnsExcluded + emails * emailPermitted. For the split case that
  // is 100 * 1000 + 500 * 300 = 250000, exactly the bound; one more permitted domain adds 500 and
  // goes past it.
  int dnsNames, dnsExcluded, emails, emailPermitted;
  bool withinBound;
};

TEST(Verify, NameConstraintComparisonsAreBounded) {
  // The count is names times constraints of their form, excluded and permitted, summed over the
  // forms; only going past 250000 fails.
  const BoundCase cases[] = {
      {"500 names, 500 exclusions", 500, 500, 0, 0, true},
      {"501 names, 500 exclusions", 501, 500, 0, 0, false},
      {"one more comparison, in another form", 500, 500, 1, 1, false},
      {"250000 names, one exclusion", 250000, 1, 0, 0, true},
      {"250001 names, one exclusion", 250001, 1, 0, 0, false},
      {"one name, 250000 exclusions", 1, 250000, 0, 0, true},
      {"split between the forms", 100, 1000, 500, 300, true},
      {"split between the forms, one over", 100, 1000, 500, 300 + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> excluded, permitted;
    // These end in .test and the leaf's names in .example, so no exclusion applies and a chain
    // within the bound verifies.
    for (int i = 0; i < c.dnsExcluded; ++i) excluded.push_back(dns("x" + std::to_string(i) + ".test"));
    // The first domain is the one that the leaf's addresses use, so all of them are permitted; the
    // others only add to the count.
    for (int i = 0; i < c.emailPermitted; ++i) permitted.push_back(email(i == 0 ? "example.org" : "e" + std::to_string(i) + ".org"));
    Options o;
    o.extensions = {nameConstraints(permitted, excluded)};
    Issued root = issue("Root", rsaKey(1), nullptr, o);
    Bytes list;
    for (int i = 0; i < c.dnsNames; ++i) {
      Bytes n = dns("n" + std::to_string(i) + ".example");
      list.insert(list.end(), n.begin(), n.end());
    }
    for (int i = 0; i < c.emails; ++i) {
      Bytes n = email("u" + std::to_string(i) + "@example.org");
      list.insert(list.end(), n.begin(), n.end());
    }
    Options l = leafOpts();
    l.extensions = {ext("2.5.29.17", false, tlv(0x30, list))};
    Issued leaf = issue("Leaf", rsaKey(0), &root, l);
    CertPool roots = pool({&root});
    auto r = run(leaf, roots);
    if (c.withinBound) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "x509: too many name constraint comparisons");
    }
  }
}

// Constraints and names far beyond any real certificate's. Each side is prepared once, so these
// take milliseconds; comparing them as text would re-read a 10 MB constraint for each of 100000
// names.
TEST(Verify, HugeConstraintsAndManyNames) {
  const std::string na = "x509: a root or intermediate certificate is not authorized to sign for this name: ";
  const std::string longDomain = [] {
    std::string s = "x";
    // Starts at 1 because the first label is already there. The result has 5 million labels in 1 +
    // 4999999 * 2 = 9999999 characters.
    for (int i = 1; i < 5000000; ++i) s += ".x";
    return s;
  }();
  auto many = [](int n, const std::function<Bytes(int)>& make) {
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) out.push_back(make(i));
    return out;
  };
  // Cycles through the alphabet, so 0 gives a, 25 gives z and 26 gives a again. The names repeat,
  // and each still counts as one to be compared.
  auto letter = [](int i) { return std::string(1, static_cast<char>('a' + i % 26)); };
  struct {
    const char* what;
    std::vector<Bytes> permitted, excluded, san;
    std::string error;  // its first 200 characters; empty: the chain verifies
  } cases[] = {
      {"DNS names under a long excluded domain", {}, {dns(longDomain)}, many(100000, [&](int i) { return dns(letter(i)); }), ""},
      {"the last DNS name within a long excluded domain", {}, {dns(longDomain.substr(0, 400001))},
       [&] {
         auto v = many(1000, [&](int i) { return dns(letter(i)); });
         // The only name in the list that the constraint covers, placed last so that it is found
         // only if the names before it are all worked through. The cut at 400001 characters is
         // odd, so it ends on a label and not on a dot.
         v.push_back(dns("A." + longDomain.substr(0, 400001)));
         return v;
       }(),
       na + "DNS name \"A." + longDomain.substr(0, 200)},
      {"DNS names outside a long permitted domain", {dns("." + longDomain)}, {}, many(1000, [&](int i) { return dns(letter(i)); }),
       na + "DNS name \"a\" is not permitted by any constraint"},
      {"mailboxes under a long excluded mailbox", {}, {email(std::string(10000000, 'a') + "@b")},
       many(100000, [](int) { return email("a@b"); }), ""},
      {"mailboxes under a long excluded domain", {}, {email("." + longDomain)}, many(100000, [](int) { return email("a@b"); }), ""},
      {"URIs under a long excluded host domain", {}, {uri("." + longDomain)}, many(100000, [](int) { return uri("a://b"); }), ""},
  };
  // With one constraint, 100000 names make 100000 comparisons, below the bound of 250000, so the
  // outcome rests on the matching itself and not on that limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.extensions = {nameConstraints(c.permitted, c.excluded)};
    Issued root = issue("Root", rsaKey(1), nullptr, o);
    Bytes list;
    for (const auto& n : c.san) list.insert(list.end(), n.begin(), n.end());
    Options l = leafOpts();
    l.extensions = {ext("2.5.29.17", false, tlv(0x30, list))};
    Issued leaf = issue("Leaf", rsaKey(0), &root, l);
    CertPool roots = pool({&root});
    auto r = run(leaf, roots);
    if (c.error.empty()) {
      // Cut short because an error may quote a name or constraint of millions of characters.
      EXPECT_TRUE(r) << r.error().text().substr(0, 200);
    } else {
      ASSERT_FALSE(r);
      // Compares only as far as the expected text goes, since the full message quotes a name of
      // 400003 characters in the long excluded case.
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
    }
  }
}

// --- pools and the device signature

TEST(Pool, DropsExactDuplicatesAndKeepsInsertionOrder) {
  Options ids;
  ids.keyIds = true;
  // The two CAs share a name and differ in key, so only the key identifier can tell them apart in
  // the lookups below.
  Issued a = issue("CA", rsaKey(1), nullptr, ids);
  Issued b = issue("CA", rsaKey(2), nullptr, ids);
  CertPool p;
  p.add(a.cert);
  p.add(b.cert);
  p.add(parse(a.der));  // equal DER, another object
  ASSERT_EQ(p.size(), 2u);
  // Compares the handle, not the content: the pool must keep the object added first and not the
  // equal one parsed later.
  EXPECT_EQ(p.certificates()[0], a.cert);
  // By AKI when it matches, else by issuer name.
  Options leafIds = leafOpts();
  leafIds.keyIds = true;
  // The results are positions in certificates(), so 1 is b. The temporary leaf lives until the end
  // of the statement, long enough for the lookup.
  EXPECT_EQ(p.candidates(*issue("Leaf", rsaKey(0), &b, leafIds).cert), std::vector<size_t>{1});
  // Without an authority key identifier only the issuer name is left, and both CAs match it.
  EXPECT_EQ(p.candidates(*issue("Leaf", rsaKey(0), &b, leafOpts()).cert), (std::vector<size_t>{0, 1}));
  // Its key is in no pool entry, so the leaf's identifier matches nothing and the lookup falls
  // back to the name, which again gives both.
  Issued c = issue("CA", rsaKey(3), nullptr, ids);
  EXPECT_EQ(p.candidates(*issue("Leaf", rsaKey(0), &c, leafIds).cert), (std::vector<size_t>{0, 1}));
}

TEST(Pkcs1, RealDeviceSignaturesAndFailures) {
  auto device = loadPem("chromecast_gen1.pem").front();
  std::string message, sha1, sha256;
  // One file holds the message and both signatures as separate blocks, told apart by their labels.
  for (const auto& b : cb::x509::decodePem(readFile(dataPath("2ZZBG9_FA8FCA3EF91A.pem")))) {
    std::string s(b.bytes.begin(), b.bytes.end());
    if (b.label == "MESSAGE") message = s;
    if (b.label == "SIGNATURE SHA1") sha1 = s;
    if (b.label == "SIGNATURE SHA256") sha256 = s;
  }
  // Stops the test if the message block was not found or has changed, before the signature checks
  // could fail for a less obvious reason.
  ASSERT_EQ(message, "STRING");
  // The span only borrows the string's memory. A temporary such as the one made from a literal
  // lasts until the end of the full expression, so its span may be passed to a call but not kept.
  auto span = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  using cb::x509::Hash;
  EXPECT_TRUE(cb::x509::verifyPkcs1(*device, Hash::sha1, span(message), span(sha1)));
  EXPECT_TRUE(cb::x509::verifyPkcs1(*device, Hash::sha256, span(message), span(sha256)));
  // PKCS #1 v1.5 encodes the hash algorithm into the signed block, so a genuine SHA-1 signature
  // cannot pass as SHA-256 even for the same message.
  auto wrongHash = cb::x509::verifyPkcs1(*device, Hash::sha256, span(message), span(sha1));
  ASSERT_FALSE(wrongHash);
  EXPECT_EQ(wrongHash.error().text(), "crypto/rsa: verification error");
  EXPECT_FALSE(cb::x509::verifyPkcs1(*device, Hash::sha1, span("STRINH"), span(sha1)));
  // Dropping the first octet makes the signature shorter than the modulus, which must be refused
  // and not padded back to length.
  EXPECT_FALSE(cb::x509::verifyPkcs1(*device, Hash::sha1, span(message), span(sha1.substr(1))));
  // The signature and message are the valid pair from above, so the refusal is due to the kind of
  // key alone.
  Issued ec = issue("EC", ecKey(), nullptr);
  EXPECT_EQ(cb::x509::verifyPkcs1(*ec.cert, Hash::sha1, span(message), span(sha1)).error().text(),
            "x509: certificate has no RSA public key");
}

}  // namespace
