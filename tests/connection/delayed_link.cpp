/*
 * Builds the link by running command-line tools and polling for the files their daemons write. The
 * constructor picks names and a temporary directory, clears stale namespaces and calls setUp(),
 * which adds the namespaces, starts a switch in each, joins the switches with wirefilter and only
 * then configures the taps. The first failure lands in error_ and ends the setup, so a caller must
 * look at error() before using the link.
 */
#include "connection/delayed_link.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/child_process.h"

namespace cb::testing {
namespace {

using namespace std::chrono_literals;

// The constructor builds names with this prefix and removeStaleNamespaces() takes them apart by
// position, so a change of the format has to be made in both.
constexpr const char* kPrefix = "cbrelay-";

// Runs argv to its end; empty on success, else the command and its standard error.
std::string run(const std::vector<std::string>& argv) {
  ChildProcess p(argv);
  p.closeStdin();
  ChildProcess::Outcome o = p.finish(20s);
  if (o.status == 0) return "";
  std::string cmd;
  for (const std::string& a : argv) cmd += a + " ";
  return cmd + "failed (" + std::to_string(o.status) + "): " + o.err;
}

// Looks in four fixed directories and ignores PATH, so a tool installed only in /usr/local/bin
// counts as missing.
bool onPath(const std::string& tool) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Waits for a daemon's pid file; the pid, or 0.
pid_t pidFrom(const std::string& path, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    // Opened afresh in each round, since the file may be missing or still empty at first; the
    // extraction then fails and the wait goes on.
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  }
  return 0;
}

bool waitForPath(const std::string& path, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (std::filesystem::exists(path)) return true;
  }
  return false;
}

// Namespaces of test processes that were killed or crashed would otherwise stay forever.
void removeStaleNamespaces() {
  // With an error code, a missing /run/netns gives an iterator already at its end instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // cbrelay-<p|r>-<pid>-<n>
    const size_t pidStart = std::string(kPrefix).size() + 2;
    if (name.size() <= pidStart) continue;
    // The prefix has 8 characters and the side letter with its dash 2 more, so the pid starts at
    // index 10. For cbrelay-p-1234-0 atol() reads "1234-0" and stops at the dash, giving 1234.
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + pidStart));
    // kill() takes 0 and negative numbers as process groups, and this process may have other links
    // of its own up.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only tests for existence. ESRCH alone shows that the process is gone; EPERM, for
    // example, means it is there under another user.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)run({"ip", "netns", "del", name});
  }
}

std::vector<std::string> inNamespace(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace

std::string DelayedLink::unavailable() {
  if (::geteuid() != 0) return "the delayed-link tests need root to create network namespaces";
  for (const char* tool : {"ip", "vde_switch", "wirefilter", "nft"}) {
    if (!onPath(tool)) return std::string("the delayed-link tests need ") + tool + " (scripts/deps)";
  }
  return "";
}

DelayedLink::DelayedLink(std::chrono::milliseconds delay) {
  // Tells apart the links of one process, as the pid does for processes. The first link of process
  // 1234 gets cbrelay-p-1234-0 and cbrelay-r-1234-0.
  static std::atomic<int> counter{0};
  const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  program_ = std::string(kPrefix) + "p-" + suffix;
  receiver_ = std::string(kPrefix) + "r-" + suffix;
  std::string tmpl = "/tmp/" + std::string(kPrefix) + suffix + "-XXXXXX";
  // mkdtemp() overwrites the six X in place, so tmpl holds the real path afterwards. On failure
  // dir_ stays empty, which both the check below and the destructor test for.
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  removeStaleNamespaces();
  if (dir_.empty()) {
    error_ = "mkdtemp failed";
  } else {
    (void)setUp(delay);
  }
}

DelayedLink::~DelayedLink() {
  // The daemons first: each switch holds its namespace's tap device.
  for (const std::string& file : pidFiles_) {
    if (pid_t pid = pidFrom(file, 0ms); pid > 0) ::kill(pid, SIGTERM);
  }
  for (const std::string& file : pidFiles_) {
    pid_t pid = pidFrom(file, 0ms);
    for (int i = 0; pid > 0 && i < 100 && ::kill(pid, 0) == 0; i++) std::this_thread::sleep_for(10ms);
    if (pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  (void)run({"ip", "netns", "del", program_});
  (void)run({"ip", "netns", "del", receiver_});
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> DelayedLink::inProgram(const std::vector<std::string>& argv) const {
  return inNamespace(program_, argv);
}

std::vector<std::string> DelayedLink::inReceiver(const std::vector<std::string>& argv) const {
  return inNamespace(receiver_, argv);
}

bool DelayedLink::setUp(std::chrono::milliseconds delay) {
  // run() returns an empty string on success, so error_ is both the message and the flag that
  // keeps later commands from running.
  auto step = [this](const std::vector<std::string>& argv) {
    if (!error_.empty()) return false;
    error_ = run(argv);
    return error_.empty();
  };
  if (!step({"ip", "netns", "add", program_}) || !step({"ip", "netns", "add", receiver_})) {
    return false;
  }
  struct Side {
    const std::string& ns;
    const char* name;
    const char* address;
  } sides[] = {{program_, "p", programAddress}, {receiver_, "r", receiverAddress}};
  for (const Side& side : sides) {
    const std::string sock = dir_ + "/switch-" + side.name;
    const std::string pidFile = sock + ".pid";
    pidFiles_.push_back(pidFile);
    // The switch opens its tap device in the namespace it runs in.
    if (!step(inNamespace(side.ns, {"vde_switch", "--hub", "--tap", "cbtap", "--sock", sock,
                                    "--daemon", "--pidfile", pidFile}))) {
      return false;
    }
    // A successful exit of the starting command is not taken as readiness. The pid file and the
    // control socket must both appear, each within 5 s, because wirefilter connects to the
    // switches next.
    if (pidFrom(pidFile, 5s) == 0 || !waitForPath(sock + "/ctl", 5s)) {
      error_ = "vde_switch in " + side.ns + " did not start";
      return false;
    }
  }
  const std::string wirePid = dir_ + "/wirefilter.pid";
  pidFiles_.push_back(wirePid);
  // Runs outside both namespaces: it reaches the switches through socket files, which network
  // namespaces do not separate.
  if (!step({"wirefilter", "--vde-plug", dir_ + "/switch-p:" + dir_ + "/switch-r", "--delay",
             std::to_string(delay.count()), "--daemon", "--pidfile", wirePid})) {
    return false;
  }
  if (pidFrom(wirePid, 5s) == 0) {
    error_ = "wirefilter did not start";
    return false;
  }
  for (const Side& side : sides) {
    if (!step(inNamespace(side.ns, {"ip", "addr", "add", std::string(side.address) + "/24", "dev",
                                    "cbtap"})) ||
        !step(inNamespace(side.ns, {"ip", "link", "set", "cbtap", "up"}))) {
      return false;
    }
  }
  return true;
}

std::string DelayedLink::partition() {
  const std::string rules = dir_ + "/partition.nft";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before nft reads it. The chains hold no rules, which leaves each IPv4 or IPv6 packet to
  // the drop policy; the other side sees silence, not a reset.
  std::ofstream(rules) << "table inet cbpartition {\n"
                          "  chain in { type filter hook input priority 0; policy drop; }\n"
                          "  chain out { type filter hook output priority 0; policy drop; }\n"
                          "}\n";
  return run(inReceiver({"nft", "-f", rules}));
}

}  // namespace cb::testing
