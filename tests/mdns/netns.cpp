/*
 * Runs child processes and builds throwaway pairs of network namespaces for the tests. The
 * NetnsPair constructor picks unique names, clears leftovers and lets setUp issue ip commands
 * through run and runProcess. A failure there lands in error_ instead of being thrown, so a test
 * checks error() before using the pair. Programs are then started inside a namespace by passing
 * the command line from in() to runProcess, which waits, or to BackgroundProcess, which does not.
 */
#include "netns.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace cb::test {
namespace {

constexpr const char* kPrefix = "cbmdns-";

// The pointers borrow from argv, which must outlive them. Callers build the list before fork, so
// the child need not allocate.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Fills why only on failure, so the text kept is that of the command that failed.
bool run(const std::vector<std::string>& argv, std::string* why = nullptr) {
  ProcessResult r = runProcess(argv);
  if (r.status == 0) return true;
  if (why != nullptr) {
    std::string cmd;
    for (const std::string& a : argv) cmd += a + " ";
    *why = cmd + "failed (" + std::to_string(r.status) + "): " + r.err;
  }
  return false;
}

// Pairs whose test process has gone (killed or crashed) would otherwise stay forever.
void removeStalePairs() {
  // With ec, a missing /run/netns gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // cbmdns-<p|r>-<pid>-<n>
    const size_t pidStart = std::string(kPrefix).size() + 2;
    if (name.size() <= pidStart) continue;
    // In "cbmdns-p-4321-0" pidStart is 7 + 2 = 9, and atol reads 4321, stopping at the dash.
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + pidStart));
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only probes. Any error but ESRCH, such as EPERM, means the process exists, so its
    // namespace stays.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)run({"ip", "netns", "del", name});
  }
}

}  // namespace

bool haveRoot() { return ::geteuid() == 0; }

// Status is the exit code, 127 if the program could not be executed, or -1 if a signal ended it,
// as happens after the limit.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  ProcessResult result;
  int out[2], err[2];
  // Close-on-exec drops the child's original pipe ends. The copies dup2 makes on 1 and 2 lack the
  // flag and survive.
  if (::pipe2(out, O_CLOEXEC) < 0) return result;
  if (::pipe2(err, O_CLOEXEC) < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  std::vector<char*> args = cArgv(argv);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes are drained together, since a child blocked on a full stderr pipe would never
  // finish its stdout.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // After the kill the time left is negative, which poll would take as no timeout at all.
    int n = ::poll(fds, 2, killed ? 1000 : static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& outputPath) {
  std::vector<char*> args = cArgv(argv);
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    int log = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(devnull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// A successful waitpid also reaps the child. Its pid may then be reused, so it is forgotten at
// once and stop() cannot signal a stranger.
bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::stop() {
  // This guard matters: kill with pid -1 would signal every process the caller may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The poll reaps the child itself; only after three seconds without success does SIGKILL follow.
  bool gone = waitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                      std::chrono::milliseconds(3000));
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// A file that cannot be opened reads as empty, which lets callers poll for one not yet written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::vector<std::string> NetnsPair::in(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

NetnsPair::NetnsPair(LinkOptions options) {
  static std::atomic<int> counter{0};
  const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  program_ = std::string(kPrefix) + "p-" + suffix;
  responder_ = std::string(kPrefix) + "r-" + suffix;
  std::string tmpl = "/tmp/" + std::string(kPrefix) + suffix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  removeStalePairs();
  if (dir_.empty()) {
    error_ = "mkdtemp failed";
  } else {
    (void)setUp(options);
  }
}

// Runs after a partial setUp too, so failed deletions are ignored. The logs go with the directory.
NetnsPair::~NetnsPair() {
  (void)run({"ip", "netns", "del", program_});
  (void)run({"ip", "netns", "del", responder_});
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool NetnsPair::setUp(const LinkOptions& o) {
  std::string& why = error_;
  if (!run({"ip", "netns", "add", program_}, &why)) return false;
  if (!run({"ip", "netns", "add", responder_}, &why)) return false;
  // Duplicate address detection would hold IPv6 addresses back for a second or more.
  for (const std::string& ns : {program_, responder_}) {
    // Done before the veth pair exists, because new interfaces take their value from "default".
    if (!run(in(ns, {"sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
                     "net.ipv6.conf.default.accept_dad=0"}),
             &why)) {
      return false;
    }
  }
  if (o.loopbackUp && !run(in(program_, {"ip", "link", "set", "lo", "up"}), &why)) return false;
  if (!o.veth) return true;
  // The fixed index and hardware address make interface listings in expected error texts
  // predictable. The MTU applies to the program's end only.
  if (!run(in(program_, {"ip", "link", "add", "cbv0", "index", "7", "address", "02:00:00:00:07:01",
                         "mtu", std::to_string(o.programMtu), "type", "veth", "peer", "name",
                         "cbv1", "netns", responder_, "address", "02:00:00:00:07:02"}),
           &why)) {
    return false;
  }
  // IPv6 needs an MTU of at least 1280; with 1000 the address could not be added, so it is left
  // out.
  const bool programV6 = o.programMtu >= 1280;
  if (!run(in(program_, {"ip", "addr", "add", "10.77.0.1/24", "dev", "cbv0"}), &why)) return false;
  if (programV6 &&
      !run(in(program_, {"ip", "-6", "addr", "add", "fd77::1/64", "dev", "cbv0", "nodad"}), &why)) {
    return false;
  }
  if (!run(in(responder_, {"ip", "addr", "add", "10.77.0.2/24", "dev", "cbv1"}), &why)) {
    return false;
  }
  if (!run(in(responder_, {"ip", "-6", "addr", "add", "fd77::2/64", "dev", "cbv1", "nodad"}),
           &why)) {
    return false;
  }
  // A veth end has carrier only when both ends are up.
  if (!run(in(program_, {"ip", "link", "set", "cbv0", "up"}), &why)) return false;
  if (!run(in(responder_, {"ip", "link", "set", "cbv1", "up"}), &why)) return false;
  // The running flag follows the carrier, which the kernel reports a moment after "up".
  auto operUp = [&](const std::string& ns, const std::string& dev) {
    ProcessResult r = runProcess(in(ns, {"cat", "/sys/class/net/" + dev + "/operstate"}));
    return r.out == "up\n";
  };
  if (!waitFor([&] { return operUp(program_, "cbv0") && operUp(responder_, "cbv1"); },
               std::chrono::milliseconds(5000))) {
    why = "veth pair did not come up";
    return false;
  }
  return true;
}

}  // namespace cb::test
