// The reading conventions: one value per text, generic values, records with case-folded member
// matching, and the validity test. Nesting is tracked with explicit stacks, never recursion.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/quote.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/small_stack.h"

namespace cb::json {

// Builds scalars straight into their slot instead of through a temporary Value.
struct detail::ValueAccess {
  static std::string& string(Value& v) { return v.v_.emplace<std::string>(); }
  static void number(Value& v, double d) { v.v_.emplace<double>(d); }
  static void boolean(Value& v, bool b) { v.v_.emplace<bool>(b); }
};

std::string detail::quoteChar(unsigned char c) {
  // The form of the reader's error texts: inside single quotes `"` and `\` stand bare and only
  // `'` takes a backslash; everything else is quoted as quoteText quotes a byte.
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else {
    appendQuotedByte(out, c);
  }
  out += '\'';
  return out;
}

namespace {

using detail::quoteChar;
using detail::Reader;

// The kind of a value by its first byte, for type errors.
const char* kindName(unsigned char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

// A number longer than this is cut short in error texts.
constexpr size_t kQuotedNumberLimit = 40;

std::string shortNumber(std::string_view token) {
  if (token.size() <= kQuotedNumberLimit) return std::string(token);
  return std::string(token.substr(0, kQuotedNumberLimit)) + "...";
}

// A token of at most 15 digits without fraction or exponent, the bulk of the numbers in
// commands, is exact as a double: no rounding is needed.
bool smallInteger(std::string_view token, double& d) {
  size_t i = token[0] == '-' ? 1 : 0;
  if (token.size() - i > 15) return false;
  uint64_t v = 0;
  for (size_t j = i; j < token.size(); ++j) {
    unsigned c = static_cast<unsigned char>(token[j]) - '0';
    if (c > 9) return false;
    v = v * 10 + c;
  }
  d = static_cast<double>(v);
  if (i) d = -d;  // "-0" reads as negative zero
  return true;
}

Result<double> toDouble(std::string_view token) {
  double d = 0;
  if (smallInteger(token, d)) return d;
  auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  if (r.ec == std::errc()) return d;
  // Out of range: a value too small for a double reads as the nearest one (zero or a
  // subnormal), a value too large is refused.
  std::string copy(token);
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return Error("number " + shortNumber(token) + " out of range");
  return d;
}

const Field* matchField(std::string_view name, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  for (const Field& f : fields) {
    if (equalUnicodeFold(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace

// skip and value walk the same grammar on purpose apart: checking a payload must not build
// values, and building must not walk the text twice.
Status detail::Reader::skip(int depth) {
  // One byte per open container: '}' or ']' that closes it.
  std::string open;
  for (;;) {
    // A value starts here.
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    unsigned char c = peek();
    if (c == '{' || c == '[') {
      if (Status s = enter(depth + static_cast<int>(open.size())); !s) return s;
      if (c == '{') {
        if (peek() != '}') {
          open += '}';
          Status s = memberKey(nullptr);
          if (!s) return s;
          continue;
        }
      } else if (peek() != ']') {
        open += ']';
        continue;
      }
      ++p_;  // empty container
    } else if (c == '"') {
      Status s = string(nullptr);
      if (!s) return s;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return n.error();
    } else if (c == 't' || c == 'f' || c == 'n') {
      Status s = literal(c == 't' ? "true" : c == 'f' ? "false" : "null");
      if (!s) return s;
    } else {
      return invalid("looking for beginning of value");
    }
    // A value ended: continue or close the containers around it.
    for (;;) {
      if (open.empty()) return ok();
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      c = peek();
      if (c == ',') {
        ++p_;
        if (open.back() == '}') {
          Status s = memberKey(nullptr);
          if (!s) return s;
        }
        break;
      }
      if (c != static_cast<unsigned char>(open.back())) {
        return invalid(open.back() == '}' ? "after object key:value pair" : "after array element");
      }
      ++p_;
      open.pop_back();
    }
  }
}

Status detail::Reader::value(int depth, Value& root) {
  // Values are read straight into their place: the member or element is made first, then
  // filled, so nothing is moved after it is read. `open` holds the containers being read.
  detail::SmallStack<Value*, 32> open;
  Value* slot = &root;
  std::string key;
  for (;;) {
    // A value starts here. A repeated member name replaces what its slot held.
    if (!slot->isNull()) *slot = Value();
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    unsigned char c = peek();
    if (c == '{' || c == '[') {
      if (Status s = enter(depth + static_cast<int>(open.size())); !s) return s;
      if (c == '{') {
        Object& o = slot->asObject();
        if (peek() == '}') {
          ++p_;
        } else {
          key.clear();
          Status s = memberKey(&key);
          if (!s) return s;
          open.push(slot);
          slot = &o.try_emplace(std::move(key)).first->second;
          continue;
        }
      } else {
        Array& a = slot->asArray();
        if (peek() == ']') {
          ++p_;
        } else {
          open.push(slot);
          slot = &a.emplace_back();
          continue;
        }
      }
    } else if (c == '"') {
      Status st = string(&detail::ValueAccess::string(*slot));
      if (!st) return st;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return n.error();
      auto d = toDouble(*n);
      if (!d) return d.error();
      detail::ValueAccess::number(*slot, *d);
    } else if (c == 't' || c == 'f' || c == 'n') {
      Status s = literal(c == 't' ? "true" : c == 'f' ? "false" : "null");
      if (!s) return s;
      if (c != 'n') detail::ValueAccess::boolean(*slot, c == 't');
    } else {
      return invalid("looking for beginning of value");
    }
    // A value ended: go on to the next member or element, or close the containers it ends.
    for (;;) {
      if (open.empty()) return ok();
      Value* top = open.back();
      bool isObject = top->kind() == Value::Kind::kObject;
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      c = peek();
      if (c == ',') {
        ++p_;
        if (isObject) {
          key.clear();
          Status s = memberKey(&key);
          if (!s) return s;
          slot = &top->asObject().try_emplace(std::move(key)).first->second;
        } else {
          // Growing the array may move its elements; no pointer to them is held here.
          slot = &top->asArray().emplace_back();
        }
        break;
      }
      if (c != (isObject ? '}' : ']')) {
        return invalid(isObject ? "after object key:value pair" : "after array element");
      }
      ++p_;
      open.pop();
    }
  }
}

Status detail::Reader::member(const Field& f, Status& kindError) {
  if (atEnd()) return unexpectedEnd();
  unsigned char c = peek();
  auto refuse = [&](const std::string& what, const char* type) {
    if (kindError) {
      kindError = Error("cannot read " + what + " into " + type + " field " + std::string(f.name));
    }
  };
  if (c == 'n') {
    Status s = literal("null");
    if (!s) return s;
    // null leaves a text or an integer as it was and removes a map.
    if (auto* m = std::get_if<std::optional<Object>*>(&f.target)) (*m)->reset();
    return ok();
  }
  if (auto* t = std::get_if<std::string*>(&f.target)) {
    if (c != '"') {
      refuse(kindName(c), "string");
      return skip(1);
    }
    (*t)->clear();
    return string(*t);
  }
  if (auto* t = std::get_if<int64_t*>(&f.target)) {
    if (c != '-' && !isDigit(c)) {
      refuse(kindName(c), "integer");
      return skip(1);
    }
    auto token = number();
    if (!token) return token.error();
    int64_t v = 0;
    auto r = std::from_chars(token->data(), token->data() + token->size(), v);
    // Integers are written as integers: a fraction or an exponent is refused, not rounded.
    if (r.ec != std::errc() || r.ptr != token->data() + token->size()) {
      refuse("number " + shortNumber(*token), "integer");
      return ok();
    }
    **t = v;
    return ok();
  }
  auto* m = std::get<std::optional<Object>*>(f.target);
  if (c != '{') {
    refuse(kindName(c), "object");
    return skip(1);
  }
  Value v;
  Status s = value(1, v);
  if (!s) return s;
  Object& read = v.asObject();
  if (!m->has_value()) {
    *m = std::move(read);
  } else {
    // A repeated map member adds to the map read before; the later value wins.
    for (auto& [name, member] : read) (*m)->insert_or_assign(name, std::move(member));
  }
  return ok();
}


bool valid(std::string_view text) {
  Reader r(text);
  return r.skip(0).ok() && r.finish().ok();
}

Status decodeRecord(std::string_view text, std::initializer_list<Field> fields) {
  Reader r(text);
  r.skipSpace();
  if (r.atEnd()) return r.unexpectedEnd();
  unsigned char first = r.peek();
  if (first != '{') {
    // null leaves the record as it is; any other value is checked, then refused.
    Status s = r.skip(0);
    if (!s) return s;
    s = r.finish();
    if (!s) return s;
    if (first == 'n') return ok();
    return Error(std::string("cannot read ") + kindName(first) + " into record");
  }
  // A member of the wrong kind does not stop the reading: a syntax error later in the text
  // is what the caller hears about first, and the first kind error otherwise.
  Status kindError;
  r.advance();  // '{'
  r.skipSpace();
  if (r.atEnd()) return r.unexpectedEnd();
  if (r.peek() == '}') {
    r.advance();
  } else {
    for (;;) {
      std::string key;
      Status s = r.memberKey(&key);
      if (!s) return s;
      const Field* f = matchField(key, fields);
      s = f ? r.member(*f, kindError) : r.skip(1);
      if (!s) return s;
      r.skipSpace();
      if (r.atEnd()) return r.unexpectedEnd();
      unsigned char c = r.peek();
      r.advance();
      if (c == ',') continue;
      if (c == '}') break;
      r.back();
      return r.invalid("after object key:value pair");
    }
  }
  Status s = r.finish();
  if (!s) return s;
  if (!kindError) return kindError;
  return ok();
}

}  // namespace cb::json
