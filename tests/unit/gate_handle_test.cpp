/*
 * Checks senderFromSessionHandle, which reads a portal session handle and gives back the bus
 * unique name encoded in it, or the fixed error errSessionHandle. The accepted cases show the
 * element right after the prefix must be non-empty and hold only ASCII digits and underscores.
 * That element becomes a name by putting a colon in front and turning each underscore into a dot.
 * A slash must follow it, then a non-empty token that is not otherwise checked. The refused cases
 * cover the other shapes, and each of them must yield exactly errSessionHandle with its fixed
 * message.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gate/gate.h"

namespace tarvine {
namespace {

using namespace std::string_literals;

// A handle must begin with exactly this text. A different letter case, a missing or doubled
// leading slash, any text before it, or a request path instead of a session path is refused.
const std::string prefix = "/org/freedesktop/portal/desktop/session/";

struct HandleCase {
  std::string name;
  std::string handle;
  std::string sender;  // empty: the handle names no sender
};

class SessionHandle : public testing::TestWithParam<HandleCase> {};

TEST_P(SessionHandle, NamesItsSenderOrIsRefused) {
  const HandleCase& c = GetParam();
  Result<std::string> got = senderFromSessionHandle(c.handle);
  if (c.sender.empty()) {
    // The value is streamed only when the assertion fails, that is, only when got does hold a
    // value.
    ASSERT_FALSE(got.has_value()) << "gave " << *got;
    // The fixed error itself, not merely something that wraps it.
    EXPECT_TRUE(got.error() == errSessionHandle);
    EXPECT_EQ(got.error().message(), "session handle does not name its sender");
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.sender);
  }
}

// Worked example: in prefix + "_1__2_/s1" the sender element "_1__2_" gives ":.1..2.", one dot per
// underscore. The token may hold slashes, a NUL or non-ASCII bytes, and may itself be a single
// slash. A number past the 32-bit range, such as 4294967296, is kept as text.
INSTANTIATE_TEST_SUITE_P(
    Accepted, SessionHandle,
    testing::Values(HandleCase{"frontendForm", prefix + "1_42/s1", ":1.42"},
                    HandleCase{"oneLetterToken", prefix + "1_42/t", ":1.42"},
                    HandleCase{"tokenHoldsSlashes", prefix + "1_42/a/b/c", ":1.42"},
                    HandleCase{"tokenIsASlash", prefix + "1_42//", ":1.42"},
                    HandleCase{"tokenHoldsNul",
                               prefix + "1_42/s\0"
                                        "1"s,
                               ":1.42"},
                    HandleCase{"tokenNotAscii", prefix + "1_42/\xC3\xA9\xFF", ":1.42"},
                    HandleCase{"digitsOnly", prefix + "42/s1", ":42"},
                    HandleCase{"underscoresOnly", prefix + "___/s1", ":..."},
                    HandleCase{"underscoresAnywhere", prefix + "_1__2_/s1", ":.1..2."},
                    HandleCase{"longSender", prefix + "1_4294967296/s1", ":1.4294967296"}),
    [](const auto& info) { return info.param.name; });

// A sender element with a dot, a letter (hex letters too), a colon, a sign, a blank, a NUL, a
// non-ASCII digit in any encoding, or a lone high byte is refused. So is an empty sender element,
// a missing slash after it, or an empty token.
INSTANTIATE_TEST_SUITE_P(
    Refused, SessionHandle,
    testing::Values(
        HandleCase{"empty", "", ""}, HandleCase{"prefixOnly", prefix, ""},
        HandleCase{"prefixWithoutSlash", prefix.substr(0, prefix.size() - 1), ""},
        HandleCase{"noTokenSlash", prefix + "1_42", ""},
        HandleCase{"emptyToken", prefix + "1_42/", ""},
        HandleCase{"emptySender", prefix + "/s1", ""},
        HandleCase{"emptySenderAndToken", prefix + "/", ""},
        HandleCase{"dot", prefix + "1.42/s1", ""}, HandleCase{"letter", prefix + "x1_42/s1", ""},
        HandleCase{"hexLetter", prefix + "1_4a/s1", ""},
        HandleCase{"colon", prefix + ":1_42/s1", ""}, HandleCase{"sign", prefix + "-1/s1", ""},
        HandleCase{"blank", prefix + "1 42/s1", ""},
        HandleCase{"nulInSender",
                   prefix + "1\0"
                            "42/s1"s,
                   ""},
        HandleCase{"arabicIndicDigit", prefix + "1_\xD9\xA2/s1", ""},
        HandleCase{"fullwidthDigit", prefix + "\xEF\xBC\x91_42/s1", ""},
        HandleCase{"superscriptTwo", prefix + "1_4\xC2\xB2/s1", ""},
        HandleCase{"loneHighByte", prefix + "1_4\xB2/s1", ""},
        HandleCase{"byteFF", prefix + "\xFF/s1", ""},
        HandleCase{"requestPath", "/org/freedesktop/portal/desktop/request/1_42/s1", ""},
        HandleCase{"upperCase", "/org/freedesktop/portal/desktop/Session/1_42/s1", ""},
        HandleCase{"noLeadingSlash", prefix.substr(1) + "1_42/s1", ""},
        HandleCase{"doubleLeadingSlash", "/" + prefix + "1_42/s1", ""},
        HandleCase{"emptySenderThenSender", prefix + "/1_42/s1", ""},
        HandleCase{"leadingBlank", " " + prefix + "1_42/s1", ""},
        HandleCase{"underPrefix", "/x" + prefix + "1_42/s1", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvine
