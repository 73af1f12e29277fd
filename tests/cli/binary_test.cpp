// Runs the built castbridge (or the one CB_TEST_BINARIES names, see tools/product_binary.h) and
// checks standard output, standard error and the exit status byte for byte. Only command lines that fail before any network use are run here: a discovery
// command line would send multicast, and a valid target would be dialled.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/product_binary.h"

namespace {

// The outcome of a valid address and port: the relay's dial error, since nothing listens on the
// loopback ports used below. The target shows the port as read (443 for "+443" and "0443").
std::string relayOutcome(const std::string& address, int port) {
  std::string target = address.find(':') == std::string::npos ? address : "[" + address + "]";
  return "dial tcp " + target + ":" + std::to_string(port) + ": connect: Connection refused";
}

enum class Stdout { kPipe, kClosed, kReaderGone };

struct Outcome {
  std::string out, err;
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;
};

Outcome run(const std::vector<std::string>& args, Stdout mode = Stdout::kPipe) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  if (mode == Stdout::kReaderGone) close(outPipe[0]);
  const std::vector<std::string> command = cb::testing::productCommand("castbridge", args);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (mode == Stdout::kClosed) {
      close(1);
    } else {
      dup2(outPipe[1], 1);
    }
    dup2(errPipe[1], 2);
    for (int fd = 3; fd < 256; ++fd) close(fd);
    // The child must not inherit an ignored SIGPIPE from the test: the program ignores it itself.
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome r;
  std::vector<pollfd> fds;
  if (mode != Stdout::kReaderGone) fds.push_back({outPipe[0], POLLIN, 0});
  fds.push_back({errPipe[0], POLLIN, 0});
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == errPipe[0] ? r.err : r.out).append(buf, static_cast<size_t>(n));
        ++i;
      } else {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// The error event of an error text made of printable ASCII.
std::string errorLine(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "{\"error\":\"" + escaped + "\",\"event\":\"error\"}\n";
}

const std::string kUsage = "expected discover, discover-fcast or address and port";
const std::string kInvalid = "invalid Cast address";

TEST(Binary, UsageErrorExactly) {
  Outcome r = run({});
  EXPECT_EQ(r.out, "{\"error\":\"expected discover, discover-fcast or address and port\",\"event\":\"error\"}\n");
  EXPECT_EQ(r.err, "expected discover, discover-fcast or address and port\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Binary, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  } cases[] = {
      {{"Discover"}, kUsage},
      {{"discover "}, kUsage},
      {{"discover-fcast "}, kUsage},
      {{""}, kUsage},
      {{"127.0.0.1", "443", "x"}, kUsage},
      {{"discover", "extra"}, R"(parsePort: parsing "extra": invalid syntax)"},
      {{"discover", "443"}, kInvalid},
      {{"127.0.0.1", "0"}, kInvalid},
      {{"127.0.0.1", "-1"}, kInvalid},
      {{"127.0.0.1", "65536"}, kInvalid},
      {{"127.0.0.1", "99999999999999999999"}, R"(parsePort: parsing "99999999999999999999": value out of range)"},
      {{"127.0.0.1", ""}, R"(parsePort: parsing "": invalid syntax)"},
      {{"127.0.0.1", " 443"}, R"(parsePort: parsing " 443": invalid syntax)"},
      {{"127.0.0.1", "0x1bb"}, R"(parsePort: parsing "0x1bb": invalid syntax)"},
      {{"127.0.0.1", "4\"4\\3"}, R"(parsePort: parsing "4\"4\\3": invalid syntax)"},
      {{"1.2.3.4", "\xc3\xa9"}, "parsePort: parsing \"\xc3\xa9\": invalid syntax"},
      {{"1.2.3.4", "\xc3\xa9\xff\xc2\xa0"}, "parsePort: parsing \"\xc3\xa9\\xff\\u00a0\": invalid syntax"},
      {{"not an address", "x"}, R"(parsePort: parsing "x": invalid syntax)"},  // the port is read first
      {{"1.2.3", "443"}, kInvalid},
      {{"01.2.3.4", "443"}, kInvalid},
      {{"1.2.3.4.5", "443"}, kInvalid},
      {{"256.1.1.1", "443"}, kInvalid},
      {{"fe80::1%en0", "443"}, kInvalid},
      {{"[::1]", "443"}, kInvalid},
      {{"localhost", "443"}, kInvalid},
      {{"", "443"}, kInvalid},
      {{" 127.0.0.1", "443"}, kInvalid},
      {{"12345::1", "443"}, kInvalid},
      {{"1:2:3:4:5:6:7:8:9", "443"}, kInvalid},
      {{"::ffff:1.2.3", "443"}, kInvalid},
      // Valid forms, loopback only.
      {{"127.0.0.1", "65535"}, relayOutcome("127.0.0.1", 65535)},
      {{"127.0.0.1", "+443"}, relayOutcome("127.0.0.1", 443)},
      {{"127.0.0.1", "0443"}, relayOutcome("127.0.0.1", 443)},
      {{"::1", "443"}, relayOutcome("::1", 443)},
      {{"::ffff:127.0.0.1", "443"}, relayOutcome("::ffff:127.0.0.1", 443)},
      {{"0:0:0:0:0:0:0:1", "443"}, relayOutcome("0:0:0:0:0:0:0:1", 443)},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    Outcome r = run(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(r.out, "") << shown;
      EXPECT_EQ(r.err, "") << shown;
      EXPECT_EQ(r.status, 0) << shown;
    } else {
      EXPECT_EQ(r.out, errorLine(c.error)) << shown;
      EXPECT_EQ(r.err, c.error + "\n") << shown;
      EXPECT_EQ(r.status, 1) << shown;
    }
  }
}

TEST(Binary, LostStandardOutputStillReportsOnStandardError) {
  for (Stdout mode : {Stdout::kClosed, Stdout::kReaderGone}) {
    Outcome r = run({"x", "y", "z"}, mode);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage + "\n");
  }
}

}  // namespace
