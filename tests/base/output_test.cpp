// The writer of standard output and error on a descriptor that a host made non-blocking.
#include "base/output.h"

#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace cb {
namespace {

TEST(HandleOutput, NonBlockingPipeReadLateGetsEveryRequestWhole) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  // Requests of several times the pipe's size, each with its own byte.
  std::string expected;
  for (char c : {'a', 'b', 'c'}) expected += std::string(300000, c) + "\n";
  Status written = ok();
  std::thread writer([&] {
    HandleOutput out(fds[1]);
    for (size_t at = 0; at < expected.size() && written; at += 300001)
      written = out.write(std::string_view(expected).substr(at, 300001));
    close(fds[1]);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader comes late
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  writer.join();
  close(fds[0]);
  EXPECT_TRUE(written) << written.error().text();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace cb
