/*
 * Spawns a program with pipes on its standard streams, feeds it and collects what it prints. The
 * line readers look in outBuf_ first and call pump for more, which gathers standard error as well,
 * so that a child filling that pipe is not held up while they wait. outTaken_ marks how far
 * outBuf_ has been handed out. The exit status is reaped once and kept in status_, which also
 * tells the destructor whether a child is left to kill.
 */
#include "tools/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cb::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "child process: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

int decodeStatus(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  return -2;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<int>& closed,
                           const std::vector<int>& nonBlocking) {
  // An ignored signal stays ignored through exec, so the child inherits this and gets a write
  // error after closeStdout unless it changes the setting.
  std::signal(SIGPIPE, SIG_IGN);  // a child that ended must make write() fail, not kill us
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) fail("pipe2");
  // The flag belongs to the open pipe end, which the child shares after dup2.
  for (int fd : nonBlocking) {
    if (fd == 1) fcntl(out[1], F_SETFL, O_NONBLOCK);
    if (fd == 2) fcntl(err[1], F_SETFL, O_NONBLOCK);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies, while the original pipe ends vanish at exec. A write
  // end left open would hold back end of file.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Comes after the dup2 calls, so that it closes the copy they made.
  for (int fd : closed) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<char*> args;
  // The pointers borrow from argv, which must hold at least the program name.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A bare name (an emulator such as qemu-aarch64-static) is looked up in PATH.
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error code, while fail prints errno.
  if (rc != 0) {
    errno = rc;
    fail("posix_spawnp");
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // This end stays blocking, so write waits while the pipe is full.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  fcntl(out_, F_SETFL, O_NONBLOCK);
  fcntl(err_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int ws;
    waitpid(pid_, &ws, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void ChildProcess::closeStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

bool ChildProcess::pump(Clock::time_point deadline, bool untilEof) {
  char buf[65536];
  for (;;) {
    pollfd p[2];
    int n = 0;
    if (out_ >= 0) p[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) p[n++] = {err_, POLLIN, 0};
    // True even though nothing was read: callers that want more standard output check out_ first,
    // or they would loop forever.
    if (n == 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    // The cast drops the fraction, so with 0.4 ms left this waits 1 ms instead of spinning on a
    // zero timeout.
    int r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    for (int i = 0; i < n; i++) {
      // A hang-up without data shows in revents too; the read then returns 0 and the end is
      // closed.
      if (!p[i].revents) continue;
      int& fd = p[i].fd == out_ ? out_ : err_;
      std::string& into = p[i].fd == out_ ? outBuf_ : errBuf_;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        fd = -1;
      }
    }
    if (!untilEof) return true;
  }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t lf = outBuf_.find('\n', outTaken_);
    if (lf != std::string::npos) {
      std::string line = outBuf_.substr(outTaken_, lf - outTaken_);
      outTaken_ = lf + 1;
      return line;
    }
    // Drop the lines already taken before reading more, so that the buffer stays small.
    outBuf_.erase(0, outTaken_);
    outTaken_ = 0;
    // One round of pump may bring only standard error or part of a line, hence the loop. An
    // unfinished line stays in outBuf_ for the next call or for finish.
    if (out_ < 0 || !pump(deadline, false)) return std::nullopt;
  }
}

bool ChildProcess::waitForOutput(size_t bytes, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (outBuf_.size() - outTaken_ < bytes)
    if (out_ < 0 || !pump(deadline, false)) return false;
  return true;
}

size_t ChildProcess::skipLines(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t skipped = 0;
  for (;;) {
    while (skipped < count) {
      const void* lf = std::memchr(outBuf_.data() + outTaken_, '\n', outBuf_.size() - outTaken_);
      if (lf == nullptr) break;
      outTaken_ = static_cast<size_t>(static_cast<const char*>(lf) - outBuf_.data()) + 1;
      skipped++;
    }
    if (skipped == count) return skipped;
    outBuf_.erase(0, outTaken_);
    outTaken_ = 0;
    if (out_ < 0 || !pump(deadline, false)) return skipped;
  }
}

bool ChildProcess::exited() {
  if (status_) return true;
  int ws;
  // waitpid gives 0 while the child runs. Once reaped, the pid may be reused by the system, so the
  // kept status stops later waits and the destructor's kill.
  if (waitpid(pid_, &ws, WNOHANG) == pid_) status_ = decodeStatus(ws);
  return status_.has_value();
}

ChildProcess::Outcome ChildProcess::finish(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Outcome o;
  // Standard input stays open, so a child that reads it to the end needs closeStdin first. The
  // outputs can end shortly before the child can be reaped, hence the polling below. If they do
  // not end in time, the status stays -1 unless exited had reaped the child earlier.
  bool drained = pump(deadline, true);
  while (drained && !exited() && Clock::now() < deadline) ::usleep(1000);
  if (status_) o.status = *status_;
  o.out = outBuf_.substr(outTaken_);
  outTaken_ = 0;
  o.err = std::move(errBuf_);
  outBuf_.clear();
  errBuf_.clear();
  return o;
}

}  // namespace cb::testing
