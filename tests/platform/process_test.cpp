// Standard streams, process set-up, the random source and the interface list.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/interfaces.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/stdio.h"

namespace cb::platform {
namespace {

TEST(ReadSome, WaitsOnANonBlockingPipeAndSeesTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing to read at first
    EXPECT_TRUE(writeAll(fds[1], "line\n").ok());
    ::close(fds[1]);
  });
  char buf[16];
  Result<size_t> n = readSome(fds[0], buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string_view(buf, *n), "line\n");
  writer.join();
  Result<size_t> end = readSome(fds[0], buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
  ::close(fds[0]);
}

TEST(WriteAll, FailuresAreValues) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  Status s = writeAll(fds[1], "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "write: Broken pipe");
  ::close(fds[1]);
  char buf[1];
  Result<size_t> r = readSome(fds[1], buf);  // closed now
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "read: Bad file descriptor");
  EXPECT_EQ(standardHandle(StandardStream::input), 0);
  EXPECT_EQ(standardHandle(StandardStream::output), 1);
  EXPECT_EQ(standardHandle(StandardStream::error), 2);
}

// In a child started with standard output and error closed: after the set-up, a new socket
// does not take their numbers, writes to them fail, and a closed pipe is no death by signal.
TEST(PrepareProcess, ReservesClosedStandardStreamsAndIgnoresSigpipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(1);
    ::close(2);
    prepareProcess();
    int code = 0;
    if (::fcntl(1, F_GETFD) == -1 || ::fcntl(2, F_GETFD) == -1) code |= 1;
    if (writeAll(1, "x").ok()) code |= 2;
    int p[2];
    if (::pipe(p) != 0 || p[0] <= 2) code |= 4;
    ::close(p[0]);
    if (writeAll(p[1], "x").ok()) code |= 8;  // the reader is gone: EPIPE, not SIGPIPE
    exitProcess(code);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SecureRandom, FillsEveryByte) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(secureRandom(a.data(), a.size()).ok());
  ASSERT_TRUE(secureRandom(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  EXPECT_TRUE(secureRandom(nullptr, 0).ok());
}

TEST(ListInterfaces, HasTheLoopbackFirst) {
  Result<std::vector<NetworkInterface>> list = listInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_FALSE(list->empty());
  const NetworkInterface& lo = list->front();
  EXPECT_EQ(lo.index, 1u);
  EXPECT_EQ(lo.name, "lo");
  EXPECT_NE(lo.flags & kInterfaceLoopback, 0u);
  EXPECT_TRUE(lo.hardwareAddress.empty());  // all zeros is no address
  EXPECT_GT(lo.mtu, 0);
}

}  // namespace
}  // namespace cb::platform
