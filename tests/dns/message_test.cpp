#include "dns/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "dns/presentation.h"
#include "support/dns.h"

namespace cb::dns {
namespace {

using Bytes = std::vector<uint8_t>;

Result<Message> decodeBytes(const Bytes& b) { return decode(std::span<const uint8_t>(b)); }

TEST(DnsDecode, FullMdnsResponse) {
  // What a Cast receiver sends: PTR answer, then SRV, TXT, A, AAAA and NSEC additionals, with
  // names compressed against earlier ones (also inside RDATA).
  Wire w;
  w.header(0, 1, 0, 5);
  uint16_t service = w.here();
  w.name("_googlecast._tcp.local");
  uint16_t local = static_cast<uint16_t>(service + 17);
  w.rr(PTR, kClassIN, 120);
  size_t at = w.mark();
  uint16_t instance = w.here();
  w.u8(9).str("Kitchen-1").ptr(service);
  w.fix(at);

  w.ptr(instance).rr(SRV, kClassIN | kCacheFlush, 120);
  at = w.mark();
  w.u16(0).u16(0).u16(8009);
  uint16_t host = w.here();
  w.u8(6).str("abc123").ptr(local);
  w.fix(at);

  w.ptr(instance).rr(TXT, kClassIN | kCacheFlush, 4500);
  at = w.mark();
  w.u8(6).str("id=abc").u8(11).str("fn=K\xC3\xBC" "che \"").u8(0).u8(4).str("ca=5");
  w.fix(at);

  w.ptr(host).rr(A, kClassIN | kCacheFlush, 120).u16(4).raw({192, 168, 1, 20});
  w.ptr(host).rr(AAAA, kClassIN | kCacheFlush, 120).u16(16);
  w.raw({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  w.ptr(host).rr(NSEC, kClassIN | kCacheFlush, 120);
  at = w.mark();
  w.ptr(host).raw({0, 4, 0x40, 0, 0, 0x08});  // A (1) and AAAA (28)
  w.fix(at);

  auto m = decodeBytes(w.b);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->header.flags, 0x8400);
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 5u);

  const Record& ptr = m->answers[0];
  EXPECT_EQ(ptr.name, "_googlecast._tcp.local.");
  EXPECT_EQ(ptr.type, PTR);
  EXPECT_EQ(ptr.klass, kClassIN);
  EXPECT_EQ(ptr.ttl, 120u);
  EXPECT_EQ(ptr.target, "Kitchen-1._googlecast._tcp.local.");

  const Record& srv = m->additionals[0];
  EXPECT_EQ(srv.name, "Kitchen-1._googlecast._tcp.local.");
  EXPECT_EQ(srv.klass, kClassIN | kCacheFlush);
  EXPECT_EQ(srv.port, 8009);
  EXPECT_EQ(srv.target, "abc123.local.");

  const Record& txt = m->additionals[1];
  EXPECT_EQ(txt.ttl, 4500u);
  EXPECT_EQ(txt.txt, (std::vector<std::string>{"id=abc", "fn=K\\195\\188che \\\"", "", "ca=5"}));

  EXPECT_EQ(m->additionals[2].name, "abc123.local.");
  EXPECT_EQ(m->additionals[2].a, (std::array<uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(m->additionals[3].aaaa[0], 0xfe);
  EXPECT_EQ(m->additionals[3].aaaa[15], 1);

  const Record& nsec = m->additionals[4];
  EXPECT_EQ(nsec.target, "abc123.local.");
  EXPECT_EQ(nsec.types, (std::vector<uint16_t>{A, AAAA}));
}

TEST(DnsDecode, HeaderAndCounts) {
  EXPECT_FALSE(decodeBytes(Bytes(11, 0)).ok());
  auto empty = decodeBytes(Bytes(12, 0));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->questions.empty() && empty->answers.empty());

  // Counts far beyond what the datagram holds fail cleanly instead of allocating by them.
  for (int section = 0; section < 4; ++section) {
    Wire w;
    w.u16(7).u16(0);
    for (int i = 0; i < 4; ++i) w.u16(i == section ? 0xFFFF : 0);
    w.name("").u16(1).u16(1);
    EXPECT_FALSE(decodeBytes(w.b).ok()) << section;
  }

  // Trailing bytes after the counted records are not a record and are ignored.
  constexpr uint16_t kUnicastResponse = 0x8000;  // top bit of a question's class in mDNS
  Wire w;
  w.header(1, 0).name("a").u16(PTR).u16(kClassIN | kUnicastResponse).raw({1, 2, 3});
  auto m = decodeBytes(w.b);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, "a.");
  EXPECT_EQ(m->questions[0].klass, kClassIN | kUnicastResponse);
}

// A one-question message whose question name starts at offset 12.
Wire questionWith(const std::function<void(Wire&)>& name) {
  Wire w;
  w.header(1, 0);
  name(w);
  w.u16(A).u16(kClassIN);
  return w;
}

TEST(DnsDecode, NameLengthBoundary) {
  // The limit counts the wire form: every length byte, the label bytes and the final zero.
  // Three 63-byte labels take 192 octets; a last label of n bytes adds n + 1, the zero 1.
  std::string l63(63, 'x');
  for (size_t last : {61u, 62u}) {
    size_t wire = 192 + last + 1 + 1;
    Wire w = questionWith([&](Wire& q) { q.name(l63 + "." + l63 + "." + l63 + "." + std::string(last, 'y')); });
    auto m = decodeBytes(w.b);
    EXPECT_EQ(m.ok(), wire <= 255) << wire;
    if (m.ok()) {
      EXPECT_EQ(m->questions[0].name.size(), 3 * 64 + last + 1);
    }
  }

  // The same two lengths with the name split by a pointer: what is reached through pointers
  // counts too.
  for (size_t last : {61u, 62u}) {
    Wire w;
    w.header(2, 0);
    uint16_t tail = w.here();
    w.name(l63 + "." + l63).u16(A).u16(kClassIN);
    w.u8(63).str(l63).u8(static_cast<uint8_t>(last)).str(std::string(last, 'y')).ptr(tail);
    w.u16(A).u16(kClassIN);
    EXPECT_EQ(decodeBytes(w.b).ok(), last == 61) << last;
  }

  // A 64-byte label cannot be written: its length byte reads as the reserved type 0x40.
}

TEST(DnsDecode, CompressionPointers) {
  // A chain: the question's name is a pointer to a pointer ... to the name "end".
  for (int pointers : {126, 127}) {
    Wire w;
    w.header(1, 0);
    // The head at 12 points to 14, 14 to 16, ..., the last one to the plain name after them.
    uint16_t first = w.here();
    for (int i = 0; i < pointers; ++i) w.ptr(static_cast<uint16_t>(first + 2 * (i + 1)));
    w.name("end").u16(A).u16(kClassIN);
    // The question ends after the head; the type and class read from the chain's bytes, and
    // the rest is trailing data.
    auto m = decodeBytes(w.b);
    EXPECT_EQ(m.ok(), pointers == 126) << pointers;
    if (m.ok()) {
      EXPECT_EQ(m->questions[0].name, "end.");
    }
  }

  struct Case { const char* what; Bytes name; };
  const Case loops[] = {
      {"self", {0xC0, 12}},
      {"two-step", {0xC0, 14, 0xC0, 12}},
      {"label then back", {1, 'a', 0xC0, 12}},
      {"beyond the end", {0xC0, 200}},
      {"half a pointer", {0xC0}},
      {"label past the end", {5, 'a', 'b'}},
      {"no terminating zero", {1, 'a'}},
      {"type 01", {0x40, 'a', 0}},
      {"type 10", {0x80, 'a', 0}},
      {"type 10 after a label", {1, 'a', 0xBF, 0}},
  };
  for (const Case& c : loops) {
    Wire w;
    w.header(1, 0);
    w.b.insert(w.b.end(), c.name.begin(), c.name.end());
    EXPECT_FALSE(decodeBytes(w.b).ok()) << c.what;
  }
}

// An answer of `type` whose RDATA is `rdata`, after a question "h.local" at offset 12 that
// RDATA names may point to.
Bytes answerWith(uint16_t type, const Bytes& rdata, int rdlengthDelta = 0) {
  Wire w;
  w.header(1, 1);
  w.name("h.local").u16(A).u16(kClassIN);
  w.ptr(12).rr(type, kClassIN, 10).u16(static_cast<uint16_t>(rdata.size() + rdlengthDelta));
  w.b.insert(w.b.end(), rdata.begin(), rdata.end());
  return w.b;
}

TEST(DnsDecode, RdataByType) {
  const Bytes host = {0xC0, 12};  // "h.local." via a pointer
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes soaTail(20, 0);
  struct Case { const char* what; uint16_t type; Bytes rdata; bool ok; };
  const Case cases[] = {
      {"A", A, {1, 2, 3, 4}, true},
      {"A short", A, {1, 2, 3}, false},
      {"A long", A, {1, 2, 3, 4, 5}, false},
      {"AAAA", AAAA, Bytes(16, 1), true},
      {"AAAA short", AAAA, Bytes(15, 1), false},
      {"AAAA long", AAAA, Bytes(17, 1), false},
      {"PTR", PTR, host, true},
      {"PTR empty", PTR, {}, false},
      {"PTR extra byte", PTR, cat({host, {0}}), false},
      {"PTR half pointer", PTR, {0xC0}, false},
      {"PTR name past RDATA", PTR, {3, 'a', 'b'}, false},
      {"CNAME", CNAME, {1, 'x', 0}, true},
      {"CNAME truncated", CNAME, {1, 'x'}, false},
      {"NS extra", NS, {0, 0}, false},
      {"MX", MX, cat({{0, 10}, host}), true},
      {"MX no name", MX, {0, 10}, false},
      {"SRV", SRV, cat({{0, 1, 0, 2, 0x1F, 0x49}, host}), true},
      {"SRV no name", SRV, {0, 1, 0, 2, 0x1F, 0x49}, false},
      {"SRV short fixed part", SRV, {0, 1, 0, 2, 0x1F}, false},
      {"SRV extra", SRV, cat({{0, 0, 0, 0, 0, 0}, host, {1}}), false},
      {"TXT", TXT, {3, 'a', '=', 'b', 0}, true},
      {"TXT empty RDATA", TXT, {}, true},
      {"TXT string overruns", TXT, {3, 'a', 'b'}, false},
      {"TXT second overruns", TXT, {1, 'a', 2, 'b'}, false},
      {"HINFO", HINFO, {1, 'c', 1, 'o'}, true},
      {"HINFO one string", HINFO, {1, 'c'}, false},
      {"HINFO three strings", HINFO, {1, 'c', 1, 'o', 0}, false},
      {"HINFO overrun", HINFO, {1, 'c', 2, 'o'}, false},
      {"SOA", SOA, cat({host, host, soaTail}), true},
      {"SOA short", SOA, cat({host, host, Bytes(19, 0)}), false},
      {"SOA long", SOA, cat({host, host, Bytes(21, 0)}), false},
      {"SOA one name", SOA, cat({host, soaTail}), false},
      {"NSEC", NSEC, cat({host, {0, 1, 0x40, 1, 2, 0, 0x80}}), true},
      {"NSEC no bitmap", NSEC, host, true},
      {"NSEC zero-length window", NSEC, cat({host, {0, 0}}), false},
      {"NSEC window of 33", NSEC, cat({host, {0, 33}, Bytes(33, 0)}), false},
      {"NSEC window of 32", NSEC, cat({host, {0, 32}, Bytes(32, 0)}), true},
      {"NSEC window overruns", NSEC, cat({host, {0, 2, 0x40}}), false},
      {"NSEC lone window byte", NSEC, cat({host, {0}}), false},
      {"NSEC windows out of order", NSEC, cat({host, {1, 1, 0x40, 0, 1, 0x40}}), false},
      {"NSEC window repeated", NSEC, cat({host, {0, 1, 0x40, 0, 1, 0x20}}), false},
      {"OPT", OPT, {0, 10, 0, 2, 'a', 'b', 0, 3, 0, 0}, true},
      {"OPT empty", OPT, {}, true},
      {"OPT option overruns", OPT, {0, 10, 0, 3, 'a', 'b'}, false},
      {"OPT partial option header", OPT, {0, 10, 0}, false},
      {"unknown type", 99, {1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    auto m = decodeBytes(answerWith(c.type, c.rdata));
    EXPECT_EQ(m.ok(), c.ok) << c.what;
  }
  // RDLENGTH beyond the datagram, for a typed and an opaque record.
  EXPECT_FALSE(decodeBytes(answerWith(A, {1, 2, 3, 4}, 1)).ok());
  EXPECT_FALSE(decodeBytes(answerWith(99, {1, 2, 3}, 1)).ok());

  // The decoded fields of the types the browser does not use.
  auto soa = decodeBytes(answerWith(SOA, cat({host, {1, 'm', 0xC0, 14}, {0, 0, 0, 7}, Bytes(12, 0), {0, 0, 0, 9}})));
  ASSERT_TRUE(soa.ok());
  EXPECT_EQ(soa->answers[0].target, "h.local.");
  EXPECT_EQ(soa->answers[0].mailbox, "m.local.");
  EXPECT_EQ(soa->answers[0].serial, 7u);
  EXPECT_EQ(soa->answers[0].minimum, 9u);
  auto mx = decodeBytes(answerWith(MX, cat({{0, 10}, host})));
  ASSERT_TRUE(mx.ok());
  EXPECT_EQ(mx->answers[0].priority, 10);
  EXPECT_EQ(mx->answers[0].target, "h.local.");
  auto hinfo = decodeBytes(answerWith(HINFO, {3, 'a', 'r', 'm', 5, 'L', 'i', 'n', 'u', 'x'}));
  ASSERT_TRUE(hinfo.ok());
  EXPECT_EQ(hinfo->answers[0].txt, (std::vector<std::string>{"arm", "Linux"}));
  auto nsec = decodeBytes(answerWith(NSEC, cat({host, {0, 1, 0x40, 1, 2, 0, 0x80}})));
  ASSERT_TRUE(nsec.ok());
  EXPECT_EQ(nsec->answers[0].types, (std::vector<uint16_t>{1, 264}));
}

TEST(DnsDecode, MalformedRecordInAnySectionFailsTheWhole) {
  for (int section = 0; section < 3; ++section) {
    Wire w;
    w.header(0, section == 0 ? 2 : 1, section == 1 ? 1 : 0, section == 2 ? 1 : 0);
    w.name("ok").rr(A, kClassIN, 1).u16(4).raw({1, 2, 3, 4});
    w.name("bad").rr(A, kClassIN, 1).u16(3).raw({1, 2, 3});
    EXPECT_FALSE(decodeBytes(w.b).ok()) << section;
  }
}

TEST(DnsPresentation, Escapes) {
  struct Case { std::string bytes; const char* label; const char* txt; };
  const Case cases[] = {
      {".", "\\.", "."},
      {" ", "\\ ", " "},
      {"'", "\\'", "'"},
      {"@", "\\@", "@"},
      {";", "\\;", ";"},
      {"(", "\\(", "("},
      {")", "\\)", ")"},
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {std::string(1, '\0'), "\\000", "\\000"},
      {"\x1F", "\\031", "\\031"},
      {"\x7F", "\\127", "\\127"},
      {"\xFF", "\\255", "\\255"},
      {"\xC3\xBC", "\\195\\188", "\\195\\188"},
      {"az-_09=~!", "az-_09=~!", "az-_09=~!"},
      {"a b.c", "a\\ b\\.c", "a b.c"},
  };
  for (const Case& c : cases) {
    std::string label, txt;
    appendLabel(label, c.bytes);
    appendTxtString(txt, c.bytes);
    EXPECT_EQ(label, c.label) << c.label;
    EXPECT_EQ(txt, c.txt) << c.txt;
  }

  // Through the decoder: escaped owner name, and the root name.
  Wire w;
  w.header(0, 2);
  w.u8(4).str("a.\\\x01").name("local").rr(A, kClassIN, 1).u16(4).raw({1, 1, 1, 1});
  w.name("").rr(OPT, 1232, 0).u16(0);
  auto m = decodeBytes(w.b);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->answers[0].name, "a\\.\\\\\\001.local.");
  EXPECT_EQ(m->answers[1].name, ".");
  EXPECT_EQ(m->answers[1].klass, 1232);
}

TEST(DnsDecode, NamesEndingInANameReadBefore) {
  // Several names lead by pointers to the same suffix; only its first reading walks it. The
  // counts of each whole name still decide, as if every name were walked to its end.
  auto point = [](Wire& w, size_t at, uint16_t to) {
    w.b[at] = static_cast<uint8_t>(0xC0 | to >> 8);
    w.b[at + 1] = static_cast<uint8_t>(to);
  };
  // The suffix 63.63.63.59 takes 253 octets with the zero.
  const std::string l63(63, 'x');
  const std::string suffix = l63 + "." + l63 + "." + l63 + "." + std::string(59, 'y');
  struct Case {
    const char* what;
    std::string prefix;  // a label before the second question's pointer
    bool ok;
  } cases[] = {
      {"the same suffix again", "", true},
      {"a 1-byte label more, 255 octets", "a", true},
      {"a 2-byte label more, 256 octets", "ab", false},
  };
  for (const Case& c : cases) {
    Wire w;
    w.header(2, 0);
    const size_t first = w.b.size();
    w.ptr(0).u16(A).u16(kClassIN);
    if (!c.prefix.empty()) w.u8(static_cast<uint8_t>(c.prefix.size())).str(c.prefix);
    const size_t second = w.b.size();
    w.ptr(0).u16(A).u16(kClassIN);
    const uint16_t at = w.here();
    w.name(suffix);
    point(w, first, at);
    point(w, second, at);
    auto m = decodeBytes(w.b);
    ASSERT_EQ(m.ok(), c.ok) << c.what;
    if (m.ok()) {
      EXPECT_EQ(m->questions[0].name, suffix + ".");
      EXPECT_EQ(m->questions[1].name, (c.prefix.empty() ? "" : c.prefix + ".") + suffix + ".");
    } else {
      EXPECT_EQ(m.error().text(), "dns: name exceeds 255 octets") << c.what;
    }
  }

  // The same with pointers: the first name follows 126, the second one more on its way to the
  // same chain.
  Wire w;
  w.header(2, 0);
  w.ptr(0).u16(A).u16(kClassIN);  // at 12: to the chain's head
  w.ptr(0).u16(A).u16(kClassIN);  // at 18: to a pointer to the chain's head
  const uint16_t extra = w.here();
  w.ptr(0);
  const uint16_t head = w.here();
  for (int i = 0; i < 125; ++i) w.ptr(static_cast<uint16_t>(head + 2 * (i + 1)));
  w.name("end");
  point(w, 12, head);
  point(w, 18, extra);
  point(w, extra, head);
  auto m = decodeBytes(w.b);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "dns: too many compression pointers");
  w.b[5] = 1;  // QDCOUNT: the first question alone
  m = decodeBytes(w.b);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->questions[0].name, "end.");
}

// Reads one name by the wire rules, walking every label and pointer: the reference for the
// decoder's shortcuts.
struct Walked {
  std::string text;
  std::string error;
};
Walked walkName(const Bytes& m, size_t pos) {
  Walked w;
  size_t wire = 1;
  int pointers = 0;
  for (;;) {
    if (pos >= m.size()) return {"", "dns: message truncated"};
    const uint8_t len = m[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return {"", "dns: message truncated"};
      if (++pointers > 126) return {"", "dns: too many compression pointers"};
      pos = static_cast<size_t>(len & 0x3F) << 8 | m[pos + 1];
    } else if ((len & 0xC0) != 0) {
      return {"", "dns: reserved label type"};
    } else if (len == 0) {
      if (w.text.empty()) w.text = ".";
      return w;
    } else {
      wire += len + 1u;
      if (wire > 255) return {"", "dns: name exceeds 255 octets"};
      if (len + 1u > m.size() - pos) return {"", "dns: message truncated"};
      appendLabel(w.text, std::string_view(reinterpret_cast<const char*>(m.data() + pos + 1), len));
      w.text += '.';
      pos += len + 1u;
    }
  }
}

TEST(DnsDecode, CompressedNamesMatchAPlainWalk) {
  // Random messages whose question names end in pointers to names, labels and pointer chains
  // behind the questions (trailing bytes, which the decoder does not read on their own). Long
  // labels and chains of about 126 pointers put many names near the limits.
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    Wire w;
    const size_t questions = 1 + pick(12);
    w.header(static_cast<uint16_t>(questions), 0);
    std::vector<size_t> starts, pointerFixes;  // question name offsets; pointers to patch
    auto labels = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        const size_t len = pick(4) == 0 ? 63 : 1 + pick(12);
        w.u8(static_cast<uint8_t>(len));
        for (size_t k = 0; k < len; ++k) w.u8(static_cast<uint8_t>(pick(4) == 0 ? pick(256) : 'a' + pick(3)));
      }
    };
    for (size_t q = 0; q < questions; ++q) {
      starts.push_back(w.b.size());
      labels(pick(3));
      pointerFixes.push_back(w.b.size());
      w.ptr(0).u16(A).u16(kClassIN);
    }
    // Behind the questions: names, some ending in pointers themselves, and a pointer chain.
    std::vector<size_t> targets;
    for (int item = 0; item < 6; ++item) {
      targets.push_back(w.b.size());
      labels(pick(4));
      if (pick(2) == 0) {
        w.u8(0);
      } else {
        pointerFixes.push_back(w.b.size());
        w.ptr(0);
      }
    }
    const size_t chain = 110 + pick(20);
    for (size_t i = 0; i < chain; ++i) {
      targets.push_back(w.b.size());
      w.ptr(static_cast<uint16_t>(w.b.size() + 2));
    }
    labels(1 + pick(2));
    w.u8(0);
    for (size_t at : pointerFixes) {
      const size_t to = targets[pick(targets.size())];
      w.b[at] = static_cast<uint8_t>(0xC0 | to >> 8);
      w.b[at + 1] = static_cast<uint8_t>(to);
    }
    std::string firstError;
    std::vector<std::string> names;
    for (size_t at : starts) {
      Walked walked = walkName(w.b, at);
      if (!walked.error.empty()) {
        firstError = walked.error;
        break;
      }
      names.push_back(walked.text);
    }
    auto m = decodeBytes(w.b);
    if (!firstError.empty()) {
      ASSERT_FALSE(m.ok()) << round;
      EXPECT_EQ(m.error().text(), firstError) << round;
      continue;
    }
    ASSERT_TRUE(m.ok()) << round << ": " << m.error().text();
    ASSERT_EQ(m->questions.size(), names.size());
    for (size_t q = 0; q < names.size(); ++q) EXPECT_EQ(m->questions[q].name, names[q]) << round;
  }
}

TEST(DnsDecode, ReusedMessageMatchesFreshDecode) {
  Bytes big = answerWith(TXT, {3, 'a', '=', 'b', 1, 'c'});
  Bytes small = answerWith(A, {9, 8, 7, 6});
  Message m;
  ASSERT_TRUE(decodeInto(big, m).ok());
  ASSERT_TRUE(decodeInto(small, m).ok());
  EXPECT_TRUE(m.answers[0].txt.empty());
  EXPECT_EQ(m.answers[0].a, (std::array<uint8_t, 4>{9, 8, 7, 6}));
  EXPECT_EQ(m.answers.size(), 1u);
  Wire none;
  none.header(0, 0);
  ASSERT_TRUE(decodeInto(none.b, m).ok());
  EXPECT_TRUE(m.answers.empty() && m.questions.empty());
}

TEST(DnsQuery, ExactBytes) {
  auto cast = encodeQuery(0xBEEF, "_googlecast._tcp.local.", PTR, kClassIN);
  ASSERT_TRUE(cast.ok());
  Wire want;
  want.u16(0xBEEF).u16(0).u16(1).u16(0).u16(0).u16(0).name("_googlecast._tcp.local").u16(12).u16(1);
  EXPECT_EQ(*cast, want.b);
  EXPECT_EQ(cast->size(), 40u);

  auto fcast = encodeQuery(1, "_fcast._tcp.local.", PTR, kClassIN);
  ASSERT_TRUE(fcast.ok());
  EXPECT_EQ(fcast->size(), 35u);

  // The final "." is optional; the root is a single zero byte.
  EXPECT_EQ(*encodeQuery(0xBEEF, "_googlecast._tcp.local", PTR, kClassIN), want.b);
  EXPECT_EQ(encodeQuery(0, ".", A, kClassIN)->size(), 17u);

  // What it encodes decodes back to the same presentation form.
  auto round = encodeQuery(0, "a\\.b\\ c\\255\\\\.local.", TXT, kClassIN);
  ASSERT_TRUE(round.ok());
  auto m = decodeBytes(*round);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->questions[0].name, "a\\.b\\ c\\255\\\\.local.");
  EXPECT_EQ(m->questions[0].type, TXT);
}

TEST(DnsQuery, RefusedNames) {
  std::string l63(63, 'x');
  EXPECT_TRUE(encodeQuery(0, l63 + ".local.", PTR, 1).ok());
  // 255 octets of wire form is the most a name may take.
  std::string l61(61, 'y');
  EXPECT_TRUE(encodeQuery(0, l63 + "." + l63 + "." + l63 + "." + l61, PTR, 1).ok());
  for (std::string bad : {std::string(""), std::string("a..b."), std::string(".a."), std::string("a.."),
                          std::string(64, 'x') + ".local.", l63 + "." + l63 + "." + l63 + "." + l61 + "y",
                          std::string("a\\"), std::string("a\\25"), std::string("a\\256")}) {
    EXPECT_FALSE(encodeQuery(0, bad, PTR, 1).ok()) << bad;
  }
}

}  // namespace
}  // namespace cb::dns
