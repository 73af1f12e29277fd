// Writes each argument, as programArguments gives it, on a line of its own: what
// tests/windows/run compares with the arguments it passed through Wine.
#include <string>

#include "platform/arguments.h"
#include "platform/process.h"
#include "platform/stdio.h"

int main(int argc, char** argv) {
  using namespace cb::platform;
  prepareProcess();
  std::string out;
  for (const std::string& a : programArguments(argc, argv)) out += a + "\n";
  exitProcess(writeAll(standardHandle(StandardStream::output), out) ? 0 : 1);
}
