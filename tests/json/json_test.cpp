/*
 * Table-driven checks of the JSON code: the writer, compaction of raw text, the validity check,
 * the generic reader, the reader that fills named fields, and the name comparison that ignores
 * case. Most tests loop over rows of input and expected output, so a new case is usually one more
 * row. Values are compared mainly as text through the encoded helper, which makes the reading
 * tests depend on the writer's number layout and name order. The depth tests tie the parts
 * together: writer, validator and reader must agree on kMaxDepth, accepting exactly that many
 * nested containers and refusing one more.
 */
#include "json/json.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace cb::json {
namespace {

// A failed encode is recorded as a non-fatal failure and gives "<error>", so the failed result is
// not dereferenced and the caller's own comparison fails too, showing which text was expected.
std::string encoded(const Value& v) {
  auto r = encode(v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : "<error>";
}

// Depth counts the opening characters, and the innermost pair is empty: nested(3, '[', ']') gives
// [[[]]]. The result is valid JSON at every positive depth only for square brackets, since an
// object cannot directly hold another object without a name.
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

// Numbers read from a generic value and written back: the layout of doubles.
TEST(JsonNumbers, ReadAndWrittenBack) {
  // The rows fix where the layout changes: 1e20 is written as plain digits but 1e21 with an
  // exponent, and 0.000001 as a plain fraction but 0.0000001 as 1e-7. Digits are the shortest that
  // give the same double, so 4.9406564584124654e-324 becomes 5e-324. 9007199254740993 is 2^53 + 1,
  // which no double holds, and it comes back as 9007199254740992. A value too small for a double
  // becomes zero and keeps its sign.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.0", "1"},
      {"2.50", "2.5"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"999999999999999900000", "999999999999999900000"},
      {"0.0000001", "1e-7"},
      {"0.00000015", "1.5e-7"},
      {"0.000001", "0.000001"},
      {"0.00000099999999999", "9.9999999999e-7"},
      {"9007199254740993", "9007199254740992"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"-1.5", "-1.5"},
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"1E2", "100"},
      {"-1e-7", "-1e-7"},
      {"1e100", "1e+100"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"123456789e-15", "1.23456789e-7"},
      {"0.0000009999999999999999", "0.000001"},  // reads as the same double as 1e-6
      {"-42", "-42"},
      {"999999999999999", "999999999999999"},
      {"-999999999999999", "-999999999999999"},
      {"1000000000000000", "1000000000000000"},
      {"12345678901234567", "12345678901234568"},
      {"4.9406564584124654e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    auto v = decode(c.in);
    // This has to be an ASSERT, because the next lines dereference v. It leaves the whole test at
    // the first bad row, so later rows are not run.
    ASSERT_TRUE(v.ok()) << c.in;
    ASSERT_EQ(v->kind(), Value::Kind::kNumber) << c.in;
    EXPECT_EQ(encoded(*v), c.out) << c.in;
  }
}

// JSON has no spelling for NaN or the infinities, so the writer must refuse them, also when they
// sit inside a container. Reading is uneven by design of the table above: 1e-400 quietly becomes
// 0, while 1e400 is an error that quotes the number as written.
TEST(JsonNumbers, UnwritableAndUnreadable) {
  EXPECT_FALSE(encode(Value(std::nan(""))).ok());
  EXPECT_FALSE(encode(Value(std::numeric_limits<double>::infinity())).ok());
  EXPECT_FALSE(encode(Array{Value(1), Value(-std::numeric_limits<double>::infinity())}).ok());
  auto big = decode("1e400");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "number 1e400 out of range");
}

TEST(JsonWrite, Strings) {
  struct Case {
    // These are std::string because one row holds a NUL byte, which would end a const char*. That
    // row also passes its length of 9 explicitly, for the same reason.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain / text", R"("plain / text")"},
      {"\"\\", R"("\"\\")"},
      {std::string("\x00\x01\x08\x09\x0a\x0b\x0c\x0d\x1f", 9), R"("\u0000\u0001\b\t\n\u000b\f\r\u001f")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027 is an ordinary character
      {"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbf", "\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbf\""},
      // Each byte that does not begin a valid sequence is one U+FFFD.
      {"a\x80z", "\"a\xef\xbf\xbdz\""},                                         // lone continuation
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                              // truncated
      {"\xf0\x9f\x98x", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx\""},            // truncated, then ASCII
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                              // overlong "/"
      {"\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},              // overlong, 3 bytes
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},              // surrogate U+D800
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
      {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf0\x8f\xbf\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong, 4 bytes
      {"\xf5\x80\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // no such lead byte
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(Value(c.in)), c.out) << c.in;
}

// The word-at-a-time scans must find a byte to escape, or a byte that ends a string, at every
// position within a word: the same text behind any padding gives the same output.
TEST(JsonStrings, SameResultAtEveryOffset) {
  // The samples cover the separate outcomes: bytes that need an escape, bytes copied as they are,
  // a three-byte character that is escaped, and invalid bytes that turn into U+FFFD.
  const std::string samples[] = {"<", "\"", "\\", "\x1f", "\x7f", "&z", "\xc3\xa9", "\xe2\x80\xa8", "\xff", "\xed\xa0\x80"};
  for (const auto& sample : samples) {
    std::string alone = encoded(Value(sample));
    std::string inner = alone.substr(1, alone.size() - 2);
    // The padding before and after adds up to 17, so the sample moves through a text of constant
    // length. Offsets 0 to 17 reach each position of an eight-byte word at least twice, and also
    // the very start and the very end of the string.
    for (size_t pad = 0; pad <= 17; ++pad) {
      std::string before(pad, 'a'), after(17 - pad, 'b');
      EXPECT_EQ(encoded(Value(before + sample + after)), "\"" + before + inner + after + "\"") << pad << " " << alone;
      // The same text is used as a member name, since names must come out escaped exactly as
      // string values do.
      EXPECT_EQ(encoded(Object{{before + sample + after, 0}}), "{\"" + before + inner + after + "\":0}") << pad;
      // What the writer wrote reads back as what it was given, or as U+FFFD for invalid bytes.
      auto back = decode("\"" + before + inner + after + "\"");
      ASSERT_TRUE(back.ok()) << pad << " " << alone;
      auto again = encode(*back);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, "\"" + before + inner + after + "\"") << pad << " " << alone;
    }
  }
}

TEST(JsonWrite, Kinds) {
  EXPECT_EQ(encoded(Value()), "null");
  EXPECT_EQ(encoded(Value(true)), "true");
  EXPECT_EQ(encoded(Value(false)), "false");
  EXPECT_EQ(encoded(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  // Integers must not pass through a double on the way out: 9223372036854775807 is 2^63 - 1, and
  // the nearest double is 2^63, which would end in 808.
  EXPECT_EQ(encoded(Value(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(encoded(Array{}), "[]");
  EXPECT_EQ(encoded(Object{}), "{}");
  EXPECT_EQ(encoded(Value::record({})), "{}");
  EXPECT_EQ(encoded(Array{Value(), Value(1), Value("x"), Array{Value(Array{})}, Object{{"k", Array{}}}}),
            R"([null,1,"x",[[]],{"k":[]}])");
  // Fixed records keep their declared order, even out of byte order.
  EXPECT_EQ(encoded(Value::record({{"id", "x"}, {"name", "n"}, {"address", "1.2.3.4"}, {"port", 8009}})),
            R"({"id":"x","name":"n","address":"1.2.3.4","port":8009})");
  // Member names are escaped like any string.
  EXPECT_EQ(encoded(Object{{"<\xff", 1}}), "{\"\\u003c\xef\xbf\xbd\":1}");
}

// The order is by byte value, not alphabetical: B is 0x42, _ is 0x5f, a is 0x61, b is 0x62, and é
// starts with 0xc3, so it comes last.
TEST(JsonWrite, MapsSortedByNameBytesAtEveryDepth) {
  Object inner{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}, {"_", 5}};
  // The map sits inside an array, directly in a map, and in a record. The record keeps z before y
  // as declared, yet the map it holds is still sorted.
  Object outer{{"b", Array{Value(inner)}}, {"B", inner}, {"a", Value::record({{"z", inner}, {"y", 0}})}};
  std::string sorted = R"({"B":2,"_":5,"a":3,"b":1,"é":4})";
  EXPECT_EQ(encoded(outer), R"({"B":)" + sorted + R"(,"a":{"z":)" + sorted + R"(,"y":0},"b":[)" + sorted + "]}");
}

TEST(JsonWrite, DepthLimit) {
  // Builds the value from the inside out with a loop, starting from null. deep(2) first gives
  // {"k":null} and then [{"k":null}], so depth counts containers and the null at the core adds
  // nothing.
  auto deep = [](int depth) {
    Value v;
    for (int i = 0; i < depth; ++i) {
      // Objects and arrays alternate so that both kinds are shown to count towards the one limit.
      if (i % 2) {
        Array a;
        // Moving the value built so far keeps each step cheap; a copy here would duplicate the
        // whole nest at each level.
        a.push_back(std::move(v));
        v = Value(std::move(a));
      } else {
        Object o;
        o.emplace("k", std::move(v));
        v = Value(std::move(o));
      }
    }
    return v;
  };
  Value ok = deep(kMaxDepth);
  auto text = encode(ok);
  ASSERT_TRUE(text.ok());
  // The deepest text the writer produces must also pass the validity check, otherwise output could
  // be written that cannot be read back.
  EXPECT_TRUE(valid(*text));
  // The text already present tells a rollback to the earlier length apart from simply clearing the
  // string.
  std::string out = "x";
  Status tooDeep = appendEncoded(out, deep(kMaxDepth + 1));
  EXPECT_FALSE(tooDeep.ok());
  EXPECT_EQ(out, "x");  // a failed value leaves nothing behind
}

// Compaction works on the text and not on values, so 1.50 and repeated names survive, where
// decoding and encoding would give 1.5 and a single member. Invalid bytes stay as well, instead of
// becoming U+FFFD. Inside strings, though, raw <, >, &, U+2028 and U+2029 are still escaped.
TEST(JsonRaw, Compaction) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" {\n\t\"type\" : \"PING\" \r\n} ", R"({"type":"PING"})"},
      {R"({"type":"x","requestId":1})", R"({"type":"x","requestId":1})"},  // member order kept
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},                            // repeated names kept
      {R"({"s":"<b> & </b>"})", R"({"s":"\u003cb\u003e \u0026 \u003c/b\u003e"})"},
      {R"(["\u00e9","\u003c","\/","\u2028"])", R"(["\u00e9","\u003c","\/","\u2028"])"},  // escapes kept as written
      {"[1.50, -0.0, 1E+2, 10000000000000000000000]", "[1.50,-0.0,1E+2,10000000000000000000000]"},
      {"\"a \\\" b \\\\\" ", R"("a \" b \\")"},                           // escaped quotes, spaces inside
      {"\"\xe2\x80\xa8 \xe2\x80\xa9\"", R"("\u2028 \u2029")"},
      {"\"\xe2\x82\xac\xe2\x80\"", "\"\xe2\x82\xac\xe2\x80\""},            // U+20AC and a cut sequence kept
      {"[\"\xff\xc0\xaf\", \"\xed\xa0\x80\"]", "[\"\xff\xc0\xaf\",\"\xed\xa0\x80\"]"},  // invalid bytes kept
      {" true ", "true"},
  };
  for (const auto& c : cases) {
    // Each input is first shown to be well-formed, so a wrong result below cannot be put down to
    // bad text.
    ASSERT_TRUE(valid(c.in)) << c.in;
    std::string out = "prefix";
    appendCompactRaw(out, c.in);
    EXPECT_EQ(out, "prefix" + c.out) << c.in;
  }
}

TEST(JsonValid, Table) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"1", true},
      {" \t\r\n{} \n", true},
      {"[1,{\"a\":[true,false,null]},\"s\",-0.5e-3]", true},
      {R"({"a":1,"a":2})", true},
      {"\"\xff\xed\xa0\x80\"", true},
      {R"("\ud800 \u00E9 \/ \b")", true},
      {"\"\x7f\"", true},
      {nested(kMaxDepth, '[', ']'), true},
      {"", false},
      {"  ", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"-", false},
      {"1 2", false},
      {"{}x", false},
      {"[]]", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"\"\x01\"", false},
      {"\"\t\"", false},
      {"\"abc", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12g4")", false},
      {"'a'", false},
      {nested(kMaxDepth + 1, '[', ']'), false},
  };
  // The message is cut to 40 bytes because the nested rows are two characters long per level.
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.ok) << c.text.substr(0, 40);
}

TEST(JsonDecode, GenericValues) {
  auto v = decode(R"( {"a":[1,"x",true,false,null,[],{}],"b":{"c":"d"},"a":"later"} )");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->kind(), Value::Kind::kObject);
  const Object& o = v->asObject();
  // Three members are read but two remain, since "a" occurs twice; its later string also replaces
  // a value of another kind, the array.
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("a"), Value("later"));  // a repeated name: the later value wins
  EXPECT_EQ(o.at("b"), Value(Object{{"c", "d"}}));

  auto arr = decode(R"([1,"x",true,false,null,[],{}])");
  ASSERT_TRUE(arr.ok());
  // The expected number is built from a double because generic reading yields numbers of kind
  // kNumber.
  EXPECT_EQ(*arr, Value(Array{Value(1.0), Value("x"), Value(true), Value(false), Value(), Array{}, Object{}}));
  // A repeated nested map is replaced, not merged.
  auto rep = decode(R"({"m":{"a":1},"m":{"b":2}})");
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(encoded(*rep), R"({"m":{"b":2}})");
}

TEST(JsonDecode, Strings) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000\u00e9\u00E9\u20ac")", std::string("\0\xc3\xa9\xc3\xa9\xe2\x82\xac", 8)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},                      // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},                    // lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},            // high surrogate, then no low one
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"a\xff\xe2\x82z\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},  // invalid UTF-8 read as U+FFFD
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    auto v = decode(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(v->asString(), c.out) << c.in;
  }
}

// The messages are compared exactly, so rewording one breaks this table. Input that stops early is
// reported as such, even within a literal: "tru" has ended, while "trux" names the letter
// expected. In "01" the number is complete after the 0, so the 1 counts as trailing text.
TEST(JsonDecode, Errors) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\n\"", "invalid character '\\n' in string literal"},
      {"\"\a\v\"", "invalid character '\\a' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"'", "invalid character '\\'' looking for beginning of value"},
      {nested(kMaxDepth + 1, '[', ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto v = decode(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().text(), c.error) << c.in.substr(0, 40);
  }
}

TEST(JsonDecode, DepthLimitWithoutCrash) {
  auto ok = decode(nested(kMaxDepth, '[', ']'));
  ASSERT_TRUE(ok.ok());
  Value copy = *ok;  // copying, comparing and destroying a deep value must not recurse deeply
  EXPECT_EQ(copy, *ok);
  EXPECT_EQ(encoded(copy), nested(kMaxDepth, '[', ']'));

  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  // The innermost value is a number, which does not count as a level, so exactly kMaxDepth objects
  // must still be accepted.
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_TRUE(decode(objects).ok());
  EXPECT_TRUE(valid(objects));

  // Far deeper than any stack would survive by recursion.
  std::string huge(1 << 20, '[');
  EXPECT_FALSE(decode(huge).ok());
  EXPECT_FALSE(valid(huge));
  std::string id;
  // A member that matches no field is skipped, but its value is still scanned and must meet the
  // depth limit. The payload case below takes the other route: a matched field whose value is an
  // array, the wrong kind for it.
  EXPECT_FALSE(decodeRecord("{\"x\":" + huge, {{"id", &id}}).ok());
  std::optional<Object> payload;
  EXPECT_FALSE(decodeRecord("{\"payload\":" + huge, {{"payload", &payload}}).ok());
}

// The command record that standard input carries.
struct Command {
  int64_t id = 0;
  std::string ns;
  std::string destination;
  // The optional keeps a missing payload apart from an empty one: {} reads as "absent",
  // {"payload":{}} as "{}".
  std::optional<Object> payload;

  // The list ties each name to the member that receives its value. Members the text does not
  // mention keep what they held, so reading into a used Command adds to its old content.
  Status read(std::string_view text) {
    return decodeRecord(text, {{"id", &id}, {"namespace", &ns}, {"destination", &destination}, {"payload", &payload}});
  }
  // Encoding sorts the names, so payloads can be compared as text whatever order they were read
  // in. "absent" is not valid JSON and cannot be mistaken for a payload.
  std::string payloadText() const { return payload ? encoded(Value(*payload)) : "absent"; }
};

// Repeats behave differently by field. For id and namespace the later value wins and a null is
// ignored. A repeated payload is merged one level deep, so {"a":1,"b":1} and then {"b":2,"c":3}
// give a 1, b 2, c 3, while a null clears it. Objects nested within the payload are replaced
// whole.
TEST(JsonRecord, Reading) {
  struct Case {
    std::string in;
    int64_t id;
    std::string ns;
    std::string destination;
    std::string payload;
  } cases[] = {
      {R"({"id":7,"namespace":"urn:x","destination":"receiver-0","payload":{"type":"PING"}})", 7, "urn:x",
       "receiver-0", R"({"type":"PING"})"},
      {R"({"payload":{}})", 0, "", "", "{}"},
      {R"({})", 0, "", "", "absent"},
      {R"( {"ID":7,"Payload":{"type":"PING"},"NameSpace":"n","DESTINATION":"d"} )", 7, "n", "d", R"({"type":"PING"})"},
      {"{\"name\xc5\xbfpace\":\"n\"}", 0, "n", "", "absent"},                    // U+017F folds to s
      {"{\"\\u0069\\u0064\":3}", 3, "", "", "absent"},                             // escaped name
      {R"({"i_d":1,"name-space":"n","idx":2})", 0, "", "", "absent"},             // no match, skipped
      {R"({"x":[1,{"y":[]}],"id":1,"y":"z"})", 1, "", "", "absent"},
      {R"({"id":1,"id":2,"namespace":"a","namespace":"b"})", 2, "b", "", "absent"},
      {R"({"id":1,"id":null,"namespace":"a","namespace":null})", 1, "a", "", "absent"},
      {R"({"payload":{"a":1,"b":1},"payload":{"b":2,"c":3}})", 0, "", "", R"({"a":1,"b":2,"c":3})"},
      {R"({"payload":{"a":1},"PAYLOAD":{"a":{"x":1}}})", 0, "", "", R"({"a":{"x":1}})"},
      {R"({"payload":{"a":1},"payload":null})", 0, "", "", "absent"},
      {R"({"payload":null,"payload":{"a":1}})", 0, "", "", R"({"a":1})"},
      {R"({"payload":{"m":{"a":1},"m":{"b":2}}})", 0, "", "", R"({"m":{"b":2}})"},
      {R"({"payload":{"n":1.50,"s":"\u00e9"}})", 0, "", "", "{\"n\":1.5,\"s\":\"\xc3\xa9\"}"},
      {R"({"id":-9223372036854775808})", std::numeric_limits<int64_t>::min(), "", "", "absent"},
      {R"({"id":9223372036854775807})", std::numeric_limits<int64_t>::max(), "", "", "absent"},
      {R"({"id":-0})", 0, "", "", "absent"},
      {"{\"namespace\":\"a\xffz\"}", 0, "a\xef\xbf\xbdz", "", "absent"},
  };
  for (const auto& c : cases) {
    // A fresh Command for each row, because a field the row leaves out would otherwise show the
    // value from the row before.
    Command cmd;
    Status s = cmd.read(c.in);
    ASSERT_TRUE(s.ok()) << c.in << ": " << s.error().text();
    EXPECT_EQ(cmd.id, c.id) << c.in;
    EXPECT_EQ(cmd.ns, c.ns) << c.in;
    EXPECT_EQ(cmd.destination, c.destination) << c.in;
    EXPECT_EQ(cmd.payloadText(), c.payload) << c.in;
  }
}

// An integer field goes by the spelling of the number: 1.0 and 1e2 are refused although their
// values are whole. 9223372036854775808 is one more than int64_t can hold and must be an error,
// not wrap round.
TEST(JsonRecord, Errors) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[]", "cannot read array into record"},
      {"\"x\"", "cannot read string into record"},
      {"7", "cannot read number into record"},
      {R"({"id":"7","payload":{}})", "cannot read string into integer field id"},
      {R"({"id":1.5})", "cannot read number 1.5 into integer field id"},
      {R"({"id":1e2})", "cannot read number 1e2 into integer field id"},
      {R"({"id":1.0})", "cannot read number 1.0 into integer field id"},
      {R"({"id":9223372036854775808})", "cannot read number 9223372036854775808 into integer field id"},
      {R"({"id":-9223372036854775809})", "cannot read number -9223372036854775809 into integer field id"},
      {R"({"id":true})", "cannot read boolean into integer field id"},
      {R"({"namespace":1})", "cannot read number into string field namespace"},
      {R"({"namespace":{}})", "cannot read object into string field namespace"},
      {R"({"payload":[]})", "cannot read array into object field payload"},
      {R"({"payload":"x"})", "cannot read string into object field payload"},
      // The first kind error is reported, but only when the text is well formed.
      {R"({"id":"7","namespace":1})", "cannot read string into integer field id"},
      {R"({"id":"7","payload":{})", "unexpected end of JSON input"},
      {R"({"id":1}x)", "invalid character 'x' after top-level value"},
      {R"({"id":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"id":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"payload":{"a":1e999}})", "number 1e999 out of range"},
  };
  for (const auto& c : cases) {
    Command cmd;
    Status s = cmd.read(c.in);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().text(), c.error) << c.in;
  }
}

TEST(JsonRecord, NullAndFieldChoice) {
  Command cmd;
  // The values differ from the defaults so that a reset by the null would show.
  cmd.id = 5;
  cmd.ns = "kept";
  cmd.payload = Object{{"a", 1}};
  ASSERT_TRUE(cmd.read(" null ").ok());  // a top-level null changes nothing
  EXPECT_EQ(cmd.id, 5);
  EXPECT_EQ(cmd.ns, "kept");
  EXPECT_EQ(cmd.payloadText(), R"({"a":1})");

  // An exact match is preferred; otherwise the first field that matches by folding.
  std::string lower, upper;
  // The two names are equal when case is ignored, so only the exact match and the order of this
  // list decide which string is filled.
  auto read = [&](std::string_view text) { return decodeRecord(text, {{"name", &lower}, {"Name", &upper}}); };
  ASSERT_TRUE(read(R"({"Name":"u","name":"l"})").ok());
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  ASSERT_TRUE(read(R"({"NAME":"folded"})").ok());
  // NAME matches neither entry exactly, so it goes to the one listed first; upper still holds "u"
  // from the previous read.
  EXPECT_EQ(lower, "folded");
  EXPECT_EQ(upper, "u");

  std::string kind;
  ASSERT_TRUE(decodeRecord("{\"\xe2\x84\xaaind\":\"kelvin\"}", {{"kind", &kind}}).ok());  // U+212A
  EXPECT_EQ(kind, "kelvin");
}

// Folding maps one character to one character: ẞ equals ß, but ß does not equal "ss". More than
// two characters can be equal to each other, as Ǆ, ǅ and ǆ are, so comparing only upper with lower
// case would not be enough.
TEST(JsonFold, EqualUnicodeFold) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"id", "ID", true},
      {"namespace", "NameSpace", true},
      {"s", "\xc5\xbf", true},              // U+017F long s
      {"K", "\xe2\x84\xaa", true},          // U+212A Kelvin sign
      {"\xc3\xa5", "\xe2\x84\xab", true},   // å and U+212B Angstrom sign
      {"\xce\xa3", "\xcf\x83", true},       // Σ σ
      {"\xcf\x82", "\xcf\x83", true},       // ς σ
      {"\xce\x90", "\xce\x90", true},       // ΐ has only a full folding
      {"\xcf\x90", "\xce\xb2", true},       // ϐ β
      {"\xe1\xba\x9e", "\xc3\x9f", true},   // ẞ ß
      {"\xc3\x9f", "ss", false},            // no full folding
      {"\xc4\xb0", "i", false},             // İ folds only by Turkic rules
      {"\xc4\xb1", "I", false},             // ı likewise
      {"\xd0\x96", "\xd0\xb6", true},       // Ж ж
      {"\xd0\x81", "\xd1\x91", true},       // Ё ё
      {"\xc4\x80", "\xc4\x81", true},       // Ā ā
      {"\xc7\x84", "\xc7\x85", true},       // Ǆ ǅ
      {"\xc7\x85", "\xc7\x86", true},       // ǅ ǆ
      {"\xe1\x8e\xa0", "\xea\xad\xb0", true},  // Cherokee Ꭰ ꭰ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret 𐐀 𐐨
      {"\xef\xbc\xa1", "\xef\xbd\x81", true},  // fullwidth Ａ ａ
      {"a_b", "a-b", false},
      {"a_b", "A_B", true},
      {"ab", "abc", false},
      {"", "", true},
      {"\xff", "\xfe", true},  // both read as U+FFFD
      {"\xc3\xa9", "\xc3\x89", true},  // é É
      {"\xc3\xa9", "e", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalUnicodeFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped call checks that the order of the arguments does not matter, which a comparison
    // that folds just one side would fail.
    EXPECT_EQ(equalUnicodeFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace cb::json
