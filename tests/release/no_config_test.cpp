// No OpenSSL configuration reaches the executables: OPENSSL_CONF names a file that, if it were
// loaded, would make OpenSSL's initialisation fail (a provider module that does not exist, with
// the diagnostics that turn such a failure into an error). Both executables must still complete
// the TLS handshake: castbridge-testroots authenticates the fake receiver, castbridge refuses
// its test chain only after the handshake.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "connection/relay_harness.h"

namespace cb::testing {
namespace {

class NoConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = std::string(CB_BINARY_DIR) + "/openssl-unloadable-" + std::to_string(getpid()) + ".cnf";
    std::FILE* f = std::fopen(conf_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "config_diagnostics = 1\n"
        "openssl_conf = init\n"
        "[init]\nproviders = providers\n"
        "[providers]\nmissing = missing\n"
        "[missing]\nmodule = /nonexistent/castbridge-missing-provider.so\nactivate = 1\n",
        f);
    std::fclose(f);
  }
  void TearDown() override { std::remove(conf_.c_str()); }

  // Starts the command with OPENSSL_CONF set for it alone: the test's own OpenSSL (the fake
  // receiver's) was set up before.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv) {
    setenv("OPENSSL_CONF", conf_.c_str(), 1);
    auto child = std::make_unique<ChildProcess>(argv);
    unsetenv("OPENSSL_CONF");
    return child;
  }

  std::string conf_;
};

TEST_F(NoConfiguration, TestRootsRelayConnects) {
  FakeReceiver rx;
  auto child = start(testRootsCommand({testRootsFile(), rx.host(), std::to_string(rx.port())}));
  ASSERT_TRUE(rx.authenticate(10s));
  auto line = child->readLine(10s);
  ASSERT_TRUE(line.has_value()) << child->finish(5s).err;
  EXPECT_EQ(*line, connectedLine("127.0.0.1"));
  child->closeStdin();
  auto o = child->finish(10s);
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(NoConfiguration, CastbridgeReachesAuthentication) {
  FakeReceiver rx;
  auto child = start(castbridgeCommand({rx.host(), std::to_string(rx.port())}));
  ASSERT_TRUE(rx.authenticate(10s));
  auto o = child->finish(30s);
  EXPECT_EQ(o.out, errorLine("CAST_UNTRUSTED_CERTIFICATE",
                             "untrusted Cast device certificate: x509: certificate signed by "
                             "unknown authority"));
  EXPECT_EQ(o.status, 1);
}

}  // namespace
}  // namespace cb::testing
