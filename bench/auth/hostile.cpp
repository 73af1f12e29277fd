/*
 * Builds a table of named generators, each making a reply that is costly to check: one device
 * certificate with many or very large intermediates. Small helpers write the DER of names and
 * extensions, sameKeyCopies and oneCa turn them into a Chain issued through testpki, and toReply
 * flattens that into DER strings plus the device's key. Cases that need keys or signatures the
 * factory does not issue assemble certificates field by field and swap them into such a reply.
 * Reply::bytes gives the encoded size, which some generators use to fill a frame.
 */
#include "hostile.h"

#include <openssl/rand.h>

#include <string_view>

namespace hostile {
namespace {

using testpki::Bytes;
using testpki::Issued;
using testpki::Key;
using testpki::Options;

// hostile_bench.cpp verifies at this same second, so a notAfter of kNow - 1 has just expired
// there. Change the two together.
constexpr int64_t kNow = 1717200000;  // 2024-06-01, inside the factory's default validity

void append(Bytes& to, const Bytes& part) { to.insert(to.end(), part.begin(), part.end()); }

// The tags here and below are the context-specific choices of an X.509 GeneralName, 0x80 plus the
// number: 1 e-mail, 2 DNS, 6 URI, 7 IP address.
Bytes dns(std::string_view s) { return testpki::ia5(s, 0x82); }
Bytes email(std::string_view s) { return testpki::ia5(s, 0x81); }
Bytes uri(std::string_view s) { return testpki::ia5(s, 0x86); }
Bytes ip(const Bytes& b) { return testpki::tlv(0x87, b); }
// Directory names are choice 4. They need an explicit tag because Name is itself a CHOICE, whose
// own tag has to survive.
Bytes dir(const Bytes& name) { return testpki::explicitTag(4, name); }

Bytes subjectAltNames(const std::vector<Bytes>& names) {
  Bytes list;
  for (const auto& n : names) append(list, n);
  return testpki::ext("2.5.29.17", false, testpki::tlv(0x30, list));
}

// Each name gets a SEQUENCE of its own, as a GeneralSubtree with the default minimum left out. The
// joined subtrees then go under tag 0 (permitted) or 1 (excluded), which stands in place of the
// list's own SEQUENCE tag.
Bytes nameConstraints(const std::vector<Bytes>& permitted, const std::vector<Bytes>& excluded) {
  auto subtrees = [](uint8_t tag, const std::vector<Bytes>& names) {
    Bytes list;
    for (const auto& n : names) append(list, testpki::tlv(0x30, n));
    // An empty list leaves out the whole field, since X.509 requires at least one subtree where
    // the field is present.
    return names.empty() ? Bytes{} : testpki::explicitTag(tag, list);
  };
  Bytes body = subtrees(0, permitted);
  append(body, subtrees(1, excluded));
  return testpki::ext("2.5.29.30", true, testpki::tlv(0x30, body));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A name of `rdns` one-attribute RDNs: organisation "o" throughout, the last one `last`.
Bytes longName(int rdns, std::string_view last) {
  Bytes list;
  // Two names of equal length built here can differ only in the last RDN, so a comparison from the
  // front passes rdns - 1 equal ones before it can tell them apart.
  for (int i = 0; i < rdns; ++i)
    append(list, testpki::set({testpki::seq({testpki::oid("2.5.4.10"), testpki::utf8(i + 1 == rdns ? last : "o")})}));
  return testpki::tlv(0x30, list);
}

// Labels "x.x.x..." up to `bytes` long.
std::string manyLabels(size_t bytes, char label = 'x') {
  // Each step adds two bytes and the last label stands without a dot: 1999 gives 999 pairs and a
  // final label, 1000 labels in all. The braces in the loop matter, because std::string(label,
  // '.') would mean a run of dots.
  std::string s;
  s.reserve(bytes);
  while (s.size() + 2 <= bytes) s += std::string{label, '.'};
  s += label;
  return s;
}

std::string shortName(int i) {  // "a", ..., "z", "ba", ...: distinct, short
  std::string s;
  // Base 26 with 'a' as the zero digit, lowest digit first: 26 puts down "a", then 1 puts "b"
  // before it. Running the body before the test is what gives 0 its "a". The argument must not be
  // negative.
  do {
    s.insert(s.begin(), static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return s;
}

struct Chain {
  std::vector<Issued> cas;  // same subject and key, distinct serials
  Issued device;
};

// `copies` CAs named "Hostile CA" under one key, each with `caExtensions(i)`, and a device
// certificate issued by the first one with `deviceExtensions`.
Chain sameKeyCopies(int copies, const std::function<std::vector<Bytes>(int)>& caExtensions,
                    std::vector<Bytes> deviceExtensions, const Options& base = {}) {
  Chain c;
  for (int i = 0; i < copies; ++i) {
    // Dates and signature algorithm come from `base`, while its extensions are replaced for each
    // copy.
    Options o = base;
    o.extensions = caExtensions(i);
    c.cas.push_back(testpki::issue("Hostile CA", testpki::rsaKey(1), nullptr, o));
  }
  Options leaf;
  // The device does not take `base`, so expired CAs still come with a device certificate of
  // default validity.
  leaf.ca = false;
  leaf.extensions = std::move(deviceExtensions);
  // All copies share one name and key, so the signature made with the first one holds under each
  // of them, and a search cannot discard a copy by name or signature. At least one copy is needed,
  // as front() on an empty vector is undefined.
  c.device = testpki::issue("Hostile Device", testpki::rsaKey(0), &c.cas.front(), leaf);
  return c;
}

Reply toReply(const Chain& c) {
  Reply r;
  r.device = text(c.device.der);
  for (const auto& ca : c.cas) r.intermediates.push_back(text(ca.der));
  r.deviceKey = c.device.key;
  return r;
}

// The lambda may capture the parameters by reference because sameKeyCopies calls it before this
// function returns.
Reply oneCa(std::vector<Bytes> permitted, std::vector<Bytes> excluded, std::vector<Bytes> names) {
  return toReply(sameKeyCopies(
      1, [&](int) { return std::vector<Bytes>{nameConstraints(permitted, excluded)}; },
      {subjectAltNames(names)}));
}

std::vector<Bytes> repeat(int n, const std::function<Bytes(int)>& make) {
  std::vector<Bytes> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(make(i));
  return out;
}

// A certificate with a chosen public key and signature algorithm, "signed" with junk: its own
// signature is never the point, only the key it offers as a candidate issuer.
Bytes caWithKey(const Bytes& spki, const Bytes& signature, int serial) {
  testpki::Fields f;
  f.serial = testpki::integer(serial);
  // This is the issuer name the device certificates carry, which makes each such certificate a
  // candidate issuer by name.
  f.issuer = f.subject = testpki::name("Hostile CA");
  f.spki = spki;
  f.extensions = {testpki::basicConstraints(true)};
  // X.509 wants the algorithm inside the signed part and the one outside it to agree, so both come
  // from f.sig.
  return testpki::assemble(testpki::tbs(f), testpki::algId(f.sig), signature);
}

Bytes random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

Bytes unsignedInteger(Bytes magnitude) {
  // A DER INTEGER is signed, so a set top bit needs a zero octet before it: 80 is written as 02 02
  // 00 80, while 7f stays 02 01 7f. The magnitude must not be empty, and leading zeros are not
  // stripped, so callers make the first octet non-zero.
  if (magnitude.front() & 0x80) magnitude.insert(magnitude.begin(), 0);
  return testpki::tlv(0x02, magnitude);
}

// A device certificate padded to about `bytes` with DNS names, signed by `signer`.
Issued bigDevice(size_t bytes, const Issued& signer, testpki::Sig sig) {
  std::vector<Bytes> names;
  // Counts encoded names, tag and length included, so the finished certificate exceeds `bytes` by
  // part of a name and its fixed fields. For 900000 that takes about 65600 names of 11 to 14
  // octets.
  size_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    names.push_back(dns(shortName(i) + ".example"));
    total += names.back().size();
  }
  Options leaf;
  leaf.ca = false;
  leaf.sig = sig;
  leaf.extensions = {subjectAltNames(names)};
  return testpki::issue("Hostile Device", testpki::rsaKey(0), &signer, leaf);
}

// The closures outlive this call, so those that use oneLetter copy it. References to `excluded`
// inside a closure last only for one build, which is long enough.
std::vector<Case> makeCases() {
  std::vector<Case> out;
  // Names repeat after 26 and the duplicates are kept. Each takes 3 octets, so 100000 of them fill
  // 300 KB and leave room for the 600 KB constraint of the first case.
  auto oneLetter = [](int n) { return repeat(n, [](int i) { return dns(std::string(1, static_cast<char>('a' + i % 26))); }); };

  out.push_back({"dns-long-excluded", "100000 one-letter DNS names, one CA excluding one 600 KB DNS name", [=] {
                   return oneCa({}, {dns(manyLabels(600000))}, oneLetter(100000));
                 }});
  out.push_back({"dns-deep-name",
                 "one DNS name of 400000 labels, 50 same-key CAs each excluding a name of 1000 labels, "
                 "all but the first of them the name's last",
                 [=] {
                   // The leading "y" is the label that differs: compared from the right, 1000
                   // labels match before the mismatch shows. The 50 copies of this name come to
                   // about 100 KB beside the 800 KB device name.
                   auto excluded = repeat(1, [](int) { return dns("y." + manyLabels(1999)); });
                   return toReply(sameKeyCopies(
                       50, [&](int) { return std::vector<Bytes>{nameConstraints({}, excluded)}; },
                       {subjectAltNames({dns(manyLabels(800000))})}));
                 }});
  out.push_back({"dns-copies-at-bound",
                 "2500 DNS names, 100 same-key CAs each excluding 100 other names: 250000 comparisons each, "
                 "all pass, so the search goes as deep as the signature cap allows",
                 [] {
                   // The device's names are single labels, so none can lie below a ".test" name
                   // and no CA is ruled out early.
                   auto excluded = repeat(100, [](int i) { return dns("e" + shortName(i) + ".test"); });
                   return toReply(sameKeyCopies(
                       100, [&](int) { return std::vector<Bytes>{nameConstraints({}, excluded)}; },
                       {subjectAltNames(repeat(2500, [](int i) { return dns(shortName(i)); }))}));
                 }});
  out.push_back({"dns-copies-over-bound",
                 "260000 one-letter DNS names, 100 same-key CAs each excluding one other name: each CA runs "
                 "into the comparison bound after 250000 names",
                 [=] {
                   // With one excluded name there is one comparison per device name, so 260000
                   // names exceed the 250000 bound by 10000.
                   auto excluded = repeat(1, [](int i) { return dns("e" + shortName(i) + ".test"); });
                   return toReply(sameKeyCopies(
                       100, [&](int) { return std::vector<Bytes>{nameConstraints({}, excluded)}; },
                       {subjectAltNames(oneLetter(260000))}));
                 }});
  out.push_back({"dns-copies-square",
                 "500 DNS names, 100 same-key CAs each excluding 500 other names: 250000 comparisons each, all "
                 "pass",
                 [] {
                   // The same product as 2500 by 100, but with the weight moved from the device
                   // certificate into the CAs. The last labels, "test" and "example", already
                   // differ.
                   auto excluded = repeat(500, [](int i) { return dns("e" + shortName(i) + ".test"); });
                   return toReply(sameKeyCopies(
                       100, [&](int) { return std::vector<Bytes>{nameConstraints({}, excluded)}; },
                       {subjectAltNames(repeat(500, [](int i) { return dns(shortName(i) + ".example"); }))}));
                 }});
  out.push_back({"email-long-mailbox", "60000 e-mail addresses, one CA excluding one 600 KB mailbox", [] {
                   // Both sides have the host "b", so only the part before the @ tells them apart.
                   // The addresses take 5 octets each, 300 KB in all.
                   return oneCa({}, {email(std::string(600000, 'a') + "@b")},
                                repeat(60000, [](int) { return email("a@b"); }));
                 }});
  out.push_back({"email-long-subdomain", "60000 e-mail addresses, one CA excluding the hosts below one 600 KB domain",
                 [] {
                   // The leading dot makes the constraint cover hosts below the domain. It has to
                   // be compared with the host "b" of each address.
                   return oneCa({}, {email("." + manyLabels(600000))}, repeat(60000, [](int) { return email("a@b"); }));
                 }});
  out.push_back({"uri-long", "60000 URIs, one CA excluding the hosts below one 500 KB domain", [] {
                   // Each URI takes 7 octets, 420 KB in all, which together with the 500 KB domain
                   // stays under the frame budget.
                   return oneCa({}, {uri("." + manyLabels(500000))}, repeat(60000, [](int) { return uri("a://b"); }));
                 }});
  out.push_back({"ip-copies", "500 IPv6 addresses, 40 same-key CAs each excluding 500 other IPv6 ranges", [] {
                   auto excluded = repeat(500, [](int i) {
                     // An IP constraint is an address followed by a mask, 16 octets each for IPv6.
                     // The mask stays all ones, so each range is the single address 2001:i::. At
                     // 36 octets a range, 40 CAs take about 720 KB; 100 would not fit a frame.
                     Bytes b(32, 0xff);
                     b[0] = 0x20, b[1] = 0x01, b[2] = static_cast<uint8_t>(i >> 8), b[3] = static_cast<uint8_t>(i);
                     for (size_t k = 4; k < 16; ++k) b[k] = 0;
                     return ip(b);
                   });
                   auto names = repeat(500, [](int i) {
                     Bytes b(16, 0);
                     // These are fd00:: addresses with i in the last two octets. They differ from
                     // the ranges in the first octet, so none is excluded and each CA needs all
                     // 500 x 500 comparisons.
                     b[0] = 0xfd, b[15] = static_cast<uint8_t>(i), b[14] = static_cast<uint8_t>(i >> 8);
                     return ip(b);
                   });
                   return toReply(sameKeyCopies(
                       40, [&](int) { return std::vector<Bytes>{nameConstraints({}, excluded)}; },
                       {subjectAltNames(names)}));
                 }});
  out.push_back({"directory-long", "400 directory names of 60 RDNs, one CA excluding 600 such names that differ in the last RDN",
                 [] {
                   // An RDN takes 12 octets here, so a name is a little over 720 and the thousand
                   // names about 730 KB. The "c" and "n" prefixes keep the two sets apart.
                   auto excluded = repeat(600, [](int i) { return dir(longName(60, "c" + shortName(i))); });
                   auto names = repeat(400, [](int i) { return dir(longName(60, "n" + shortName(i))); });
                   return oneCa({}, excluded, names);
                 }});
  out.push_back({"directory-copies-at-bound",
                 "2499 directory names of 4 RDNs, 50 same-key CAs each excluding 100 others: 250000 "
                 "comparisons each with the subject, all pass",
                 [] {
                   auto excluded = repeat(100, [](int i) { return dir(longName(4, "c" + shortName(i))); });
                   // Directory constraints also apply to the certificate's subject, which makes
                   // 2500 names against 100 exclusions.
                   auto names = repeat(2499, [](int i) { return dir(longName(4, "n" + shortName(i))); });
                   return toReply(sameKeyCopies(
                       50, [&](int) { return std::vector<Bytes>{nameConstraints({}, excluded)}; },
                       {subjectAltNames(names)}));
                 }});
  out.push_back({"many-intermediates",
                 "a frame full of small intermediates of one subject that differ only in their last octets",
                 [] {
                   Chain c = sameKeyCopies(1, [](int) { return std::vector<Bytes>{}; }, {});
                   Reply r = toReply(c);
                   // Only the device certificate is kept. Its real issuer is dropped, so the reply
                   // does not hold the key that signed it.
                   r.intermediates.clear();
                   // An algorithm identifier without parameters and a one-octet key keep each
                   // certificate small, so that more of them fit.
                   const Bytes spki = testpki::seq({testpki::seq({testpki::oid("1.2.3.4")}), testpki::bits({0})});
                   // The size is tested before the certificate is added, so one certificate with
                   // its field header must stay within 200 octets. bytes() walks the whole list
                   // each time, which makes building quadratic in the number of certificates.
                   for (int i = 0; r.bytes() + 200 < kFrameBudget; ++i) {
                     testpki::Fields f;
                     f.version = 1;
                     f.serial = testpki::integer(1);
                     f.issuer = f.subject = testpki::name("Hostile CA");
                     f.spki = spki;
                     Bytes sig(8, 0);
                     // The index goes into the last two octets, so comparing two of these
                     // certificates runs to the very end before a difference shows.
                     sig[6] = static_cast<uint8_t>(i >> 8), sig[7] = static_cast<uint8_t>(i);
                     r.intermediates.push_back(text(testpki::assemble(testpki::tbs(f), testpki::algId(f.sig), sig)));
                   }
                   return r;
                 }});
  out.push_back({"big-serials", "a frame full of small intermediates with 1024-octet serial numbers", [] {
                   Chain c = sameKeyCopies(1, [](int) { return std::vector<Bytes>{}; }, {});
                   Reply r = toReply(c);
                   r.intermediates.clear();
                   const Bytes spki = testpki::seq({testpki::seq({testpki::oid("1.2.3.4")}), testpki::bits({0})});
                   // The serial takes 1028 of the 1200 octets with its tag and length, which
                   // leaves 172 for the rest of the certificate.
                   for (int i = 0; r.bytes() + 1200 < kFrameBudget; ++i) {
                     testpki::Fields f;
                     f.version = 1;
                     Bytes serial = random(1024);
                     // A first octet of 7f keeps the number positive and in its shortest form, so
                     // the content is exactly 1024 octets with no zero in front.
                     serial.front() = 0x7f;
                     f.serial = testpki::tlv(0x02, serial);
                     f.issuer = f.subject = testpki::name("Hostile CA");
                     f.spki = spki;
                     r.intermediates.push_back(text(testpki::assemble(testpki::tbs(f), testpki::algId(f.sig), Bytes(8, 1))));
                   }
                   return r;
                 }});
  out.push_back({"rsa-big-device",
                 "a 900 KB device certificate and 100 expired same-key RSA CAs: 100 signature checks over it", [] {
                   Options expired;
                   expired.notAfter = kNow - 1;
                   Chain c = sameKeyCopies(100, [](int) { return std::vector<Bytes>{}; }, {}, expired);
                   // Replaces the small device certificate. The signer is again the first copy, so
                   // the signature still holds under all 100 CAs and each check has to hash the
                   // full 900 KB.
                   c.device = bigDevice(900000, c.cas.front(), testpki::Sig::sha256Rsa);
                   return toReply(c);
                 }});
  out.push_back({"ed25519-big-device",
                 "a 1 MB device certificate and 100 expired same-key Ed25519 CAs: 100 signature checks over it", [] {
                   Options expired;
                   expired.notAfter = kNow - 1;
                   expired.sig = testpki::Sig::ed25519;
                   // Made once, outside the loop, so that all the CAs share it. The chain is put
                   // together by hand because sameKeyCopies works with a fixed RSA key.
                   const Key key = testpki::ed25519Key();
                   Chain c;
                   for (int i = 0; i < 100; ++i) c.cas.push_back(testpki::issue("Hostile CA", key, nullptr, expired));
                   c.device = bigDevice(1000000, c.cas.front(), testpki::Sig::ed25519);
                   return toReply(c);
                 }});
  out.push_back({"ed25519-big-device-keys",
                 "the same with 100 distinct Ed25519 keys, one of which signed the device", [] {
                   Options expired;
                   expired.notAfter = kNow - 1;
                   expired.sig = testpki::Sig::ed25519;
                   Chain c;
                   for (int i = 0; i < 100; ++i)
                     c.cas.push_back(testpki::issue("Hostile CA", testpki::ed25519Key(), nullptr, expired));
                   // The signer is the last CA in the reply, so a search in the order sent fails
                   // 99 checks first. Ed25519 hashes the public key together with the message, so
                   // no hash of the 1 MB can be shared between keys.
                   c.device = bigDevice(1000000, c.cas.back(), testpki::Sig::ed25519);
                   return toReply(c);
                 }});
  out.push_back({"rsa-16384-keys", "100 CAs with distinct 16384-bit RSA keys, none of which signed the device", [] {
                   Chain c = sameKeyCopies(1, [](int) { return std::vector<Bytes>{}; }, {});
                   Reply r = toReply(c);
                   r.intermediates.clear();
                   for (int i = 0; i < 100; ++i) {
                     Bytes n = random(2048);
                     // The first octet gives the modulus its full 2048 x 8 = 16384 bits, and the
                     // last makes it odd, as an RSA modulus is.
                     n.front() = 0xff, n.back() |= 1;
                     Bytes key = testpki::seq({unsignedInteger(n), testpki::integer(65537)});
                     Bytes spki = testpki::seq(
                         {testpki::seq({testpki::oid("1.2.840.113549.1.1.1"), testpki::null()}), testpki::bits(key)});
                     r.intermediates.push_back(text(caWithKey(spki, random(2048), i + 1)));
                   }
                   // The device's own signature is as long as those keys, so that every check
                   // goes as far as the modular exponentiation.
                   testpki::Fields f;
                   f.issuer = testpki::name("Hostile CA");
                   f.subject = testpki::name("Hostile Device");
                   // The same key as the replaced device certificate had, so r.deviceKey still
                   // belongs to the new one.
                   f.spki = testpki::spkiOf(testpki::rsaKey(0));
                   f.extensions = {testpki::keyUsage(cb::x509::keyUsage::digitalSignature)};
                   Bytes sig = random(2048);
                   // RSA verification refuses a value not below the modulus before it does any
                   // arithmetic. The moduli start with ff, so a first octet of 0 keeps this one
                   // below each of them.
                   sig.front() = 0;
                   r.device = text(testpki::assemble(testpki::tbs(f), testpki::algId(f.sig), sig));
                   return r;
                 }});
  out.push_back({"dsa-10000-keys", "100 CAs with distinct DSA keys of a 10000-bit modulus, none of which signed the device",
                 [] {
                   Chain c = sameKeyCopies(1, [](int) { return std::vector<Bytes>{}; }, {});
                   Reply r = toReply(c);
                   r.intermediates.clear();
                   for (int i = 0; i < 100; ++i) {
                     // 1250 octets give the 10000-bit p and 32 the 256-bit q. g and y are one
                     // octet shorter than p, which keeps them below it.
                     Bytes p = random(1250), q = random(32), g = random(1249), y = random(1249);
                     // Sets the top bits of p and q for their full length and makes both odd; g
                     // and y only need a first octet that is not zero.
                     p.front() = 0xff, p.back() |= 1, q.front() |= 0x80, q.back() |= 1, g.front() |= 1, y.front() |= 1;
                     Bytes params = testpki::seq({unsignedInteger(p), unsignedInteger(q), unsignedInteger(g)});
                     Bytes spki = testpki::seq({testpki::seq({testpki::oid("1.2.840.10040.4.1"), params}),
                                                testpki::bits(unsignedInteger(y))});
                     r.intermediates.push_back(text(caWithKey(spki, random(64), i + 1)));
                   }
                   testpki::Fields f;
                   f.issuer = testpki::name("Hostile CA");
                   f.subject = testpki::name("Hostile Device");
                   f.spki = testpki::spkiOf(testpki::rsaKey(0));
                   // Set before tbs and algId run, so that both name DSA.
                   f.sig = testpki::Sig::dsaSha256;
                   f.extensions = {testpki::keyUsage(cb::x509::keyUsage::digitalSignature)};
                   // A DSA signature is a SEQUENCE of r and s. Both must lie between 1 and q - 1
                   // to pass the range check that comes before the costly arithmetic.
                   Bytes sig = testpki::seq({testpki::integer(5), testpki::integer(7)});
                   r.device = text(testpki::assemble(testpki::tbs(f), testpki::algId(f.sig), sig));
                   return r;
                 }});
  return out;
}

}  // namespace

size_t Reply::bytes() const {
  // Each certificate is one length-delimited field: a tag octet and a varint length.
  auto field = [](size_t n) { return 1 + (n < 0x80 ? 1 : n < 0x4000 ? 2 : n < 0x200000 ? 3 : 4) + n; };
  // A varint carries 7 bits per octet, so a certificate of 900000 octets counts as 1 + 3 + 900000.
  size_t n = field(device.size());
  for (const auto& i : intermediates) n += field(i.size());
  return n;
}

const std::vector<Case>& cases() {
  // Built on the first call and kept until exit. hostile_bench.cpp relies on both: it asks for the
  // table during static initialisation and its registered benchmarks hold references to the
  // entries.
  static const std::vector<Case> all = makeCases();
  return all;
}

}  // namespace hostile
