// How a command line fills SenderCommand: the member names and the repeated-member rules.
#include "connection/sender_command.h"
#include "support/json.h"

#include <gtest/gtest.h>

namespace cb {
namespace {

// Member names match in any letter case. On repeats the last namespace wins, but a null id leaves
// the earlier 1 in place. Payload objects merge, so {"a":1,"b":1} then {"b":2} gives
// {"a":1,"b":2}, while a later null payload removes it.
TEST(SenderCommand, ReadsItsFourMembers) {
  struct Case {
    const char* line;
    int64_t id;
    const char* ns;
    const char* destination;
    const char* payload;  // encoded, or nullptr when absent
  } cases[] = {
      {R"({"id":7,"namespace":"n","destination":"d","payload":{"a":1}})", 7, "n", "d",
       R"({"a":1})"},
      {R"({"Id":7,"NAMESPACE":"n","Destination":"d","PayLoad":{}})", 7, "n", "d", "{}"},
      {R"({})", 0, "", "", nullptr},
      {R"(null)", 0, "", "", nullptr},
      {R"({"id":1,"id":null,"namespace":"a","namespace":"b"})", 1, "b", "", nullptr},
      {R"({"payload":{"a":1,"b":1},"payload":{"b":2}})", 0, "", "", R"({"a":1,"b":2})"},
      {R"({"payload":{"a":1},"payload":null})", 0, "", "", nullptr},
      {R"({"payload":{"x":[1,{"y":null}]},"other":{"id":5}})", 0, "", "",
       R"({"x":[1,{"y":null}]})"},
  };
  for (const auto& c : cases) {
    auto r = readSenderCommand(c.line);
    // Must stop the test here on failure, since the lines below dereference r.
    ASSERT_TRUE(r) << c.line << ": " << r.error().text();
    EXPECT_EQ(r->id, c.id) << c.line;
    EXPECT_EQ(r->namespace_, c.ns) << c.line;
    EXPECT_EQ(r->destination, c.destination) << c.line;
    ASSERT_EQ(r->payload.has_value(), c.payload != nullptr) << c.line;
    if (c.payload) {
      // Compared as encoded text, so the expected string must match the encoder's spacing and
      // member order.
      EXPECT_EQ(*json::encode(json::Value(*r->payload)), c.payload) << c.line;
    }
  }
}

TEST(SenderCommand, WrongKindsFail) {
  // An id must be written as a plain integer: 1e2 fails although its value is whole, and
  // 9223372036854775808 is one more than int64_t holds.
  for (const char* line : {"", " ", "[]", R"({"id":"7"})", R"({"id":7.5})", R"({"id":1e2})",
                           R"({"id":9223372036854775808})", R"({"namespace":1})",
                           R"({"payload":[]})", R"({"payload":"x"})", R"({} {})"}) {
    EXPECT_FALSE(readSenderCommand(line)) << line;
  }
}

}  // namespace
}  // namespace cb
