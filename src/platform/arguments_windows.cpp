#include <windows.h>

#include "platform/arguments.h"

// msvcrt's own split of the UTF-16 command line, the one that made argv: the same rules for
// quotes and backslashes, without shell32's CommandLineToArgvW (a large DLL to load).
namespace {
struct StartupInfo {
  int newMode;
};
}  // namespace
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                              StartupInfo* info);

namespace cb::platform {
namespace {

std::string utf8(const wchar_t* text) {
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** env = nullptr;
  StartupInfo info{0};
  std::vector<std::string> args;
  if (__wgetmainargs(&count, &wide, &env, 0, &info) != 0 || wide == nullptr) {
    // Out of memory: the ANSI split is all there is.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(utf8(wide[i]));
  return args;
}

}  // namespace cb::platform
