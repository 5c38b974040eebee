/*
 * Checks that stringReply and uint32Reply accept a daemon reply only when it holds exactly one
 * value of the wanted type. Any other reply fails with a message naming the method, the signature
 * found and the one wanted. Each case holds the reply values and, when it must be refused, the
 * signature its message should quote. Cases without that signature must decode to their first
 * value. Each test takes its name from the case's name field.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/daemon_reply.h"

namespace tarvine {
namespace {

using bus::Value;

struct ReplyCase {
  std::string name;
  std::vector<Value> reply;
  std::optional<std::string> found;  // the signature the error names; none when the reply decodes
};

class StringReply : public testing::TestWithParam<ReplyCase> {};
class Uint32Reply : public testing::TestWithParam<ReplyCase> {};

TEST_P(StringReply, TakesExactlyOneString) {
  const ReplyCase& c = GetParam();
  Result<std::string> got = stringReply("GetNameOwner", c.reply);
  if (!c.found) {
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // from a failed result.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // front() is reached only by decoding cases, and each of them holds exactly one value.
    EXPECT_EQ(*got, *c.reply.front().string());
  } else {
    ASSERT_FALSE(got.has_value()) << "gave " << *got;
    // An empty reply has an empty signature, so the "nothing" case expects the message to quote
    // "".
    EXPECT_EQ(got.error().message(),
              "GetNameOwner: unexpected reply signature \"" + *c.found + "\", want \"s\"");
  }
}

TEST_P(Uint32Reply, TakesExactlyOneUint32) {
  const ReplyCase& c = GetParam();
  Result<uint32_t> got = uint32Reply("GetConnectionUnixProcessID", c.reply);
  if (!c.found) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *c.reply.front().uint32());
  } else {
    ASSERT_FALSE(got.has_value()) << "gave " << *got;
    EXPECT_EQ(got.error().message(), "GetConnectionUnixProcessID: unexpected reply signature \"" +
                                         *c.found + "\", want \"u\"");
  }
}

// An empty string still decodes. An object path, a signature value or a variant holding a string
// is refused by its own type code ("o", "g", "v"), and two strings give "ss".
INSTANTIATE_TEST_SUITE_P(
    Replies, StringReply,
    testing::Values(ReplyCase{"uniqueName", {Value::string(":1.42")}, std::nullopt},
                    ReplyCase{"emptyString", {Value::string("")}, std::nullopt},
                    ReplyCase{"nothing", {}, ""},
                    ReplyCase{"objectPath", {Value::objectPath("/a")}, "o"},
                    ReplyCase{"signatureValue", {Value::typeSignature("s")}, "g"},
                    ReplyCase{"variantOfString", {Value::variant(Value::string(":1.4"))}, "v"},
                    ReplyCase{"twoStrings", {Value::string(":1.4"), Value::string(":1.5")}, "ss"},
                    ReplyCase{"uint32", {Value::uint32(7)}, "u"}),
    [](const auto& info) { return info.param.name; });

// The same number 315 as int32, uint16 or uint64 is refused, so the type code alone decides and
// not whether the value would fit. The "largest" case shows 4294967295, the top of the unsigned
// 32-bit range, passing unchanged.
INSTANTIATE_TEST_SUITE_P(
    Replies, Uint32Reply,
    testing::Values(ReplyCase{"pid", {Value::uint32(315)}, std::nullopt},
                    ReplyCase{"largest", {Value::uint32(4294967295u)}, std::nullopt},
                    ReplyCase{"nothing", {}, ""}, ReplyCase{"int32", {Value::int32(315)}, "i"},
                    ReplyCase{"uint64", {Value::uint64(315)}, "t"},
                    ReplyCase{"uint16", {Value::uint16(315)}, "q"},
                    ReplyCase{"twoValues", {Value::uint32(1), Value::uint32(2)}, "uu"},
                    ReplyCase{"string", {Value::string("315")}, "s"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvine
