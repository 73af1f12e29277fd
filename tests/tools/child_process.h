// Runs a program with its three standard streams on pipes, for binary-level tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cb::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with the given arguments; aborts the test run if it cannot. The
  // standard descriptors listed in `closed` start closed in the child instead of on a pipe;
  // those in `nonBlocking` (1, 2) get the child's end of their pipe in non-blocking mode.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<int>& closed = {},
                        const std::vector<int>& nonBlocking = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all bytes to the child's standard input; false once the pipe is broken.
  bool write(std::string_view bytes);
  void closeStdin();
  // Stops reading standard output: the child's next write to it fails.
  void closeStdout();

  // The next line of standard output without its line feed; nullopt on end of output or when
  // no whole line arrived within the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads standard output until at least `bytes` bytes not yet taken by readLine have arrived;
  // false on end of output or time-out. Stops after the read that got there, so a long line
  // can be caught half written.
  bool waitForOutput(size_t bytes, std::chrono::milliseconds timeout);
  // Takes up to `count` lines of standard output without keeping them (for benchmarks that only
  // count); returns how many arrived before end of output or the time-out.
  size_t skipLines(size_t count, std::chrono::milliseconds timeout);

  struct Outcome {
    int status = -1;  // exit status; -1 when the child did not end in time, -2 for a signal
    std::string out;  // standard output not yet taken by readLine
    std::string err;  // all of standard error
  };
  // Closes nothing: reads both outputs to their end, then reaps the child.
  Outcome finish(std::chrono::milliseconds timeout);

  // True when the child has ended (reaps it); the outcome is still given by finish.
  bool exited();

  pid_t pid() const { return pid_; }

 private:
  // Reads whatever is available on stdout/stderr within the timeout; false on time-out.
  bool pump(std::chrono::steady_clock::time_point deadline, bool untilEof);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  size_t outTaken_ = 0;  // bytes of outBuf_ already returned by readLine
  std::optional<int> status_;
};

}  // namespace cb::testing
