// The stdin line reader on arbitrary input, with a tiny buffer so that growth, compaction and
// the limit are all reached: the lines must be exactly the input's lines, or fail at the limit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connection/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kStart = 3, kLimit = 64;
  int fd = memfd_create("lines", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  lseek(fd, 0, SEEK_SET);

  std::string_view in(reinterpret_cast<const char*>(data), size);
  cb::LineReader reader(fd, kStart, kLimit);
  for (;;) {
    auto line = reader.next();
    size_t lf = in.find('\n');
    size_t raw = lf == std::string_view::npos ? in.size() : lf;
    if (!line) {
      // Only a line that does not fit with its line feed may fail.
      if (raw + 1 <= kLimit && !(lf == std::string_view::npos && raw == kLimit)) std::abort();
      if (line.error().text() != "line too long") std::abort();
      break;
    }
    if (!*line) {
      if (!in.empty()) std::abort();
      break;
    }
    std::string_view want = in.substr(0, raw);
    if (lf != std::string_view::npos && !want.empty() && want.back() == '\r') want.remove_suffix(1);
    if (**line != want || raw >= kLimit) std::abort();
    in.remove_prefix(lf == std::string_view::npos ? raw : raw + 1);
  }
  close(fd);
  return 0;
}
