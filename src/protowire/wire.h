// The proto2 wire format shared by every record of the program: a bounded reading cursor, an
// appending writer and the required-field test.
//
// Reader: a cursor over bytes it does not own. It never reads past its input and never
// allocates; `bytes()` returns views into the input. The first failure is kept ("sticky"):
// later calls do nothing and return empty values, `next()` returns false, and `status()` gives
// the error. Errors: "unexpected EOF" for a key, varint, count or fixed value running past the
// end, a varint longer than ten bytes (or a tenth byte above 1) and a group left open;
// "proto: can't skip unknown wire type %d" for skipping wire type 4, 6 or 7. A skipped group
// ends at the end key that balances it: each end key closes the innermost open group whatever
// its number, and nesting is a counter, so no depth of input reaches the stack.
//
// Writer: appends fields to a std::string in the order of the calls; write fields in ascending
// number and only present ones.
//
// Declaring a record: a merge function reads fields into a record (last one wins for single
// fields, repeated ones append, nested records merge), and a missing function names the
// required field that is absent after the last byte ("" when complete). A nested record's
// missing field is reported as a dotted path and replaces the check of the outer fields.
//
//   struct Inner { std::optional<int32_t> kind; };                     // field 1, required
//   struct Outer { std::optional<std::string> name;                    // field 1, required
//                  std::vector<std::string> certs;                     // field 2, repeated
//                  std::optional<Inner> inner; };                      // field 3, optional
//
//   void merge(protowire::Reader& r, Inner& m) {
//     for (protowire::Key k; r.next(k);) {
//       if (k.field == 1 && k.wire == protowire::kVarint) { m.kind = r.int32(); continue; }
//       r.skip(k.wire);                              // undeclared, or declared with another type
//     }
//   }
//   void merge(protowire::Reader& r, Outer& m) {
//     for (protowire::Key k; r.next(k);) {
//       if (k.wire == protowire::kBytes) {
//         if (k.field == 1) { protowire::assign(m.name, r.bytes()); continue; }
//         if (k.field == 2) { m.certs.emplace_back(r.bytes()); continue; }
//         if (k.field == 3) { r.message([&](protowire::Reader& s) { merge(s, protowire::ensure(m.inner)); }); continue; }
//       }
//       r.skip(k.wire);
//     }
//   }
//   std::string missing(const Inner& m) { return protowire::Missing().field("kind", m.kind.has_value()).name(); }
//   std::string missing(const Outer& m) {
//     return protowire::Missing().field("name", m.name.has_value())
//         .nested("inner", m.inner ? missing(*m.inner) : "").name();
//   }
//   Result<Outer> decodeOuter(std::string_view in) { return protowire::decode<Outer>(in); }
//
//   void encode(protowire::Writer& w, const Inner& m) { w.enumValue(1, *m.kind); }
//   Result<std::string> encode(const Outer& m) {      // test missing(m) first when it may fail
//     std::string out; protowire::Writer w(out);
//     w.bytes(1, *m.name);
//     for (const auto& c : m.certs) w.bytes(2, c);
//     if (m.inner) w.message(3, [&](protowire::Writer& s) { encode(s, *m.inner); });
//     return out;
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace cb::protowire {

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// One key. `field` is kept at full width so that a huge number never aliases a declared one.
struct Key {
  uint64_t field = 0;
  uint8_t wire = 0;  // 0..7; compare with WireType
};

// The single "unexpected EOF" error of this layer (the transport returns it too).
const Error& errUnexpectedEOF();
// "proto: can't skip unknown wire type %d"
Error errUnknownWireType(unsigned wire);
// "proto: required field %q not set", the path quoted by quoteText (base/quote.h).
Error errRequiredNotSet(std::string_view path);

class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}
  explicit Reader(std::string&&) = delete;  // the bytes must outlive the reader

  // Reads the next key. False at the end of the input or once an error is kept.
  bool next(Key& key) {
    if (err_ || p_ == end_) return false;
    uint64_t k = static_cast<uint8_t>(*p_);
    if (k < 0x80) {
      ++p_;  // every key of our records fits one byte
    } else {
      k = varintSlow();
      if (err_) return false;
    }
    key.field = k >> 3;
    key.wire = static_cast<uint8_t>(k & 7);
    return true;
  }

  uint64_t varint() {
    if (!err_ && p_ != end_ && static_cast<uint8_t>(*p_) < 0x80) return static_cast<uint8_t>(*p_++);
    return varintSlow();
  }
  uint32_t uint32() { return static_cast<uint32_t>(varint()); }
  // Enums and int32 keep the low 32 bits of the varint.
  int32_t int32() { return static_cast<int32_t>(static_cast<uint32_t>(varint())); }
  // A length-delimited value: a view into the input, valid as long as the input is.
  std::string_view bytes() {
    uint64_t n = varint();
    if (n > static_cast<uint64_t>(end_ - p_)) {
      fail(errUnexpectedEOF());
      return {};
    }
    if (err_) return {};
    std::string_view v(p_, static_cast<size_t>(n));
    p_ += n;
    return v;
  }
  // Reads a length-delimited value as a nested record: `f(Reader&)` reads it, and a failure
  // inside becomes this reader's failure.
  template <typename F>
  void message(F&& f) {
    std::string_view b = bytes();
    if (err_) return;
    Reader sub(b);
    f(sub);
    if (sub.err_) err_ = std::move(sub.err_);
  }
  // Skips one value of this wire type; a group up to its end key, nested groups included.
  void skip(uint8_t wire);

  bool ok() const { return !err_.has_value(); }
  Status status() const { return err_ ? Status(*err_) : Status(); }
  void fail(const Error& e) {
    if (!err_) err_ = e;
  }

 private:
  uint64_t varintSlow();
  void skipGroup();

  const char* p_;
  const char* end_;
  std::optional<Error> err_;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void varint(uint32_t field, uint64_t v) {
    rawVarint(key(field, kVarint));
    rawVarint(v);
  }
  // Enums and int32 are written sign-extended to 64 bits (a negative value takes ten bytes).
  void enumValue(uint32_t field, int32_t v) { varint(field, static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void bytes(uint32_t field, std::string_view b) {
    rawVarint(key(field, kBytes));
    rawVarint(b.size());
    out_.append(b);
  }
  // A nested record: `f(Writer&)` writes its fields, then the length is put in front.
  template <typename F>
  void message(uint32_t field, F&& f) {
    rawVarint(key(field, kBytes));
    size_t at = out_.size();
    out_.push_back('\0');  // one length byte, widened below when the record is longer
    f(*this);
    finishLength(at);
  }

  void rawVarint(uint64_t v) {
    char buf[10];
    size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out_.append(buf, n);
  }
  static constexpr uint64_t key(uint32_t field, WireType w) { return (uint64_t{field} << 3) | w; }
  static size_t varintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }

 private:
  void finishLength(size_t at);
  std::string& out_;
};

// The required-field test after the last byte. Give the record's own required fields in
// field-number order, and each nested record with the result of its own test. The name is
// the dotted path of the last nested record that lacks a field, if any; else the last own
// field that is absent; "" when nothing is missing.
class Missing {
 public:
  Missing& field(std::string_view name, bool present) {
    if (!present) own_ = name;
    return *this;
  }
  Missing& nested(std::string_view name, std::string inner) {
    if (!inner.empty()) nested_ = std::string(name) + "." + inner;
    return *this;
  }
  std::string name() const { return nested_.empty() ? std::string(own_) : nested_; }

 private:
  std::string_view own_;
  std::string nested_;
};

// Returns the record of an optional field, making it present (empty) first if it was absent,
// so that a later occurrence merges into an earlier one.
template <typename T>
T& ensure(std::optional<T>& f) {
  if (!f) f.emplace();
  return *f;
}

// Decodes a fresh record with the `merge(Reader&, T&)` and `missing(const T&)` declared in T's
// namespace (found by argument-dependent lookup).
template <typename T>
Result<T> decode(std::string_view in) {
  Result<T> out{T{}};  // decoded in place: one named result, so the record is never moved
  Reader r(in);
  merge(r, *out);
  if (!r.ok()) {
    out = r.status().error();
  } else if (std::string path = missing(*out); !path.empty()) {
    out = errRequiredNotSet(path);
  }
  return out;
}

// Sets a text or byte field to a copy of `b`, reusing its storage when it is already present.
inline void assign(std::optional<std::string>& f, std::string_view b) {
  if (f) {
    f->assign(b);
  } else {
    f.emplace(b);
  }
}

}  // namespace cb::protowire
