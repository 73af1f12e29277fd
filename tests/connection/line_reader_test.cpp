// The relay's line reader over a real pipe: buffer growth, the length limit, line ends.
#include "connection/line_reader.h"
#include "support/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace cb {
namespace {

// Lines read before an error are kept next to it, so a test can check what was delivered ahead of
// the failure.
struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // empty when the input ended cleanly
};

// Feeds `input` through a pipe from another thread (inputs exceed the pipe's buffer).
Outcome readAll(const std::string& input) {
  // The setting holds for the whole process. A write to the closed pipe then returns -1 and ends
  // the writer's loop instead of killing the test.
  signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // write() may take only part of the data, so the view moves on by the count it returns.
      ssize_t n = write(p[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The reader sees the end of input only when the write end is closed.
    close(p[1]);
  });
  Outcome o;
  LineReader reader(p[0]);
  // next() has three outcomes: an error, an empty optional at the end of input, or a line.
  for (;;) {
    auto r = reader.next();
    if (!r) {
      o.error = r.error().text();
      break;
    }
    if (!*r) break;
    o.lines.emplace_back(**r);
  }
  close(p[0]);  // the writer may still be blocked after an error
  writer.join();
  return o;
}

std::string bytes(size_t n, char c = 'x') { return std::string(n, c); }

TEST(LineReader, SplitsLines) {
  // The last row gives explicit lengths because a plain literal would end at its NUL byte: 4 bytes
  // go in and 3 come out without the line feed.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty input", "", {}},
      {"one line", "a\n", {"a"}},
      {"last line without line feed", "a\nb", {"a", "b"}},
      {"empty lines count", "\n\n", {"", ""}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"only one CR is dropped", "a\r\r\n", {"a\r"}},
      {"CR not before LF stays", "a\rb\nc\r", {"a\rb", "c\r"}},
      {"bytes are kept", std::string("\0\xff{\n", 4), {std::string("\0\xff{", 3)}},
  };
  for (const auto& c : cases) {
    Outcome o = readAll(c.input);
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.lines, c.lines) << c.name;
  }
}

TEST(LineReader, LinesAroundTheStartSizeGrowTheBuffer) {
  // The line end counts towards the buffer too: 4095 bytes with a line feed, or 4094 with CRLF,
  // come to exactly 4096.
  for (size_t n : {4094u, 4095u, 4096u, 4097u, 10000u}) {
    // Several lines so that a partial line is moved to the front and the buffer grows mid-line.
    std::string input;
    std::vector<std::string> want;
    for (char c : {'a', 'b', 'c'}) {
      want.push_back(bytes(n, c));
      input += want.back() + (c == 'b' ? "\r\n" : "\n");
    }
    Outcome o = readAll(input);
    EXPECT_EQ(o.error, "") << n;
    EXPECT_EQ(o.lines, want) << n;
  }
}

TEST(LineReader, LimitIsOneMebibyteWithTheLineFeed) {
  const size_t max = lineBufferLimit - 1;  // 1048575
  // The limit covers the line end. max - 1 bytes and CRLF are 1048574 + 2 = 1048576 and pass; max
  // bytes and CRLF are one more and fail, although the text alone would fit.
  struct Case {
    std::string input;
    std::vector<size_t> lineSizes;
    std::string error;
  } cases[] = {
      {"hi\n" + bytes(max) + "\n", {2, max}, ""},
      {"hi\n" + bytes(max), {2, max}, ""},  // at the end of input without a line feed
      {bytes(max - 1) + "\r\n", {max - 1}, ""},
      {bytes(max) + "\r\n", {}, "line too long"},  // the CR counts against the limit
      {"hi\n" + bytes(max + 1) + "\n", {2}, "line too long"},
      {bytes(max + 1), {}, "line too long"},
      {bytes(5 * lineBufferLimit), {}, "line too long"},
  };
  for (const auto& c : cases) {
    Outcome o = readAll(c.input);
    // Comparing sizes keeps a mismatch from printing lines of a mebibyte.
    std::vector<size_t> sizes;
    for (const auto& l : o.lines) sizes.push_back(l.size());
    EXPECT_EQ(sizes, c.lineSizes) << c.input.size();
    EXPECT_EQ(o.error, c.error) << c.input.size();
  }
}

TEST(LineReader, BufferNeverExceedsTheLimit) {
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread writer([&] {
    // Exactly the limit and no line feed: the buffer gets full without a complete line, so next()
    // has to fail rather than grow it further.
    std::string big = bytes(lineBufferLimit);
    for (size_t off = 0; off < big.size();) {
      ssize_t n = write(p[1], big.data() + off, big.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(p[1]);
  });
  LineReader reader(p[0]);
  EXPECT_EQ(LineReaderProbe::capacity(reader), lineBufferStart);
  auto r = reader.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(LineReaderProbe::capacity(reader), lineBufferLimit);
  auto again = reader.next();  // stays failed
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "line too long");
  close(p[0]);
  writer.join();
}

TEST(LineReader, ReadErrorsFail) {
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a real
  // read error without special setup.
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  auto r = reader.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read standard input: Is a directory");
  close(fd);
}

TEST(LineReader, InterruptedReadsAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: read() returns EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::atomic<bool> done{false};
  std::string got, error;
  std::thread reader([&] {
    LineReader lr(p[0]);
    auto r = lr.next();
    if (!r)
      error = r.error().text();
    else if (*r)
      got = std::string(**r);
    done = true;
  });
  pthread_t h = reader.native_handle();
  // The pipe is still empty, so the reader blocks in read() while up to 20 signals arrive 2 ms
  // apart. A reader that gave up on EINTR would set done and end the loop early.
  for (int i = 0; i < 20 && !done; i++) {
    pthread_kill(h, SIGUSR1);
    usleep(2000);
  }
  ASSERT_EQ(write(p[1], "ok\n", 3), 3);
  // After the join, error and got can be read without a lock.
  reader.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, "ok");
  close(p[0]);
  close(p[1]);
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace cb
