// Test helpers for the discovery tests: processes with captured output, and a pair of network
// namespaces (the program's and a responder's) joined by a veth pair.
//
// Every namespace name carries the test's pid; the destructor deletes them, and a new pair first
// removes pairs left behind by test processes that no longer exist. Needs root.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cb::test {

struct ProcessResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out, err;
};

// Runs argv (no shell) with standard input from /dev/null; kills it after `limit`.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         std::chrono::seconds limit = std::chrono::seconds(30));

// A process started in the background with its output in files; stopped by SIGTERM (then
// SIGKILL) when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& outputPath);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Polls `check` every 20 ms until it returns true or `limit` passes.
bool waitFor(const auto& check, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& text);

struct LinkOptions {
  bool veth = true;        // false: the program namespace has only its loopback interface
  int programMtu = 1500;   // below 1280 the program side has no IPv6
  bool loopbackUp = false; // brings lo up (it still lacks the multicast flag)
};

// Program side: interface cbv0, index 7, 02:00:00:00:07:01, 10.77.0.1/24, fd77::1/64.
// Responder side: interface cbv1, 02:00:00:00:07:02, 10.77.0.2/24, fd77::2/64.
class NetnsPair {
 public:
  explicit NetnsPair(LinkOptions options = {});
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Empty when the pair is ready, else what went wrong.
  const std::string& error() const { return error_; }
  const std::string& program() const { return program_; }
  const std::string& responder() const { return responder_; }
  // A private scratch directory, removed with the pair.
  const std::string& directory() const { return dir_; }

  // argv prefixed with "ip netns exec NAME".
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv);

 private:
  bool setUp(const LinkOptions& options);
  std::string program_, responder_, dir_, error_;
};

// The test namespaces need root; the reason to skip otherwise.
bool haveRoot();

}  // namespace cb::test
