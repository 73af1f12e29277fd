/*
 * Gives tests whole-text encoding and decoding of JSON values, and an equality that walks two
 * values side by side. The comparison keeps pairs of pointers into both values on a stack, returns
 * false at the first difference and true once the stack is empty.
 */
#include "support/json.h"

#include <utility>
#include <vector>

#include "json/reader.h"

namespace cb::json {

Result<std::string> encode(const Value& value) {
  std::string out;
  if (Status s = appendEncoded(out, value); !s) return s.error();
  return out;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pairs{{&a, &b}};
  while (!pairs.empty()) {
    auto [x, y] = pairs.back();
    pairs.pop_back();
    // Must come before the accessors, which are chosen by the kind of x alone and used on y too.
    // An integer and a number are therefore unequal even when both stand for 1.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        if (x->asBool() != y->asBool()) return false;
        break;
      case Value::Kind::kNumber:
        if (x->asNumber() != y->asNumber()) return false;
        break;
      case Value::Kind::kInteger:
        if (x->asInteger() != y->asInteger()) return false;
        break;
      case Value::Kind::kString:
        if (x->asString() != y->asString()) return false;
        break;
      case Value::Kind::kArray: {
        const Array& p = x->asArray();
        const Array& q = y->asArray();
        if (p.size() != q.size()) return false;
        for (size_t i = 0; i < p.size(); ++i) pairs.push_back({&p[i], &q[i]});
        break;
      }
      case Value::Kind::kObject: {
        const Object& o = x->asObject();
        const Object& q = y->asObject();
        // Equal sizes let the loop test only i against its end; j cannot run past its own.
        if (o.size() != q.size()) return false;
        for (auto i = o.begin(), j = q.begin(); i != o.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          pairs.push_back({&i->second, &j->second});
        }
        break;
      }
      case Value::Kind::kRecord: {
        const Members& m = x->asRecord();
        const Members& n = y->asRecord();
        if (m.size() != n.size()) return false;
        for (size_t i = 0; i < m.size(); ++i) {
          // Members are compared by position, so two records with the same members in another
          // order are unequal.
          if (m[i].first != n[i].first) return false;
          pairs.push_back({&m[i].second, &n[i].second});
        }
        break;
      }
    }
  }
  return true;
}

Result<Value> decode(std::string_view text) {
  detail::Reader r(text);
  Value v;
  if (Status s = r.value(0, v); !s) return s.error();
  // The value alone is not enough: decode succeeds only if the reader also accepts the end of the
  // text after it.
  if (Status s = r.finish(); !s) return s.error();
  return v;
}

}  // namespace cb::json
