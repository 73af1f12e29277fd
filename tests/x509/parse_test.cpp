// Lenient parsing: one table of small crafted mutations, each either parsed with exactly the
// listed deviations or refused with the listed text.
#include <gtest/gtest.h>

#include <functional>

#include "testpki.h"

namespace {

using namespace testpki;

Bytes rsaModulus() {
  Bytes m{0x00, 0xc3};
  for (int i = 0; i < 255; ++i) m.push_back(static_cast<uint8_t>(i * 7 + 1));
  return m;
}

Bytes rsaSpki(const Bytes& modulusContent, const Bytes& exponentContent, const Bytes& algorithm) {
  return seq({algorithm, bits(seq({tlv(0x02, modulusContent), tlv(0x02, exponentContent)}))});
}
Bytes rsaAlg() { return seq({oid("1.2.840.113549.1.1.1"), null()}); }
Bytes goodSpki() { return rsaSpki(rsaModulus(), {0x01, 0x00, 0x01}, rsaAlg()); }

Fields baseFields() {
  Fields s;
  s.issuer = name("Issuer");
  s.subject = name("Leaf");
  s.spki = goodSpki();
  s.extensions = {keyUsage(cb::x509::keyUsage::digitalSignature)};
  return s;
}

Bytes build(const std::function<void(Fields&)>& mutate) {
  Fields s = baseFields();
  mutate(s);
  return certificate(s, rsaKey(0));
}

Bytes withExt(Bytes e) {
  return build([&](Fields& s) { s.extensions.push_back(e); });
}

Bytes san(std::initializer_list<Bytes> names) { return ext("2.5.29.17", false, seq(names)); }

struct Case {
  const char* what;
  std::function<Bytes()> make;
  std::vector<std::string> deviations;  // when it parses
  std::string fatal;                    // when it does not
};

TEST(Parse, DeviationsAndFatalFaults) {
  const std::string nonMinimal = "asn1: structure error: integer not minimally-encoded";
  const std::string emptyOid = "asn1: syntax error: zero length OBJECT IDENTIFIER";
  Bytes p192Point(49, 0x11);
  p192Point[0] = 0x04;
  const Case cases[] = {
      {"well formed", [] { return build([](Fields&) {}); }, {}, ""},
      {"non-minimal serial", [] { return build([](Fields& s) { s.serial = tlv(0x02, {0x00, 0x05}); }); },
       {nonMinimal}, ""},
      {"underscore in PrintableString subject",
       [] { return build([](Fields& s) { s.subject = seq({set({seq({oid("2.5.4.3"), printable("dev_1")})})}); }); },
       {"asn1: syntax error: PrintableString contains invalid character"}, ""},
      {"empty OID in issuer attribute",
       [] { return build([](Fields& s) { s.issuer = seq({set({seq({tlv(0x06, {}), utf8("x")})})}); }); },
       {emptyOid}, ""},
      {"empty OID as an extension id", [] { return withExt(seq({tlv(0x06, {}), octets(null())})); },
       {emptyOid}, ""},
      {"RSA algorithm without NULL parameters",
       [] { return build([](Fields& s) { s.spki = rsaSpki(rsaModulus(), {1, 0, 1}, seq({oid("1.2.840.113549.1.1.1")})); }); },
       {"x509: RSA key missing NULL parameters"}, ""},
      {"RSA modulus not minimal",
       [] {
         Bytes m = rsaModulus();
         m.insert(m.begin(), 0x00);
         return build([&](Fields& s) { s.spki = rsaSpki(m, {1, 0, 1}, rsaAlg()); });
       },
       {nonMinimal}, ""},
      {"RSA modulus negative",
       [] { return build([](Fields& s) { s.spki = rsaSpki({0x80, 0x01}, {1, 0, 1}, rsaAlg()); }); },
       {"x509: RSA modulus is not a positive number"}, ""},
      {"RSAES-OAEP key",
       [] { return build([](Fields& s) { s.spki = rsaSpki(rsaModulus(), {1, 0, 1}, seq({oid("1.2.840.113549.1.1.7")})); }); },
       {}, ""},
      {"secp192r1 key",
       [&] {
         return build([&](Fields& s) {
           s.spki = seq({seq({oid("1.2.840.10045.2.1"), oid("1.2.840.10045.3.1.1")}), bits(p192Point)});
         });
       },
       {"insecure curve (secp192r1) specified"}, ""},
      {"extended key usage with an empty OID", [] { return withExt(ext("2.5.29.37", false, seq({tlv(0x06, {})}))); },
       {emptyOid}, ""},
      {"empty extended key usage", [] { return withExt(ext("2.5.29.37", false, seq({}))); },
       {"x509: empty ExtendedKeyUsage"}, ""},
      {"empty authority information access", [] { return withExt(ext("1.3.6.1.5.5.7.1.1", false, seq({}))); },
       {"x509: empty AuthorityInfoAccess extension"}, ""},
      {"empty subject information access", [] { return withExt(ext("1.3.6.1.5.5.7.1.11", false, seq({}))); },
       {"x509: empty SubjectInfoAccess extension"}, ""},
      {"SAN IP address of five octets",
       [] { return withExt(san({ia5("a.example", 0x82), tlv(0x87, {1, 2, 3, 4, 5})})); },
       {"x509: cannot parse IP address of length 5"}, ""},
      {"undecodable SCT list", [] { return withExt(ext("1.3.6.1.4.1.11129.2.4.2", false, octets({0x00, 0x10}))); },
       {"x509: failed to parse SCT list: truncated"}, ""},
      {"data after the SCT list",
       [] { return withExt(ext("1.3.6.1.4.1.11129.2.4.2", false, cat({octets({0x00, 0x02, 0x00, 0x00}), null()}))); },
       {"x509: trailing data after SCT list"}, ""},
      {"undecodable IP address blocks", [] { return withExt(ext("1.3.6.1.5.5.7.1.7", false, octets({1}))); },
       {"x509: failed to parse IPAddrBlocks extension"}, ""},
      {"undecodable AS identifiers", [] { return withExt(ext("1.3.6.1.5.5.7.1.8", false, seq({integer(1)}))); },
       {"x509: failed to parse ASIdentifiers extension"}, ""},
      {"two deviations in order",
       [] {
         return build([](Fields& s) {
           s.serial = tlv(0x02, {0xff, 0xff});
           s.spki = rsaSpki(rsaModulus(), {1, 0, 1}, seq({oid("1.2.840.113549.1.1.1")}));
         });
       },
       {nonMinimal, "x509: RSA key missing NULL parameters"}, ""},

      {"data after the certificate", [] { return cat({build([](Fields&) {}), {0x00}}); }, {}, "trailing data"},
      {"outer and inner algorithms differ",
       [] {
         Fields s = baseFields();
         Bytes t = tbs(s);
         return assemble(t, algId(Sig::sha1Rsa), sign(rsaKey(0), Sig::sha256Rsa, t));
       },
       {}, "x509: mismatching signature algorithm identifiers"},
      {"signature with padding bits",
       [] {
         Fields s = baseFields();
         Bytes t = tbs(s);
         return assemble(t, algId(s.sig), Bytes(256, 0x02), 1);
       },
       {}, "x509: signature BIT STRING has padding bits"},
      {"RSA exponent zero", [] { return build([](Fields& s) { s.spki = rsaSpki(rsaModulus(), {0}, rsaAlg()); }); },
       {}, "x509: RSA public exponent is not a positive number"},
      {"RSA exponent negative", [] { return build([](Fields& s) { s.spki = rsaSpki(rsaModulus(), {0xff}, rsaAlg()); }); },
       {}, "x509: RSA public exponent is not a positive number"},
      {"data after a key usage value",
       [] { return build([](Fields& s) { s.extensions = {ext("2.5.29.15", true, cat({bits({0x80}, 7), null()}))}; }); },
       {}, "x509: trailing data after key usage extension"},
      {"empty name constraints", [] { return withExt(ext("2.5.29.30", true, seq({}))); }, {},
       "x509: empty name constraints extension"},
      {"invalid name constraints", [] { return withExt(ext("2.5.29.30", true, octets({1}))); }, {},
       "x509: invalid NameConstraints extension"},
      {"unparseable URI name", [] { return withExt(san({ia5("http://a.example/%zz", 0x86)})); }, {},
       "x509: cannot parse URI \"http://a.example/%zz\": invalid URL escape"},
      {"URI name with a bad host", [] { return withExt(san({ia5("http://a..example/", 0x86)})); }, {},
       "x509: cannot parse URI \"http://a..example/\": invalid domain"},
      {"version 4", [] { return build([](Fields& s) { s.version = 4; }); }, {}, "x509: invalid version"},
      {"duplicate extensions", [] { return withExt(keyUsage(cb::x509::keyUsage::digitalSignature)); }, {},
       "x509: certificate contains duplicate extensions"},
      {"basic constraints with a bad BOOLEAN",
       [] { return withExt(ext("2.5.29.19", true, seq({{0x01, 0x01, 0x01}}))); }, {}, "x509: invalid basic constraints"},
      {"negative path length", [] { return withExt(ext("2.5.29.19", true, seq({boolean(true), integer(-1)}))); }, {},
       "x509: invalid basic constraints"},
      {"unknown elliptic curve",
       [&] {
         return build([&](Fields& s) { s.spki = seq({seq({oid("1.2.840.10045.2.1"), oid("1.2.3.4")}), bits(p192Point)}); });
       },
       {}, "x509: unsupported elliptic curve"},
      {"Ed25519 key of 31 octets",
       [] { return build([](Fields& s) { s.spki = seq({seq({oid("1.3.101.112")}), bits(Bytes(31, 1))}); }); }, {},
       "x509: wrong Ed25519 public key size"},
      {"month 13",
       [] {
         Fields s = baseFields();
         Bytes t = tbs(s);
         Bytes bad = tlv(0x17, bytesOf("151301000000Z"));
         Bytes good = utcTime(s.notBefore);
         auto at = std::search(t.begin(), t.end(), good.begin(), good.end());
         std::copy(bad.begin(), bad.end(), at);
         return assemble(t, algId(s.sig), Bytes(256, 1));
       },
       {}, "asn1: syntax error: invalid UTCTime"},
      {"truncated", [] { Bytes b = build([](Fields&) {}); b.pop_back(); return b; }, {},
       "asn1: syntax error: data truncated"},
      {"indefinite length", [] { Bytes b = build([](Fields&) {}); b[1] = 0x80; return b; }, {},
       "asn1: syntax error: indefinite length found (not DER)"},
      {"length with a leading zero octet",
       [] {
         Bytes b = build([](Fields&) {});
         b.insert(b.begin() + 2, 0x00);
         b[1] = 0x83;
         return b;
       },
       {}, "asn1: structure error: superfluous leading zeros in length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = cb::x509::parseCertificate(c.make());
    if (c.fatal.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->deviations, c.deviations);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.fatal);
    }
  }
}

TEST(Parse, LaxRecoveryKeepsTheFields) {
  auto r = cb::x509::parseCertificate(build([](Fields& s) {
    s.serial = tlv(0x02, {0x00, 0x00, 0x2a});
    s.subject = seq({set({seq({oid("2.5.4.3"), printable("dev_1")})})});
  }));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->deviations.size(), 2u);
  EXPECT_EQ(r->cert->serialDecimal(), "42");
  EXPECT_EQ(r->cert->subject.commonName, "dev_1");
  EXPECT_EQ(r->cert->publicKey.kind, cb::x509::PublicKeyKind::rsa);
  EXPECT_EQ(r->cert->publicKey.rsaModulusBits, 2048);
}

TEST(Parse, HugeSerialNumbersStayCheap) {
  // Decimal text costs the square of the length: a 1 MiB serial would take hours.
  auto serialOf = [](Bytes content) {
    auto r = cb::x509::parseCertificate(build([&](Fields& s) { s.serial = tlv(0x02, content); }));
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->cert->serialDecimal() : std::string();
  };
  Bytes big(1024, 0x00);
  big[0] = 0x01;  // 2^8184: the longest serial still shown in decimal
  const std::string decimal = serialOf(big);
  EXPECT_EQ(decimal.size(), 2464u);
  EXPECT_EQ(decimal.substr(decimal.size() - 4), "4816");  // 2^8184 mod 10^4
  Bytes huge(1 << 20, 0x00);
  huge[0] = 0x01;
  huge.back() = 0xab;
  const std::string hex = serialOf(huge);
  ASSERT_EQ(hex.size(), 2u + 2 * huge.size());
  EXPECT_EQ(hex.substr(0, 4), "0x01");
  EXPECT_EQ(hex.substr(hex.size() - 4), "00ab");
  // Leading zeros of a lax serial do not count towards the length.
  Bytes padded(2000, 0x00);
  padded.back() = 0x2a;
  EXPECT_EQ(serialOf(padded), "42");
}

TEST(Parse, CriticalExtensionsNotUnderstoodAreRecordedNotRefused) {
  struct {
    const char* what;
    Bytes ext;
    std::vector<std::string> unhandled;
  } cases[] = {
      {"unknown critical", ext("1.2.3.4", true, null()), {"1.2.3.4"}},
      {"unknown non-critical", ext("1.2.3.4", false, null()), {}},
      {"SAN holding only an otherName", ext("2.5.29.17", true, seq({explicitTag(0, seq({oid("1.2.3"), explicitTag(0, utf8("x"))}))})),
       {"2.5.29.17"}},
      {"name constraints of an unsupported form",
       ext("2.5.29.30", true, seq({explicitTag(0, seq({explicitTag(3, seq({}))}))})), {"2.5.29.30"}},
      // Their faults are deviations; the extensions themselves are understood.
      {"undecodable critical IP address blocks", ext("1.3.6.1.5.5.7.1.7", true, octets({1})), {}},
      {"undecodable critical AS identifiers", ext("1.3.6.1.5.5.7.1.8", true, octets({1})), {}},
      {"undecodable critical timestamp list", ext("1.3.6.1.4.1.11129.2.4.2", true, octets({1})), {}},
      {"understood critical", ext("2.5.29.32", true, seq({seq({oid("1.2.3")})})), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = cb::x509::parseCertificate(withExt(c.ext));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->cert->unhandledCriticalExtensions, c.unhandled);
  }
}

TEST(Parse, UnderstoodExtensionsAreInterpreted) {
  Bytes nc = ext("2.5.29.30", true,
                 seq({explicitTag(0, cat({seq({ia5(".example.com", 0x82)}), seq({tlv(0x87, {10, 0, 0, 0, 255, 0, 0, 0})}),
                                          seq({ia5("example.org", 0x81)}), seq({ia5(".example.net", 0x86)}),
                                          seq({explicitTag(4, name("", "Org"))})})),
                      explicitTag(1, seq({ia5("bad.example.com", 0x82)}))}));
  Bytes crl = ext("2.5.29.31", false,
                  seq({seq({explicitTag(0, explicitTag(0, ia5("http://crl.example/x.crl", 0x86)))})}));
  Bytes aia = ext("1.3.6.1.5.5.7.1.1", false,
                  seq({seq({oid("1.3.6.1.5.5.7.48.1"), ia5("http://ocsp.example", 0x86)}),
                       seq({oid("1.3.6.1.5.5.7.48.2"), ia5("http://ca.example/ca.crt", 0x86)})}));
  Bytes eku = ext("2.5.29.37", false, seq({oid("1.3.6.1.5.5.7.3.1"), oid("1.3.6.1.5.5.7.3.2")}));
  auto r = cb::x509::parseCertificate(build([&](Fields& s) {
    s.serial = tlv(0x02, {0x80, 0x00});  // negative serial numbers occur in the wild
    s.subject = name("Leaf", "First Org");
    s.extensions = {basicConstraints(true, 3),
                    keyUsage(cb::x509::keyUsage::keyCertSign | cb::x509::keyUsage::decipherOnly),
                    san({ia5("a.example", 0x82), ia5("x@a.example", 0x81), tlv(0x87, {192, 0, 2, 1}),
                         ia5("https://a.example/p", 0x86)}),
                    nc, crl, aia, eku, subjectKeyId({1, 2, 3}), authorityKeyId({4, 5}),
                    policies({"1.3.6.1.4.1.11129.2.5.2", "2.5.29.32.0", "1.2.18446744073709551615"})};
  }));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->deviations.empty());
  const Certificate& c = *r->cert;
  EXPECT_EQ(c.serialDecimal(), "-32768");
  EXPECT_EQ(c.subject.organization, "First Org");
  EXPECT_TRUE(c.basicConstraints.isCA);
  EXPECT_EQ(c.basicConstraints.maxPathLen, 3);
  EXPECT_EQ(c.keyUsage, cb::x509::keyUsage::keyCertSign | cb::x509::keyUsage::decipherOnly);
  EXPECT_EQ(c.dnsNames, std::vector<std::string>{"a.example"});
  EXPECT_EQ(c.emailAddresses, std::vector<std::string>{"x@a.example"});
  EXPECT_EQ(c.ipAddresses, std::vector<Bytes>{Bytes({192, 0, 2, 1})});
  EXPECT_EQ(c.uris, std::vector<std::string>{"https://a.example/p"});
  EXPECT_EQ(c.nameConstraints.permittedDns, std::vector<std::string>{".example.com"});
  EXPECT_EQ(c.nameConstraints.excludedDns, std::vector<std::string>{"bad.example.com"});
  ASSERT_EQ(c.nameConstraints.permittedIp.size(), 1u);
  EXPECT_EQ(c.nameConstraints.permittedIp[0].mask, Bytes({255, 0, 0, 0}));
  EXPECT_EQ(c.nameConstraints.permittedEmail, std::vector<std::string>{"example.org"});
  EXPECT_EQ(c.nameConstraints.permittedUri, std::vector<std::string>{".example.net"});
  ASSERT_EQ(c.nameConstraints.permittedDirectory.size(), 1u);
  EXPECT_EQ(c.nameConstraints.permittedDirectory[0].organization, "Org");
  EXPECT_EQ(c.subjectKeyId, Bytes({1, 2, 3}));
  EXPECT_EQ(c.authorityKeyId, Bytes({4, 5}));
  EXPECT_EQ(c.policies,
            (std::vector<std::string>{"1.3.6.1.4.1.11129.2.5.2", "2.5.29.32.0", "1.2.18446744073709551615"}));
  EXPECT_TRUE(c.unhandledCriticalExtensions.empty());
}

TEST(Parse, VersionOneIgnoresExtensionsAndKeepsTbsBytes) {
  Fields s = baseFields();
  s.version = 1;
  s.extensions.clear();
  Bytes der = certificate(s, rsaKey(0));
  auto r = cb::x509::parseCertificate(der);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->cert->version, 1);
  Bytes t = tbs(s);
  EXPECT_EQ(Bytes(r->cert->tbs().begin(), r->cert->tbs().end()), t);
}

}  // namespace
