// "Nothing installed" tested as such: the executable alone in an empty directory, run there with
// chroot, so that no loader, shared library, configuration or device file can be found. With
// CB_TEST_WRAPPER (qemu-aarch64-static for the aarch64 build) the emulator is copied beside it.
// Needs root for chroot and a static executable; otherwise the test skips and says why.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/child_process.h"
#include "tools/fake_receiver.h"
#include "tools/product_binary.h"

namespace cb::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The wrapper named by CB_TEST_WRAPPER, found in PATH when it is a bare name.
std::string wrapperFile() {
  std::string w = productWrapper();
  if (w.empty() || w.find('/') != std::string::npos) return w;
  for (const char* p = std::getenv("PATH"); p && *p;) {
    const char* end = p;
    while (*end && *end != ':') ++end;
    fs::path candidate = fs::path(std::string(p, end)) / w;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    p = *end ? end + 1 : end;
  }
  return w;
}

class EmptyRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    const std::string binary = productPath("castbridge");
    if (!isStaticExecutable(binary))
      GTEST_SKIP() << binary << " is not a static executable (configure with -DCB_STATIC=ON, or "
                   << "set CB_TEST_BINARIES to the directory of a static build)";
    const std::string wrapper = wrapperFile();
    if (!wrapper.empty() && !isStaticExecutable(wrapper))
      GTEST_SKIP() << wrapper << " is not static, so it cannot run in an empty root";

    char pattern[] = "/tmp/castbridge-empty-root-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::copy_file(binary, root_ / "castbridge");
    if (!wrapper.empty()) {
      fs::copy_file(wrapper, root_ / fs::path(wrapper).filename());
      prefix_ = {"/" + fs::path(wrapper).filename().string()};
    }
    const auto entries = std::distance(fs::directory_iterator(root_), fs::directory_iterator{});
    ASSERT_EQ(entries, wrapper.empty() ? 1 : 2);
  }

  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/sbin/chroot", root_.string()};
    argv.insert(argv.end(), prefix_.begin(), prefix_.end());
    argv.push_back("/castbridge");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  fs::path root_;
  std::vector<std::string> prefix_;  // the emulator inside the root, when there is one
};

TEST_F(EmptyRoot, NoArgumentIsTheUsageError) {
  ChildProcess child(command({}));
  auto o = child.finish(30s);
  EXPECT_EQ(o.out, "{\"error\":\"expected discover, discover-fcast or address and port\",\"event\":\"error\"}\n");
  EXPECT_EQ(o.err, "expected discover, discover-fcast or address and port\n");
  EXPECT_EQ(o.status, 1);
}

// TLS, the random nonce and the certificate checks all work without a file: the fake
// receiver's device chain ends at a test root, which the packaged roots do not trust.
TEST_F(EmptyRoot, RelayAuthenticatesAndRefusesAChainThatIsNotCastSigned) {
  FakeReceiver rx;
  ChildProcess child(command({rx.host(), std::to_string(rx.port())}));
  ASSERT_TRUE(rx.authenticate(10s));
  auto o = child.finish(30s);
  const std::string text =
      "untrusted Cast device certificate: x509: certificate signed by unknown authority";
  EXPECT_EQ(o.out, "{\"code\":\"CAST_UNTRUSTED_CERTIFICATE\",\"error\":\"" + text + "\",\"event\":\"error\"}\n");
  EXPECT_EQ(o.err, text + "\n");
  EXPECT_EQ(o.status, 1);
  CastFrame f;
  EXPECT_EQ(rx.read(f, 5s), ReadStatus::kClosedWithAlert);
}

}  // namespace
}  // namespace cb::testing
