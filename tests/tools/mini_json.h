// A small JSON value for the test tools: read strictly with bounded nesting, written compactly.
//
// Kept apart from src/json on purpose (the tools must not share the product's mistakes). Objects
// keep their members in input order, repeats included, and numbers keep their spelling, so a
// value read and written again comes out as the same compact text. Not for speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cb::testing {

struct Json {
  enum class Kind { kNull, kBool, kNumber, kText, kArray, kObject };
  using Member = std::pair<std::string, Json>;

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;              // a number's spelling, or a string's UTF-8 bytes
  std::vector<Json> items;       // array elements
  std::vector<Member> members;   // object members, in order

  Json() = default;
  Json(bool b) : kind(Kind::kBool), boolean(b) {}
  Json(int v) : Json(static_cast<int64_t>(v)) {}
  Json(int64_t v) : kind(Kind::kNumber), text(std::to_string(v)) {}
  Json(double v);  // shortest round-trip spelling
  Json(const char* s) : kind(Kind::kText), text(s) {}
  Json(std::string s) : kind(Kind::kText), text(std::move(s)) {}
  Json(std::string_view s) : kind(Kind::kText), text(s) {}

  static Json object(std::initializer_list<Member> list = {});
  static Json array(std::vector<Json> elements = {});

  bool isObject() const { return kind == Kind::kObject; }
  // The first member with this name, or nullptr (also for non-objects).
  const Json* find(std::string_view name) const;
  // Replaces the first member with this name, or appends one.
  void set(std::string_view name, Json value);

  // Typed views of a member; nullopt when absent or of another kind.
  std::optional<std::string> stringAt(std::string_view name) const;
  std::optional<double> numberAt(std::string_view name) const;
  std::optional<int64_t> integerAt(std::string_view name) const;  // no fraction or exponent
  std::optional<bool> boolAt(std::string_view name) const;
};

// One JSON value with optional surrounding white space; nullopt when the text is not exactly
// that, or nests deeper than 64 levels.
std::optional<Json> parseJson(std::string_view text);

// Compact text. Strings escape '"', '\\' and control characters; other bytes pass as they are.
std::string toJson(const Json& value);
// A string literal for `bytes`, escaped as toJson does.
std::string quoteJson(std::string_view bytes);

}  // namespace cb::testing
