// A chain made by someone else, at its own date: the test device chain of tests/data/connection
// (valid 2019-12-12 to 2020-12-11) through the whole binary, run under faketime with only the
// wall clock moved (deadlines keep the real monotonic clock).
#include <gtest/gtest.h>

#include <ctime>

#include "connection/relay_harness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the macros tested above, while Clang answers through __has_feature; both ways lead
// to the one name the test checks.
#define CB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CB_SANITIZED 1
#endif
#endif

namespace cb::testing {
namespace {

const std::string kData = std::string(CB_SOURCE_DIR) + "/tests/data/connection/";

// Noon UTC of a calendar day. std::tm counts years from 1900 and months from 0, so utc(2020, 6, 1)
// fills in 120, 5 and 1; timegm() ignores the local time zone.
time_t utc(int y, int mo, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  return timegm(&tm);
}

// Takes the date twice, as `when` for the receiver's options and as text for faketime around the
// relay. The caller has to keep the two equal.
struct AtDate {
  explicit AtDate(time_t when, const char* date)
      : rx(options(when)),
        child({"/usr/bin/env", "FAKETIME_DONT_FAKE_MONOTONIC=1", "faketime", date,
               productPath("castbridge-testroots"), kData + "receiver_root.pem", rx.host(),
               std::to_string(rx.port())}) {}

  static FakeReceiver::Options options(time_t when) {
    FakeReceiver::Options o;
    o.now = when;
    std::string chain = readFile(kData + "receiver_chain.pem");
    o.device = loadCredential(chain, readFile(kData + "receiver_device_key.pem"));
    // The second certificate of the chain file serves as the intermediate. The root is not among
    // the receiver's options; the relay gets it as a file.
    o.intermediates = {certificatesFromPem(chain).at(1)};
    return o;
  }

  // Must stay declared before child: members are initialised in this order, and child's command
  // line needs the host and port of rx.
  FakeReceiver rx;
  ChildProcess child;
};

TEST(TestDeviceChain, AuthenticatesAtItsDateOnly) {
#ifdef CB_SANITIZED
  GTEST_SKIP() << "faketime's preload does not mix with the sanitizer runtimes";
#endif
  if (system("command -v faketime >/dev/null 2>&1") != 0) GTEST_SKIP() << "faketime missing";
  if (!productWrapper().empty() || isStaticExecutable(productPath("castbridge-testroots")))
    GTEST_SKIP() << "faketime works by preloading a library, which a static or emulated "
                    "castbridge-testroots does not load";
  {
    AtDate t(utc(2020, 6, 1), "2020-06-01 12:00:00");
    ASSERT_TRUE(t.rx.authenticate(10s));
    EXPECT_EQ(t.child.readLine(10s), connectedLine("127.0.0.1"));
    t.child.closeStdin();
    auto o = t.child.finish(10s);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
  }
  {
    // Three weeks after the chain's end. The receiver's side of the authentication still succeeds;
    // the refusal is the relay's and shows in its status and output.
    AtDate t(utc(2021, 1, 1), "2021-01-01 12:00:00");
    ASSERT_TRUE(t.rx.authenticate(10s));
    auto o = t.child.finish(10s);
    const std::string text =
        "untrusted Cast device certificate: x509: certificate has expired or is not yet valid: "
        "current time 2021-01-01T12:00:00Z is after 2020-12-11T02:58:20Z";
    EXPECT_EQ(o.status, 1);
    // The same text is expected twice, as a JSON event with its code on standard output and as a
    // plain line on standard error.
    EXPECT_EQ(o.out, errorLine("CAST_UNTRUSTED_CERTIFICATE", text));
    EXPECT_EQ(o.err, text + "\n");
  }
}

}  // namespace
}  // namespace cb::testing
