// Two encoders on one stream, as the relay's reader task and the entry's error event: lines far
// larger than a pipe's atomic write must still arrive whole, one after the other.
#include <gtest/gtest.h>
#include <csignal>

#include <string>
#include <thread>
#include <unistd.h>

#include "base/output.h"
#include "events/line_encoder.h"

namespace cb {
namespace {

TEST(LineEncoder, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  HandleOutput out(fds[1]);
  constexpr int kLines = 20;
  constexpr size_t kLength = 200000;
  auto writer = [&out](char c) {
    LineEncoder enc(out);
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(enc.encode(json::Value(std::string(kLength, c))).ok());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int lines[2] = {0, 0};
  size_t start = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(received.data() + start, end - start);
    ASSERT_EQ(line.size(), kLength + 2);
    char c = line[1];
    ASSERT_TRUE(c == 'a' || c == 'b');
    EXPECT_EQ(line, "\"" + std::string(kLength, c) + "\"");
    ++lines[c - 'a'];
    start = end + 1;
  }
  EXPECT_EQ(lines[0], kLines);
  EXPECT_EQ(lines[1], kLines);
}

}  // namespace
}  // namespace cb
