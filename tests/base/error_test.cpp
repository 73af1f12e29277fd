#include "base/error.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "base/output.h"

namespace cb {
namespace {

TEST(Error, WrappingTexts) {
  Error a("first"), b("second");
  struct Case {
    Error e;
    std::string text;
    size_t inner;
  } cases[] = {
      {a, "first", 0},
      {Error::wrap("%w: context", a), "first: context", 1},
      {Error::wrap("ctx: %w: x: %w", a, b), "ctx: first: x: second", 2},
      {Error::wrap("no place", a), "no place", 1},       // kept reachable without being printed
      {Error::wrap("%w and %w", a), "first and ", 1},     // a place without an error stays empty
      {Error::wrap("100%: %w", a), "100%: first", 1},     // a lone % is text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_EQ(c.e.wrapped().size(), c.inner) << c.text;
    EXPECT_TRUE(c.e.is(a)) << c.text;
  }
}

TEST(Error, IdentityNotText) {
  Error a("same");
  Error copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(Error("same") == a);
  static const Error kind("a kind");
  static const Error otherKind("another kind");
  EXPECT_FALSE(Error("a kind").is(kind));

  Error inner = Error::wrap("%w: device certificate", kind);
  Error both = Error::wrap("%w / %w", Error("other"), Error::wrap("outer: %w", inner));
  EXPECT_TRUE(both.is(kind));  // the second inner error is searched too
  EXPECT_TRUE(both.is(inner));
  EXPECT_FALSE(both.is(otherKind));
  EXPECT_FALSE(inner.is(both));
}

TEST(Output, ClosedPipeIsAnErrorValue) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  HandleOutput out(fds[1]);
  Status s = out.write("line\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "write: Broken pipe");
  close(fds[1]);
}

}  // namespace
}  // namespace cb
