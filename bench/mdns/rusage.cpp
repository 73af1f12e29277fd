// Runs a command and prints its wall time, CPU time and peak RSS from wait4(), with microsecond
// resolution (GNU time rounds CPU time to 10 ms). Built by discover_bench.sh.
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) return 2;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  std::fprintf(stderr, "wall %.3f s  cpu %.1f ms (user %.1f, sys %.1f)  peak RSS %ld KiB  exit %d\n",
               wall, ms(ru.ru_utime) + ms(ru.ru_stime), ms(ru.ru_utime), ms(ru.ru_stime),
               ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
