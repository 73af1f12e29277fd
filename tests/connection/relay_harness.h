// Shared pieces of the binary-level relay tests: the two binaries (the build's own or those that
// CB_TEST_BINARIES names, see tools/product_binary.h), the test root file, and a receiver plus a
// running relay process wired together.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "tools/child_process.h"
#include "tools/fake_receiver.h"
#include "tools/product_binary.h"

namespace cb::testing {

using namespace std::chrono_literals;

// The command lines that start the relay: castbridge with the packaged roots, or
// castbridge-testroots with the test PKI's root.
inline std::vector<std::string> castbridgeCommand(const std::vector<std::string>& args) {
  return productCommand("castbridge", args);
}
inline std::vector<std::string> testRootsCommand(const std::vector<std::string>& args) {
  return productCommand("castbridge-testroots", args);
}

// The test PKI's root as a PEM file, written once per test process.
inline const std::string& testRootsFile() {
  static const std::string path = [] {
    std::string p = std::string(CB_BINARY_DIR) + "/test-roots-" + std::to_string(getpid()) + ".pem";
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::string pem = testPki().rootPem();
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
    std::atexit([] { std::remove(testRootsFile().c_str()); });
    return p;
  }();
  return path;
}

// The error event line for `text`, with the code when given.
inline std::string errorLine(const std::string& code, const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string line = "{";
  if (!code.empty()) line += "\"code\":\"" + code + "\",";
  return line + "\"error\":\"" + escaped + "\",\"event\":\"error\"}\n";
}

inline std::string connectedLine(const std::string& address) {
  return "{\"address\":\"" + address + "\",\"event\":\"connected\"}";
}

inline FakeReceiver::Options optionsFor(Family family, long notBeforeOffset = -3600,
                                        long notAfterOffset = 48 * 3600) {
  FakeReceiver::Options o;
  o.family = family;
  o.notBeforeOffset = notBeforeOffset;
  o.notAfterOffset = notAfterOffset;
  return o;
}

// A fake receiver and a relay process started against it.
struct RelayUnderTest {
  // `nonBlocking`: the standard descriptors the relay gets in non-blocking mode.
  explicit RelayUnderTest(FakeReceiver::Options options = FakeReceiver::Options(),
                          bool packagedRoots = false, const std::vector<int>& nonBlocking = {})
      : rx(options),
        child(packagedRoots
                  ? castbridgeCommand({rx.host(), std::to_string(rx.port())})
                  : testRootsCommand({testRootsFile(), rx.host(), std::to_string(rx.port())}),
              {}, nonBlocking) {}

  // Authenticates and checks the "connected" event.
  void connect() {
    ASSERT_TRUE(rx.authenticate());
    EXPECT_EQ(child.readLine(5s), connectedLine(rx.host()));
  }

  // Reads the next frame the relay sent, failing the test when none comes.
  CastFrame nextFrame() {
    CastFrame f;
    EXPECT_EQ(rx.read(f, 5s), ReadStatus::kFrame);
    return f;
  }

  FakeReceiver rx;
  ChildProcess child;
};

}  // namespace cb::testing
