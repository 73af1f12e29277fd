// The executables that binary-level tests run. By default the build's own castbridge and
// castbridge-testroots; another build's when CB_TEST_BINARIES names its directory (the static
// release, or an aarch64 build), started through CB_TEST_WRAPPER when that is set (for
// example qemu-aarch64-static). The test programs themselves stay native.
#pragma once

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <string>
#include <vector>

namespace cb::testing {

inline std::string productDirectory() {
  const char* dir = std::getenv("CB_TEST_BINARIES");
  return dir && *dir ? dir : CB_BINARY_DIR;
}

// "castbridge" or "castbridge-testroots" in the directory above.
inline std::string productPath(const std::string& name) { return productDirectory() + "/" + name; }

// The wrapper's path, or empty when the products run directly.
inline std::string productWrapper() {
  const char* w = std::getenv("CB_TEST_WRAPPER");
  return w ? w : "";
}

// The argument vector that runs product `name` with `args`, the wrapper first when there is one.
inline std::vector<std::string> productCommand(const std::string& name,
                                               const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv;
  if (!productWrapper().empty()) argv.push_back(productWrapper());
  argv.push_back(productPath(name));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// True for an ELF executable without a program interpreter: nothing is loaded before it, so
// preloaded libraries (faketime) do not reach it, and it runs in an empty root.
inline bool isStaticExecutable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh;
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) return false;
  }
  return true;
}

}  // namespace cb::testing
