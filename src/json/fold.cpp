// Unicode simple case folding for matching member names.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"
#include "json/json.h"

namespace cb::json {

namespace {

struct FoldRun {
  uint32_t first;
  uint16_t count;
  uint8_t stride;
  int32_t offset;
};

constexpr FoldRun kFoldRuns[] = {
#include "json/casefold_table.inc"
};

uint32_t fold(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // The last run whose first code point is <= cp.
  auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), cp,
                             [](uint32_t c, const FoldRun& r) { return c < r.first; });
  if (it == std::begin(kFoldRuns)) return cp;
  const FoldRun& r = *std::prev(it);
  uint32_t k = cp - r.first;
  if (k % r.stride != 0 || k / r.stride >= r.count) return cp;
  return static_cast<uint32_t>(static_cast<int64_t>(cp) + r.offset);
}

// The next scalar value; a byte that does not begin a valid sequence reads as U+FFFD.
uint32_t nextScalar(const unsigned char*& p, const unsigned char* end) {
  uint32_t cp = 0;
  size_t n = utf8Length(p, end, &cp);
  if (n == 0) {
    ++p;
    return 0xFFFD;
  }
  p += n;
  return cp;
}

}  // namespace

bool equalUnicodeFold(std::string_view a, std::string_view b) {
  auto pa = reinterpret_cast<const unsigned char*>(a.data());
  auto pb = reinterpret_cast<const unsigned char*>(b.data());
  auto ea = pa + a.size();
  auto eb = pb + b.size();
  while (pa < ea && pb < eb) {
    if (*pa < 0x80 && *pb < 0x80) {
      if (fold(*pa++) != fold(*pb++)) return false;
      continue;
    }
    if (fold(nextScalar(pa, ea)) != fold(nextScalar(pb, eb))) return false;
  }
  return pa == ea && pb == eb;
}

}  // namespace cb::json
