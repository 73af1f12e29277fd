// Feeds arbitrary bytes to every JSON reader and checks that they agree with one another:
// decode succeeds only on valid text, compaction keeps text valid and means the same, written
// values read back equal, and record reading never accepts what the validity test refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "support/json.h"

using namespace cb::json;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  bool isValid = valid(text);
  auto decoded = decode(text);
  // Decoding refuses valid text only for a number beyond the double range.
  if (decoded.ok()) check(isValid);
  if (isValid && !decoded.ok()) check(decoded.error().text().rfind("number ", 0) == 0);

  if (isValid) {
    std::string compact;
    appendCompactRaw(compact, text);
    check(valid(compact));
    std::string again;
    appendCompactRaw(again, compact);
    check(again == compact);
    auto fromCompact = decode(compact);
    check(fromCompact.ok() == decoded.ok());
    if (decoded.ok()) check(*fromCompact == *decoded);
  }

  if (decoded.ok()) {
    auto written = encode(*decoded);
    check(written.ok());
    check(valid(*written));
    auto reread = decode(*written);
    check(reread.ok() && *reread == *decoded);
    auto rewritten = encode(*reread);
    check(rewritten.ok() && *rewritten == *written);
  }

  int64_t id = 0;
  std::string ns, destination;
  std::optional<Object> payload;
  cb::Status record = decodeRecord(text, {{"id", &id}, {"namespace", &ns}, {"destination", &destination},
                                          {"payload", &payload}});
  if (record.ok()) check(isValid);
  if (payload) check(encode(Value(*payload)).ok());

  size_t half = size / 2;
  check(equalUnicodeFold(text.substr(0, half), text.substr(half)) == equalUnicodeFold(text.substr(half), text.substr(0, half)));
  return 0;
}
