// The program's command-line arguments as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace cb::platform {

// argv[1] to argv[argc - 1] as UTF-8. On POSIX the bytes of argv unchanged. On Windows argv
// holds the arguments in the ANSI code page, which loses every character outside it, so they
// are taken from the UTF-16 command line instead (GetCommandLineW, split as the C runtime
// splits it); an unpaired surrogate becomes U+FFFD.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace cb::platform
