// The line reader's buffer size, which only tests look at.
#pragma once

#include <cstddef>

#include "connection/line_reader.h"

namespace cb {

struct LineReaderProbe {
  static size_t capacity(const LineReader& r) { return r.cap_; }
};

}  // namespace cb
