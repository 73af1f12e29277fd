#include <utility>
#include <vector>

#include "json/json.h"

namespace cb::json {

Value::Value(bool b) : v_(b) {}
Value::Value(double d) : v_(d) {}
Value::Value(int i) : v_(int64_t{i}) {}
Value::Value(int64_t i) : v_(i) {}
Value::Value(const char* s) : v_(std::string(s ? s : "")) {}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}

namespace {

inline bool isNonEmptyContainer(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kArray: return !v.asArray().empty();
    case Value::Kind::kObject: return !v.asObject().empty();
    case Value::Kind::kRecord: return !v.asRecord().empty();
    default: return false;
  }
}

}  // namespace

Value::Value(const Value& other) {
  // Each job fills one destination with a copy of one source; containers are sized first so
  // that the slots the jobs point at do not move.
  struct Job {
    const Value* from;
    Value* to;
  };
  std::vector<Job> jobs{{&other, this}};
  while (!jobs.empty()) {
    Job j = jobs.back();
    jobs.pop_back();
    if (const Array* a = std::get_if<Array>(&j.from->v_)) {
      Array& to = j.to->v_.emplace<Array>(a->size());
      for (size_t i = 0; i < a->size(); ++i) jobs.push_back({&(*a)[i], &to[i]});
    } else if (const Object* o = std::get_if<Object>(&j.from->v_)) {
      Object& to = j.to->v_.emplace<Object>();
      for (const auto& [name, v] : *o) jobs.push_back({&v, &to.emplace_hint(to.end(), name, Value())->second});
    } else if (const RecordMembers* r = std::get_if<RecordMembers>(&j.from->v_)) {
      Members& to = j.to->v_.emplace<RecordMembers>().members;
      to.resize(r->members.size());
      for (size_t i = 0; i < to.size(); ++i) {
        to[i].first = r->members[i].first;
        jobs.push_back({&r->members[i].second, &to[i].second});
      }
    } else {
      // Scalars hold no Value, so the variant's own copy does not recurse.
      j.to->v_ = j.from->v_;
    }
  }
}

Value::Value(Value&& other) noexcept : v_(std::move(other.v_)) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (isNonEmptyContainer(*this)) {
    // Taking the old contents out first lets ~Value dismantle them without recursion.
    Value old(std::move(*this));
    v_ = std::move(other.v_);
  } else {
    v_ = std::move(other.v_);
  }
  return *this;
}

// Values up to this many levels deep are destroyed by plain recursion, which costs nothing
// extra; deeper ones are taken apart with a work list.
constexpr int kRecursiveDestroyDepth = 64;

Value::~Value() {
  if (!isNonEmptyContainer(*this)) return;
  thread_local int depth = 0;
  if (depth < kRecursiveDestroyDepth) {
    ++depth;
    v_ = std::monostate{};  // the children's destructors run here, one level deeper
    --depth;
    return;
  }
  // Move every nested container out into one work list, then take each apart in turn: every
  // value is destroyed only once its own children have been moved out.
  std::vector<Value> work;
  auto takeChildren = [&work](Value& v) {
    auto take = [&work](Value& c) {
      if (isNonEmptyContainer(c)) work.push_back(std::move(c));
    };
    if (auto* a = std::get_if<Array>(&v.v_)) {
      for (auto& c : *a) take(c);
      a->clear();
    } else if (auto* o = std::get_if<Object>(&v.v_)) {
      for (auto& [n, c] : *o) take(c);
      o->clear();
    } else if (auto* r = std::get_if<RecordMembers>(&v.v_)) {
      for (auto& [n, c] : r->members) take(c);
      r->members.clear();
    }
  };
  takeChildren(*this);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    takeChildren(v);
  }
}

Value Value::record(Members m) {
  Value v;
  v.v_ = RecordMembers{std::move(m)};
  return v;
}

// Accessors of the wrong kind read as the empty value of the asked kind; the mutable ones
// first turn this value into that empty value, so a caller can build in place.
bool Value::asBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b && *b;
}

double Value::asNumber() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return 0;
}

int64_t Value::asInteger() const {
  const int64_t* i = std::get_if<int64_t>(&v_);
  return i ? *i : 0;
}

const std::string& Value::asString() const {
  static const std::string empty;
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  return empty;
}

const Array& Value::asArray() const {
  static const Array empty;
  const Array* a = std::get_if<Array>(&v_);
  return a ? *a : empty;
}

Array& Value::asArray() {
  if (!std::holds_alternative<Array>(v_)) v_ = Array{};
  return std::get<Array>(v_);
}

const Object& Value::asObject() const {
  static const Object empty;
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : empty;
}

Object& Value::asObject() {
  if (!std::holds_alternative<Object>(v_)) v_ = Object{};
  return std::get<Object>(v_);
}

const Members& Value::asRecord() const {
  static const Members empty;
  const RecordMembers* r = std::get_if<RecordMembers>(&v_);
  return r ? r->members : empty;
}

}  // namespace cb::json
