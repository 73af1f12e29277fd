/*
 * Reads JSON text into a tree of Json nodes and writes such trees back as text. parseJson() drives
 * Reader, which fills the nodes recursively, and toJson() walks them again. Numbers stay as source
 * text and are converted only when numberAt() or integerAt() asks, and object members sit in a
 * vector in arrival order. An unchanged tree therefore goes back out with the same number spelling
 * and member order, though without the whitespace. Failure is false inside Reader and an empty
 * optional outside it.
 */
#include "tools/mini_json.h"

#include <charconv>
#include <cmath>

namespace cb::testing {

namespace {

// Bounds the recursion, and so the stack, for deeply nested input. The outermost value has depth
// 0, so 64 nested empty arrays parse and 65 do not.
constexpr int kMaxDepth = 64;

// A recursive-descent reader over a bounded cursor; every step checks what is left.
struct Reader {
  std::string_view in;
  size_t pos = 0;

  bool atEnd() const { return pos >= in.size(); }
  // At the end this gives a NUL, which matches no JSON token, so callers that test for a character
  // fail there without a separate end check.
  char peek() const { return atEnd() ? '\0' : in[pos]; }
  void skipSpace() {
    while (!atEnd() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r'))
      pos++;
  }
  // Moves only on a full match. For "nullx" it accepts null, and the leftover x is refused by
  // whoever reads next.
  bool literal(std::string_view word) {
    if (in.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }

  // Expects a fresh Json, because string() appends to the text. When it returns false, the node
  // may be partly filled and has to be thrown away.
  bool value(Json& out, int depth) {
    if (depth >= kMaxDepth) return false;
    skipSpace();
    switch (peek()) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': out.kind = Json::Kind::kText; return string(out.text);
      case 't': out = Json(true); return literal("true");
      case 'f': out = Json(false); return literal("false");
      case 'n': out = Json(); return literal("null");
      default: return number(out);
    }
  }

  bool object(Json& out, int depth) {
    out = Json::object();
    pos++;
    skipSpace();
    // The empty object is handled before the loop, so the loop can insist on a member. That is
    // also what refuses the trailing comma in {"a":1,}.
    if (peek() == '}') return pos++, true;
    for (;;) {
      skipSpace();
      std::string name;
      if (peek() != '"' || !string(name)) return false;
      skipSpace();
      if (peek() != ':') return false;
      pos++;
      Json v;
      if (!value(v, depth + 1)) return false;
      // Duplicate names are all kept. For {"a":1,"a":2} find() returns the 1, while toJson()
      // writes both.
      out.members.emplace_back(std::move(name), std::move(v));
      skipSpace();
      if (peek() == ',') {
        pos++;
      } else if (peek() == '}') {
        return pos++, true;
      } else {
        return false;
      }
    }
  }

  bool array(Json& out, int depth) {
    out = Json::array();
    pos++;
    skipSpace();
    // Same scheme as object(): after a comma a value must follow, so [1,] fails when number()
    // meets the bracket.
    if (peek() == ']') return pos++, true;
    for (;;) {
      Json v;
      if (!value(v, depth + 1)) return false;
      out.items.push_back(std::move(v));
      skipSpace();
      if (peek() == ',') {
        pos++;
      } else if (peek() == ']') {
        return pos++, true;
      } else {
        return false;
      }
    }
  }

  bool hex4(uint32_t& v) {
    // Checked once up front, so the four reads below stay inside the input.
    if (in.size() - pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; i++) {
      char c = in[pos++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Puts the high bits in the lead byte and six bits in each byte after it: U+00E9 becomes C3 A9.
  // The caller has already replaced surrogates, which have no valid UTF-8 form.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Bytes other than escapes are taken as they are; a lone surrogate escape reads as U+FFFD.
  bool string(std::string& out) {
    pos++;
    for (;;) {
      if (atEnd()) return false;
      char c = in[pos++];
      if (c == '"') return true;
      // Raw control characters must be escaped in JSON. Without the cast, bytes from 0x80 up would
      // be negative where char is signed and would be refused too.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return false;
      switch (in[pos++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00 && in.substr(pos, 2) == "\\u") {
            size_t back = pos;
            pos += 2;
            uint32_t low;
            if (!hex4(low)) return false;
            if (low >= 0xdc00 && low < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else {
              pos = back;  // the second escape stands on its own
            }
          }
          appendUtf8(out, cp >= 0xd800 && cp < 0xe000 ? 0xfffd : cp);
          break;
        }
        default: return false;
      }
    }
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar and keeps the text without converting it, so 1.0 is echoed as 1.0 and size
  // or precision does not matter here.
  bool number(Json& out) {
    size_t start = pos;
    if (peek() == '-') pos++;
    // A leading zero ends the integer part. In 012 the rest is left over and makes the surrounding
    // parse fail.
    if (peek() == '0') {
      pos++;
    } else if (isDigit(peek())) {
      while (isDigit(peek())) pos++;
    } else {
      return false;
    }
    if (peek() == '.') {
      pos++;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) pos++;
    }
    if (peek() == 'e' || peek() == 'E') {
      pos++;
      if (peek() == '+' || peek() == '-') pos++;
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) pos++;
    }
    out.kind = Json::Kind::kNumber;
    out.text = std::string(in.substr(start, pos - start));
    return true;
  }
};

}  // namespace

Json::Json(double v) : kind(Kind::kNumber) {
  if (!std::isfinite(v)) v = 0;  // JSON has no spelling for these
  char buf[32];
  // Gives the shortest text that reads back as the same double, such as 0.05 or 1. to_chars writes
  // no terminator, so the length comes from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  text.assign(buf, r.ptr);
}

Json Json::object(std::initializer_list<Member> list) {
  Json j;
  j.kind = Kind::kObject;
  j.members = list;
  return j;
}

Json Json::array(std::vector<Json> elements) {
  Json j;
  j.kind = Kind::kArray;
  j.items = std::move(elements);
  return j;
}

// Returns null for anything but an object, so the typed getters can be called on any node. The
// pointer looks into members, and a later set() that appends may invalidate it.
const Json* Json::find(std::string_view name) const {
  if (kind != Kind::kObject) return nullptr;
  for (const auto& m : members)
    if (m.first == name) return &m.second;
  return nullptr;
}

// Replacing keeps the member's position; a new name goes to the end. The kind is not checked, so
// call it on objects: other kinds do not write their members.
void Json::set(std::string_view name, Json value) {
  for (auto& m : members) {
    if (m.first == name) {
      m.second = std::move(value);
      return;
    }
  }
  members.emplace_back(std::string(name), std::move(value));
}

// Absent and wrong kind look the same here and in the other getters. A caller that must tell them
// apart also asks find(), as SET_VOLUME does.
std::optional<std::string> Json::stringAt(std::string_view name) const {
  const Json* v = find(name);
  if (!v || v->kind != Kind::kText) return std::nullopt;
  return v->text;
}

std::optional<double> Json::numberAt(std::string_view name) const {
  const Json* v = find(name);
  if (!v || v->kind != Kind::kNumber) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(v->text.data(), v->text.data() + v->text.size(), d);
  // A number too large for a double, such as 1e999, counts as absent.
  if (r.ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<int64_t> Json::integerAt(std::string_view name) const {
  const Json* v = find(name);
  if (!v || v->kind != Kind::kNumber) return std::nullopt;
  int64_t n = 0;
  const char* end = v->text.data() + v->text.size();
  auto r = std::from_chars(v->text.data(), end, n);
  // The whole text must be an integer: 1.0 and 1e3 stop early, and values beyond 64 bits overflow,
  // so each gives nothing.
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return n;
}

std::optional<bool> Json::boolAt(std::string_view name) const {
  const Json* v = find(name);
  if (!v || v->kind != Kind::kBool) return std::nullopt;
  return v->boolean;
}

std::optional<Json> parseJson(std::string_view text) {
  Reader r{text};
  Json out;
  if (!r.value(out, 0)) return std::nullopt;
  r.skipSpace();
  // Only whitespace may follow the value, so "{} x" is refused as a whole.
  if (!r.atEnd()) return std::nullopt;
  return out;
}

std::string quoteJson(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : bytes) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters and pass through
    // unchanged.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

// Commas go before each element but the first, and no spaces are written, which gives the compact
// form the tests compare against.
void write(const Json& v, std::string& out) {
  switch (v.kind) {
    case Json::Kind::kNull: out += "null"; break;
    case Json::Kind::kBool: out += v.boolean ? "true" : "false"; break;
    case Json::Kind::kNumber: out += v.text; break;
    case Json::Kind::kText: out += quoteJson(v.text); break;
    case Json::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i) out += ',';
        write(v.items[i], out);
      }
      out += ']';
      break;
    case Json::Kind::kObject:
      out += '{';
      for (size_t i = 0; i < v.members.size(); i++) {
        if (i) out += ',';
        out += quoteJson(v.members[i].first);
        out += ':';
        write(v.members[i].second, out);
      }
      out += '}';
      break;
  }
}

}  // namespace

std::string toJson(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace cb::testing
