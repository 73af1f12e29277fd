// Whole-text JSON entry points and value equality for tests. The program writes values with
// appendEncoded and reads only records (decodeRecord) and the validity test; these serve tests
// that look at the writing and reading rules one value at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace cb::json {

// appendEncoded into a fresh text.
Result<std::string> encode(const Value& value);

// Same kind and same contents, members in order; a work list instead of recursion, so values
// nested kMaxDepth deep compare too.
bool operator==(const Value& a, const Value& b);

// Reads one JSON value as a generic value: objects as Object (a repeated name: the later value
// wins), arrays as Array, numbers as double, null as the null value.
Result<Value> decode(std::string_view text);

}  // namespace cb::json
