// The test tools' own JSON value: what it accepts, and that writing gives back what was read.
#include <gtest/gtest.h>

#include <string>

#include "tools/mini_json.h"

namespace cb::testing {
namespace {

TEST(MiniJson, ReadsAndWritesBackCompactly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Member order, repeats and number spellings survive.
      {" { \"b\" : 1.50 , \"a\" : [ true , false , null ] , \"b\" : -0e+1 } ",
       "{\"b\":1.50,\"a\":[true,false,null],\"b\":-0e+1}"},
      {"\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
       "\"\xc3\xa9\xf0\x9f\x98\x80/\\u0008\\u000c\\n\\r\\t\\\"\\\\\""},
      // Lone surrogates read as U+FFFD; a high one followed by another escape keeps that one.
      {"\"\\udc00\\ud800\\u0041\"", "\"\xef\xbf\xbd\xef\xbf\xbd" "A\""},
      // Bytes outside escapes pass as they are, also when they are not UTF-8.
      {"\"\xff\"", "\"\xff\""},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(toJson(*v), c.out) << c.in;
  }
}

TEST(MiniJson, RefusesWhatIsNotExactlyOneValue) {
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  ASSERT_TRUE(parseJson(deep64));
  const std::string cases[] = {
      "", " ", "{\"a\":1} x", "{\"a\" 1}", "{\"a\":1,}", "[1,]", "{a:1}", "01", "1.", ".5", "-",
      "1e", "+1", "tru", "nul", "\"abc", "\"\\x\"", "\"\\u12g4\"", "\"a\nb\"", "[1 2]",
      "[" + deep64 + "]",  // one level too deep
  };
  for (const auto& in : cases) EXPECT_FALSE(parseJson(in)) << in;
}

TEST(MiniJson, TypedMembers) {
  auto v = parseJson("{\"i\":-42,\"f\":0.25,\"e\":1e2,\"s\":\"x\",\"b\":false,\"big\":1e999}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->integerAt("i"), -42);
  EXPECT_EQ(v->integerAt("f"), std::nullopt);  // a fraction is not an integer
  EXPECT_EQ(v->integerAt("e"), std::nullopt);  // nor is an exponent form
  EXPECT_EQ(v->numberAt("e"), 100.0);
  EXPECT_EQ(v->numberAt("big"), std::nullopt);  // out of range
  EXPECT_EQ(v->numberAt("s"), std::nullopt);
  EXPECT_EQ(v->stringAt("s"), "x");
  EXPECT_EQ(v->boolAt("b"), false);
  EXPECT_EQ(v->stringAt("missing"), std::nullopt);
  EXPECT_EQ(toJson(Json::object({{"d", 0.1}, {"n", int64_t{1} << 53}, {"t", 1.0}})),
            "{\"d\":0.1,\"n\":9007199254740992,\"t\":1}");
}

}  // namespace
}  // namespace cb::testing
