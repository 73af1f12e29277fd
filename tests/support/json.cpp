#include "support/json.h"

#include "json/reader.h"

namespace cb::json {

Result<std::string> encode(const Value& value) {
  std::string out;
  if (Status s = appendEncoded(out, value); !s) return s.error();
  return out;
}

Result<Value> decode(std::string_view text) {
  detail::Reader r(text);
  Value v;
  if (Status s = r.value(0, v); !s) return s.error();
  if (Status s = r.finish(); !s) return s.error();
  return v;
}

}  // namespace cb::json
