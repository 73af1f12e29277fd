/*
 * Checks how command-line words become a port number and a choice of mode. parsePort is tested
 * alone, for its values and for the exact text of its errors. dispatch is tested with FakeModes,
 * whose two callbacks note their arguments and return a fixed error, so a test can tell which mode
 * ran, with what, and whether its outcome came back unchanged. Nothing here opens a connection or
 * starts a discovery.
 */
#include "cli/entry.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace cb {
namespace {

// The result is any signed 64-bit number, not just a valid port: -1 and 65536 parse. Leading zeros
// neither make the number octal nor count towards overflow, so the long row of zeros before 443
// still gives 443.
TEST(ParsePort, Values) {
  struct Case {
    std::string text;
    int64_t value;
  } cases[] = {
      {"443", 443},
      {"+443", 443},
      {"0443", 443},
      {"00000000000000000000000000443", 443},
      {"0", 0},
      {"-0", 0},
      {"-1", -1},
      {"65535", 65535},
      {"65536", 65536},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto r = parsePort(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
}

TEST(ParsePort, Errors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"(parsePort: parsing "": invalid syntax)"},
      {" 443", R"(parsePort: parsing " 443": invalid syntax)"},
      {"443 ", R"(parsePort: parsing "443 ": invalid syntax)"},
      {"+", R"(parsePort: parsing "+": invalid syntax)"},
      {"-", R"(parsePort: parsing "-": invalid syntax)"},
      {"+-1", R"(parsePort: parsing "+-1": invalid syntax)"},
      {"0x1", R"(parsePort: parsing "0x1": invalid syntax)"},
      {"1_000", R"(parsePort: parsing "1_000": invalid syntax)"},
      {"4e2", R"(parsePort: parsing "4e2": invalid syntax)"},
      {"extra", R"(parsePort: parsing "extra": invalid syntax)"},
      {"a\"b\\c", R"(parsePort: parsing "a\"b\\c": invalid syntax)"},
      {"\t\n\r\x01\x7f", R"(parsePort: parsing "\t\n\r\x01\x7f": invalid syntax)"},
      // Printable characters stay as they are; what cannot be printed is escaped.
      {"\xc3\xa9", "parsePort: parsing \"\xc3\xa9\": invalid syntax"},
      {"\xd9\xa4", "parsePort: parsing \"\xd9\xa4\": invalid syntax"},  // an Arabic-Indic digit
      {"4\xc3" "3", R"(parsePort: parsing "4\xc33": invalid syntax)"},  // a torn sequence
      {"\xe2\x80\x8b" "443", R"(parsePort: parsing "\u200b443": invalid syntax)"},
      {"99999999999999999999", R"(parsePort: parsing "99999999999999999999": value out of range)"},
      {"9223372036854775808", R"(parsePort: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsePort: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", R"(parsePort: parsing "99999999999999999999x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto r = parsePort(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
    // The error stands alone, with no inner error wrapped in it.
    EXPECT_TRUE(r.error().wrapped().empty());
  }
}

// Modes that record how they were called and return a fixed outcome.
struct FakeModes {
  // Unset means the discovery mode was not called; target does the same for connect.
  std::optional<std::string> serviceType;
  RecordFunction fn = nullptr;
  std::optional<std::pair<std::string, int64_t>> target;
  Error outcome{"mode outcome"};

  // The callbacks hold a pointer to this object, so it must outlive the Modes it returns.
  Modes modes() {
    return Modes{
        [this](std::string_view type, RecordFunction f) -> Status {
          serviceType = std::string(type);
          fn = f;
          return outcome;
        },
        [this](std::string_view address, int64_t port) -> Status {
          target = {std::string(address), port};
          return outcome;
        },
    };
  }
};

// Each word has its own fake, so a mix-up of service type or record function between the two
// shows. Both must leave target unset.
TEST(Dispatch, DiscoveryWords) {
  FakeModes google, fcast;
  Status g = dispatch({"discover"}, google.modes());
  Status f = dispatch({"discover-fcast"}, fcast.modes());
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error() == google.outcome);  // the mode's outcome, unchanged
  EXPECT_EQ(google.serviceType, "_googlecast._tcp");
  EXPECT_EQ(google.fn, &googleCastDevice);
  EXPECT_EQ(fcast.serviceType, "_fcast._tcp");
  EXPECT_EQ(fcast.fn, &fcastDevice);
  EXPECT_TRUE(f.error() == fcast.outcome);
  EXPECT_FALSE(google.target || fcast.target);
}

// The number of arguments decides: two always mean address and port, even if the first is
// "discover". dispatch passes the address on untrimmed and the port unchecked, so -1 reaches
// connect.
TEST(Dispatch, AddressAndPort) {
  struct Case {
    std::string address, port;
    int64_t value;
  } cases[] = {
      {"127.0.0.1", "+443", 443},
      {" ::1 ", "0443", 443},     // the address goes to connect exactly as given
      {"discover", "443", 443},   // two arguments are never a discovery
      {"x", "-1", -1},            // the range is connect's test
  };
  for (const auto& c : cases) {
    FakeModes m;
    Status s = dispatch({c.address, c.port}, m.modes());
    EXPECT_TRUE(s.error() == m.outcome);
    ASSERT_TRUE(m.target) << c.address;
    EXPECT_EQ(m.target->first, c.address);
    EXPECT_EQ(m.target->second, c.value);
    EXPECT_FALSE(m.serviceType);
  }
  FakeModes m;
  // A port that doesn't parse must stop dispatch before connect is called. If it were called, this
  // text would come back in place of the parse error.
  m.outcome = Error("never");
  Status s = dispatch({"discover", "extra"}, m.modes());
  EXPECT_EQ(s.error().text(), R"(parsePort: parsing "extra": invalid syntax)");
  EXPECT_FALSE(m.target);
}

// The words must match exactly, with no trimming, case folding or prefix matching. No arguments or
// three give the same error, and neither mode may have been called.
TEST(Dispatch, UsageError) {
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"Discover"},
      {"discover "},
      {" discover"},
      {"discove"},
      {"discover-FCAST"},
      {"discover-fcast-extra"},
      {"127.0.0.1", "443", "x"},
      {"discover", "discover", "discover"},
  };
  for (const auto& args : cases) {
    FakeModes m;
    Status s = dispatch(args, m.modes());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "expected discover, discover-fcast or address and port");
    EXPECT_TRUE(s.error().wrapped().empty());
    EXPECT_FALSE(m.serviceType || m.target);
  }
}

}  // namespace
}  // namespace cb
