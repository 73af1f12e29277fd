// Start-up cost of a program, measured the same way for every program given: posix_spawn with
// the standard streams on /dev/null, then wait4; wall time from the spawn to the reaped exit.
// The programs take turns, so drift in the machine's load spreads over all of them alike.
// Peak resident set size comes from a separate traced run: VmHWM of the program's own memory,
// read when it is about to exit. (ru_maxrss would report the spawning parent's size, which
// the child has before its exec.)
//   spawn_bench RUNS PROGRAM [ARGS...] [:: PROGRAM [ARGS...]]...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <csignal>
#include <fstream>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

double runOnce(const std::vector<char*>& argv, int devnull) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&fa, devnull, fd);
  pid_t pid;
  auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

long vmHwmKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Runs the program once under ptrace and returns its peak RSS, read at its exit.
long peakRssKiB(const std::vector<char*>& argv, int devnull) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd = 0; fd < 3; ++fd) dup2(devnull, fd);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);  // stopped after the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  long rss = -1;
  for (;;) {
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      rss = vmHwmKiB(pid);
    } else if (WIFSTOPPED(status)) {
      signal = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, signal);
  }
  return rss;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawn_bench RUNS PROGRAM [ARGS...] [:: PROGRAM [ARGS...]]...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<std::vector<char*>> commands(1);
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "::") == 0) {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  for (auto& c : commands) c.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR);
  for (int i = 0; i < runs / 10 + 1; ++i)  // warm the page cache and the branch predictors
    for (auto& c : commands) runOnce(c, devnull);
  std::vector<std::vector<double>> us(commands.size());
  for (int i = 0; i < runs; ++i)
    for (size_t k = 0; k < commands.size(); ++k) us[k].push_back(runOnce(commands[k], devnull));
  std::vector<long> rss(commands.size(), 0);
  for (int i = 0; i < 5; ++i)
    for (size_t k = 0; k < commands.size(); ++k)
      rss[k] = std::max(rss[k], peakRssKiB(commands[k], devnull));
  const double base = percentile(us[0], 0.5);
  std::printf("%-60s %10s %10s %8s %12s\n", "program", "median_us", "p90_us", "ratio", "peak_rss_KiB");
  for (size_t k = 0; k < commands.size(); ++k) {
    std::string name;
    for (char** a = commands[k].data(); *a; ++a) name += std::string(name.empty() ? "" : " ") + *a;
    const double median = percentile(us[k], 0.5);
    std::printf("%-60s %10.1f %10.1f %8.2f %12ld\n", name.c_str(), median, percentile(us[k], 0.9),
                median / base, rss[k]);
  }
}
