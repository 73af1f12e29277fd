#include "protowire/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cb::protowire {
namespace {

std::string hex(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return s;
}

std::string errorText(const Reader& r) { return r.ok() ? "" : r.status().error().text(); }

TEST(Varint, EncodesAndDecodesAtTheEdges) {
  struct Case {
    uint64_t v;
    const char* wire;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {uint64_t{1} << 63, "80808080808080808001"},
      {UINT64_MAX, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).rawVarint(c.v);
    EXPECT_EQ(hex(out), c.wire) << c.v;
    EXPECT_EQ(Writer::varintSize(c.v), out.size());
    Reader r(out);
    EXPECT_EQ(r.varint(), c.v);
    EXPECT_TRUE(r.ok());
    Key k;
    EXPECT_FALSE(r.next(k)) << "input fully consumed";
  }
}

TEST(Varint, RejectsWhatDoesNotEndWithinTenBytes) {
  const char* cases[] = {
      "",                        // nothing at all
      "80",                      // continuation, then the end
      "ffffffffffffffffff",      // nine bytes that all continue
      "ffffffffffffffffff02",    // tenth byte 2: more than 64 bits
      "ffffffffffffffffff80",    // tenth byte continues
      "ffffffffffffffffffff01",  // eleven bytes
  };
  for (const char* c : cases) {
    std::string in = unhex(c);
    Reader r(in);
    EXPECT_EQ(r.varint(), 0u) << c;
    EXPECT_EQ(errorText(r), "unexpected EOF") << c;
  }
}

TEST(Varint, EnumsAreSignExtendedOnWriteAndCutTo32BitsOnRead) {
  std::string out;
  Writer w(out);
  w.enumValue(1, -1);
  w.enumValue(2, 7);
  EXPECT_EQ(hex(out), "08ffffffffffffffffff01" "1007");
  Reader r(out);
  Key k;
  ASSERT_TRUE(r.next(k));
  EXPECT_EQ(r.int32(), -1);
  ASSERT_TRUE(r.next(k));
  EXPECT_EQ(r.int32(), 7);

  // Only the low 32 bits count: 2^32 + 5 reads as 5.
  std::string big;
  Writer(big).rawVarint((uint64_t{1} << 32) + 5);
  Reader r2(big);
  EXPECT_EQ(r2.uint32(), 5u);
}

TEST(Reader, KeysKeepTheirFullFieldNumber) {
  // Field 2^32 + 1 must not read as field 1.
  std::string in;
  Writer(in).rawVarint(((uint64_t{1} << 32) + 1) << 3);
  Reader r(in);
  Key k;
  ASSERT_TRUE(r.next(k));
  EXPECT_EQ(k.field, (uint64_t{1} << 32) + 1);
  EXPECT_EQ(k.wire, kVarint);
}

TEST(Reader, BytesAreBoundedByTheInput) {
  std::string abc = unhex("03616263"), none = unhex("00");
  Reader ok(abc);
  EXPECT_EQ(ok.bytes(), "abc");
  EXPECT_TRUE(ok.ok());

  Reader empty(none);
  EXPECT_EQ(empty.bytes(), "");
  EXPECT_TRUE(empty.ok());

  for (const char* c : {"046162", "ffffffffffffffff7f", "ffffffffffffffffff01"}) {
    std::string in = unhex(c);
    Reader r(in);
    EXPECT_EQ(r.bytes(), "") << c;
    EXPECT_EQ(errorText(r), "unexpected EOF") << c;
  }
}

// Each input is one field to skip followed by 08 2a (field 1 = 42) when the skip succeeds.
TEST(Reader, SkipsEveryWireTypeItCan) {
  struct Case {
    const char* in;
    const char* error;  // "" when the trailing field must be read
  } cases[] = {
      {"10ffffffffffffffffff01" "082a", ""},                // varint, ten bytes
      {"110102030405060708" "082a", ""},                    // fixed 64
      {"1a03616263" "082a", ""},                            // length-delimited
      {"1d01020304" "082a", ""},                            // fixed 32
      {"1b" "1c" "082a", ""},                               // empty group
      {"1b 23 0801 24 2b 2c 1c 082a", ""},                  // nested groups with a field inside
      {"1b 23 1c", "unexpected EOF"},                       // inner group closed, outer not
      {"1b 08", "unexpected EOF"},                          // varint inside a group runs out
      {"1b 1e", "proto: can't skip unknown wire type 6"},   // wire type 6 inside a group
      {"1c", "proto: can't skip unknown wire type 4"},      // a stray end key
      {"1e", "proto: can't skip unknown wire type 6"},
      {"1f", "proto: can't skip unknown wire type 7"},
      {"1101020304050607", "unexpected EOF"},
      {"1d010203", "unexpected EOF"},
      {"1a0461", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::string in = unhex(c.in);
    Reader r(in);
    std::optional<uint64_t> one;
    for (Key k; r.next(k);) {
      if (k.field == 1 && k.wire == kVarint) {
        one = r.varint();
        continue;
      }
      r.skip(k.wire);
    }
    EXPECT_EQ(errorText(r), c.error) << c.in;
    if (*c.error == '\0') {
      EXPECT_EQ(one, 42u) << c.in;
    }
  }
}

TEST(Reader, DeeplyNestedGroupsNeedNoStack) {
  const size_t depth = 1'000'000;
  std::string in(depth, '\x0b');  // field 1, start group
  in.append(depth, '\x0c');       // field 1, end group
  Reader r(in);
  Key k;
  ASSERT_TRUE(r.next(k));
  r.skip(k.wire);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.next(k));

  Reader open(std::string_view(in).substr(0, 2 * depth - 1));
  ASSERT_TRUE(open.next(k));
  open.skip(k.wire);
  EXPECT_EQ(errorText(open), "unexpected EOF");
}

TEST(Reader, FirstErrorSticks) {
  std::string in = unhex("1e082a");
  Reader r(in);
  Key k;
  ASSERT_TRUE(r.next(k));
  r.skip(k.wire);
  EXPECT_FALSE(r.next(k));
  EXPECT_EQ(r.varint(), 0u);
  EXPECT_EQ(r.bytes(), "");
  EXPECT_EQ(errorText(r), "proto: can't skip unknown wire type 6");
}

TEST(Writer, NestedLengthWidensPastOneByte) {
  // Inner records of 2, 127, 128, 16383 and 16384 bytes: the length takes one to three bytes.
  for (size_t m : {0, 125, 126, 16380, 16381}) {
    std::string out;
    Writer w(out);
    w.varint(1, 9);
    w.message(3, [&](Writer& s) { s.bytes(1, std::string(m, 'x')); });
    w.varint(5, 9);
    Reader r(out);
    Key k;
    ASSERT_TRUE(r.next(k));
    EXPECT_EQ(r.varint(), 9u);
    ASSERT_TRUE(r.next(k));
    EXPECT_EQ(k.field, 3u);
    std::string_view inner = r.bytes();
    EXPECT_EQ(inner.size(), 1 + Writer::varintSize(m) + m);
    ASSERT_TRUE(r.next(k));
    EXPECT_EQ(k.field, 5u);
    EXPECT_EQ(r.varint(), 9u);
    Reader ir(inner);
    ASSERT_TRUE(ir.next(k));
    EXPECT_EQ(ir.bytes(), std::string(m, 'x'));
    EXPECT_TRUE(ir.ok() && r.ok()) << m;
  }
}

// A two-level record in the documented pattern: merging repeats and naming missing fields.
struct Inner {
  std::optional<int32_t> kind;   // 1, required
  std::optional<int32_t> extra;  // 2, optional
};
struct Outer {
  std::optional<std::string> name;  // 1, required
  std::optional<std::string> cert;  // 2, required
  std::vector<std::string> certs;   // 3, repeated
  std::optional<Inner> inner;       // 4
};
void merge(Reader& r, Inner& m) {
  for (Key k; r.next(k);) {
    if (k.wire == kVarint && k.field == 1) {
      m.kind = r.int32();
      continue;
    }
    if (k.wire == kVarint && k.field == 2) {
      m.extra = r.int32();
      continue;
    }
    r.skip(k.wire);
  }
}
void merge(Reader& r, Outer& m) {
  for (Key k; r.next(k);) {
    if (k.wire == kBytes) {
      if (k.field == 1) { m.name = std::string(r.bytes()); continue; }
      if (k.field == 2) { m.cert = std::string(r.bytes()); continue; }
      if (k.field == 3) { m.certs.emplace_back(r.bytes()); continue; }
      if (k.field == 4) { r.message([&](Reader& s) { merge(s, ensure(m.inner)); }); continue; }
    }
    r.skip(k.wire);
  }
}
std::string missing(const Inner& m) { return Missing().field("kind", m.kind.has_value()).name(); }
std::string missing(const Outer& m) {
  return Missing()
      .field("name", m.name.has_value())
      .field("cert", m.cert.has_value())
      .nested("inner", m.inner ? missing(*m.inner) : "")
      .name();
}

TEST(Record, MergesRepeatsAndNamesTheMissingField) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "proto: required field \"cert\" not set"},             // the last missing, in number order
      {"1200", "proto: required field \"name\" not set"},
      {"0a00 1200", ""},
      {"0a00 1200 2200", "proto: required field \"inner.kind\" not set"},
      {"2200", "proto: required field \"inner.kind\" not set"},  // outer fields not tested then
      {"2200 0a00 1200 22020801", ""},                           // a later occurrence completes it
      {"2200 1e", "proto: can't skip unknown wire type 6"},      // wire errors come first
      {"0a00 1200 2203 0801 1e", "proto: can't skip unknown wire type 6"},  // from inside a nested one
      {"0a00 1200 2201 08", "unexpected EOF"},
      {"0a00 0800 1200", ""},                                    // field 1 with another wire type: skipped
  };
  for (const auto& c : cases) {
    std::string in = unhex(c.in);
    Result<Outer> r = decode<Outer>(in);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error) << c.in;
  }

  // Last one wins for single fields; nested occurrences merge; repeated ones append in order.
  std::string in = unhex("0a0161" "0a0162" "12017a" "1a0131" "22020801" "1a0132" "22021005" "22020803");
  Result<Outer> r = decode<Outer>(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "b");
  EXPECT_EQ(r->certs, (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_EQ(r->inner->kind, 3);
  EXPECT_EQ(r->inner->extra, 5);
}

TEST(Errors, RequiredFieldPathIsQuoted) {
  EXPECT_EQ(errRequiredNotSet("error.error_type").text(), "proto: required field \"error.error_type\" not set");
  EXPECT_EQ(errRequiredNotSet("a\"b\\").text(), "proto: required field \"a\\\"b\\\\\" not set");
}

}  // namespace
}  // namespace cb::protowire
