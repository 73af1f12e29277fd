// Only src/platform includes operating-system headers: every other file of src/ reaches the
// system through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// TODO(lead): remove these once their system calls have moved into src/platform.
const std::set<std::string> kNotMovedYet = {"tls", "cast", "connection"};

TEST(PlatformHeaders, NoOtherModuleIncludesSystemHeaders) {
  const std::regex systemHeader(
      R"(^\s*#\s*include\s*<(sys/|linux/|netinet/|arpa/|net/|unistd\.h|poll\.h|fcntl\.h|ifaddrs\.h|)"
      R"(signal\.h|csignal|malloc\.h|netdb\.h|winsock2\.h|ws2tcpip\.h|windows\.h|iphlpapi\.h))");
  const fs::path src = fs::path(CB_SOURCE_DIR) / "src";
  size_t scanned = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), src);
    const std::string module = rel.begin()->string();
    if (module == "platform" || kNotMovedYet.contains(module)) continue;
    const std::string ext = rel.extension().string();
    if (ext != ".h" && ext != ".cpp" && ext != ".inc") continue;
    ++scanned;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      EXPECT_FALSE(std::regex_search(line, systemHeader)) << rel.string() << ":" << n << ": " << line;
    }
  }
  EXPECT_GT(scanned, 50u);
}

}  // namespace
