// The program's one set of JSON rules.
//
// Writing: compact; maps sorted by the bytes of their names; fixed records in declared order;
// strings escaped as the events need them ("<", ">", "&", U+2028, U+2029 as \u escapes, each
// byte that is not valid UTF-8 as U+FFFD); doubles in the shortest form that reads back the same.
// Reading: exactly one value; record members matched exactly, else by simple case folding;
// invalid UTF-8 reads as U+FFFD. Nesting is bounded by kMaxDepth on both sides.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace cb::json {

// Deeper input is an error, never a stack overflow.
inline constexpr int kMaxDepth = 10000;

class Value;
namespace detail {
struct ValueAccess;  // the reader's in-place construction (reader.cpp)
}
using Object = std::map<std::string, Value>;                 // written sorted by name bytes
using Array = std::vector<Value>;
using Members = std::vector<std::pair<std::string, Value>>;  // a fixed record, written in order

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kInteger, kString, kArray, kObject, kRecord };

  Value() = default;  // null
  Value(bool b);
  Value(double d);
  Value(int i);
  Value(int64_t i);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);
  static Value record(Members m);

  // Copying and destroying never recurse more than a few dozen levels deep, so a value nested
  // kMaxDepth deep cannot overflow the stack in any build.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const;
  bool isNull() const { return kind() == Kind::kNull; }

  // On a value of another kind these read as the empty value of their kind (false, 0, ""),
  // and the mutable asArray and asObject first turn this value into an empty one of theirs.
  bool asBool() const;
  double asNumber() const;
  int64_t asInteger() const;
  const std::string& asString() const;
  const Array& asArray() const;
  Array& asArray();
  const Object& asObject() const;
  Object& asObject();
  const Members& asRecord() const;

 private:
  friend struct detail::ValueAccess;
  struct RecordMembers { Members members; };
  std::variant<std::monostate, bool, double, int64_t, std::string, Array, Object, RecordMembers> v_;
};

inline Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

// Appends `value` written by the writing conventions. Fails only for what they cannot write
// (a non-finite number, nesting deeper than kMaxDepth), and then leaves `out` as it was.
Status appendEncoded(std::string& out, const Value& value);

// Appends `s` as a JSON string by the writing conventions.
void appendText(std::string& out, std::string_view s);

// Appends `text`, which must hold one valid JSON value, compacted: white space outside strings
// dropped; inside strings "<", ">", "&", U+2028 and U+2029 escaped; all else kept byte for byte.
void appendCompactRaw(std::string& out, std::string_view text);

// The validity test of received payloads: exactly one JSON value of any kind, white space
// around it allowed; repeated member names and invalid UTF-8 inside strings are accepted.
bool valid(std::string_view text);

// Reading a JSON object into a record. Each field names its member and where to store it.
// A member matches a field by exact name first, else by Unicode simple case folding; unmatched
// members are skipped. Repeated members: a later text or integer wins; a later object merges
// into the map read before; null leaves a text or integer unchanged and removes a map.
// Integers must be written as integers (no fraction, no exponent) within the signed 64-bit
// range. A top-level null leaves every field unchanged; any other non-object is an error.
struct Field {
  std::string_view name;
  std::variant<std::string*, int64_t*, std::optional<Object>*> target;
};
Status decodeRecord(std::string_view text, std::initializer_list<Field> fields);

// Unicode simple case-insensitive equality of two UTF-8 names (U+017F matches "s", U+212A "k").
bool equalUnicodeFold(std::string_view a, std::string_view b);

}  // namespace cb::json
