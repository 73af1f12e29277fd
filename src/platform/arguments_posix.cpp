/*
 * Copies the arguments after the program name; an argc of 0 or 1 gives an empty list.
 */
#include "platform/arguments.h"

namespace cb::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace cb::platform
