// Copies standard input to standard output through the platform layer until the end of
// input, then writes the byte count to standard error and exits with the status given as the
// argument: what tests/windows/run checks at the boundary of a real process under Wine (a
// Linux pipe on each side, bytes unchanged, the end of input when the writer closes, the exit
// status).
#include <array>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "platform/stdio.h"

int main(int argc, char** argv) {
  using namespace cb::platform;
  prepareProcess();
  std::array<char, 65536> buffer;
  size_t total = 0;
  for (;;) {
    cb::Result<size_t> n = readSome(standardHandle(StandardStream::input), buffer);
    if (!n) {
      (void)writeAll(standardHandle(StandardStream::error), n.error().text() + "\n");
      exitProcess(101);
    }
    if (*n == 0) break;
    if (cb::Status s = writeAll(standardHandle(StandardStream::output), std::string_view(buffer.data(), *n)); !s) {
      (void)writeAll(standardHandle(StandardStream::error), s.error().text() + "\n");
      exitProcess(102);
    }
    total += *n;
  }
  (void)writeAll(standardHandle(StandardStream::error), std::to_string(total) + "\n");
  exitProcess(argc > 1 ? std::atoi(argv[1]) : 0);
}
