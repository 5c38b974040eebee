/*
 * Tests the log formatter and writer from two sides: the pure functions `formatRecord` and
 * `formatTime` are checked against tables of inputs and exact expected text, and the `LogOutput`
 * fixture redirects real output into a pipe to check what `info`, `warn`, `error` and `debug`
 * actually write. A record has the form `time=… level=… msg=… key=value…` ending in a newline, and
 * message text and text values share one quoting rule. The static_asserts at the top check which
 * `Field` constructors exist. The fixture must restore output to descriptor 2 before closing its
 * pipe.
 */
#include "base/log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

namespace tarvine::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The overload set decides what a value becomes; these mistakes must not compile.
static_assert(!std::is_constructible_v<Field, std::string_view, const int*>,
              "a pointer must not turn into a boolean");
static_assert(!std::is_constructible_v<Field, std::string_view, char>,
              "a character is neither a number nor a boolean");
static_assert(!std::is_constructible_v<Field, std::string_view, double>,
              "no floating-point values");

// Fixes the time to "T" and the level to INFO, so the only thing that varies between cases is how
// the message and the fields are written.
std::string line(std::string_view msg, std::initializer_list<Field> fields = {}) {
  return formatRecord("T", Level::info, msg, std::span<const Field>(fields.begin(), fields.size()));
}

// --- Text: written as it is, or quoted and escaped ---------------------------------------------

struct TextCase {
  const char* name;
  std::string input;
  std::string written;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class TextQuoting : public testing::TestWithParam<TextCase> {};

// msg and text values follow the same rules.
TEST_P(TextQuoting, SameForMessageAndValue) {
  const TextCase& c = GetParam();
  // The same input is used both as the message and as the value of field k, so one expected string
  // checks that both follow the same rule.
  EXPECT_EQ(line(c.input, {{"k", c.input}}),
            "time=T level=INFO msg=" + c.written + " k=" + c.written + "\n");
}

const std::vector<TextCase> textCases = {
    {"plain_word", "ready", "ready"},
    {"object_path", "/org/freedesktop/portal/desktop/session/1_42/t",
     "/org/freedesktop/portal/desktop/session/1_42/t"},
    {"empty", "", R"("")"},
    {"blank", "portal backend ready", R"("portal backend ready")"},
    {"equals_sign", "a=b", R"("a=b")"},
    {"double_quote", R"(a"b)", R"("a\"b")"},
    {"backslash_alone_is_raw", R"(C:\dir)", R"(C:\dir)"},
    {"backslash_in_quoted", R"(a b\c)", R"("a b\\c")"},
    {"newline", "a\nb", R"("a\nb")"},
    {"tab_and_carriage_return", "a\tb\rc", R"("a\tb\rc")"},
    {"other_control_byte", "a\x01z", R"("a\u0001z")"},
    {"escape_sequence", "\x1b[0m", R"("\u001b[0m")"},
    {"del_alone_is_raw", "a\x7f", "a\x7f"},
    {"del_in_quoted", "a \x7f", R"("a \u007f")"},
    {"lone_continuation_byte", "a\x80z", R"("a\x80z")"},
    {"truncated_sequence", "\xe6\x97z", R"("\xe6\x97z")"},
    {"truncated_at_end", "ab\xe6\x97", R"("ab\xe6\x97")"},
    {"overlong_two_bytes", "\xc0\xaf", R"("\xc0\xaf")"},
    {"overlong_three_bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
    {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"beyond_max_code_point", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"invalid_lead_byte", "\xff", R"("\xff")"},
    {"good_sequence_after_bad_byte", "\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},
    {"no_break_space", "a\xc2\xa0z", R"("a\u00a0z")"},
    {"ideographic_space_printable_raw", "\xe6\x97\xa5\xe6\x9c\xac\xe3\x80\x80x",
     "\"\xe6\x97\xa5\xe6\x9c\xac\\u3000x\""},
    {"next_line_control", "a\xc2\x85z", R"("a\u0085z")"},
    {"line_separator", "a\xe2\x80\xa8z", R"("a\u2028z")"},
    {"c1_control", "\xc2\x80", R"("\u0080")"},
    {"unassigned_code_point", "\xcd\xb8", R"("\u0378")"},
    {"non_printable_above_bmp", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    {"printable_latin", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"printable_cjk", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
    {"printable_above_bmp", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
};

INSTANTIATE_TEST_SUITE_P(Log, TextQuoting, testing::ValuesIn(textCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Values of other types ----------------------------------------------------------------------

struct FieldCase {
  const char* name;
  Field field;
  // The `name` is only the test name; `written` is the exact text expected after "k=".
  std::string written;  // after "k="
};

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.name;
}

class FieldValue : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldValue, Written) {
  const FieldCase& c = GetParam();
  EXPECT_EQ(formatRecord("T", Level::info, "m", std::span<const Field>(&c.field, 1)),
            "time=T level=INFO msg=m k=" + c.written + "\n");
}

// Contains a space, so it must come out quoted.
const std::string spaced = "/usr/bin/my app";
const Error busy("device busy");

// The 8-bit integers must print as numbers, not characters. A null `const char*` is written like
// an empty string, as `""`. `wrap` joins its two messages with ": ", and the space this adds
// forces quotes.
const std::vector<FieldCase> fieldCases = {
    {"negative_int", {"k", -42}, "-42"},
    {"zero_is_a_number_not_a_null_string", {"k", 0}, "0"},
    {"uint32_max", {"k", std::numeric_limits<std::uint32_t>::max()}, "4294967295"},
    {"int64_min", {"k", std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
    {"uint64_max", {"k", std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
    {"int8_is_a_number", {"k", std::int8_t{-5}}, "-5"},
    {"uint8_is_a_number", {"k", std::uint8_t{200}}, "200"},
    {"size_t", {"k", std::size_t{3}}, "3"},
    {"bool_true", {"k", true}, "true"},
    {"bool_false", {"k", false}, "false"},
    {"string_literal_is_text_not_bool", {"k", "yes"}, "yes"},
    {"const_char_pointer", {"k", static_cast<const char*>("no")}, "no"},
    {"null_const_char_pointer", {"k", static_cast<const char*>(nullptr)}, R"("")"},
    {"std_string_quoted", {"k", spaced}, R"("/usr/bin/my app")"},
    {"string_view", {"k", std::string_view("ab=c").substr(0, 2)}, "ab"},
    {"error_message", {"k", busy}, R"("device busy")"},
    {"error_single_word", {"k", Error("closed")}, "closed"},
    {"wrapped_error_message",
     {"k", wrap(Error("recording failed"), Error("no stream"))},
     R"("recording failed: no stream")"},
};

INSTANTIATE_TEST_SUITE_P(Log, FieldValue, testing::ValuesIn(fieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Time ---------------------------------------------------------------------------------------

struct TimeCase {
  const char* name;
  system_clock::time_point at;
  // The offset is in seconds east of UTC. It is added to the UTC wall time, and the sign and hh:mm
  // are written after the time, with "Z" used only for zero.
  long offset;
  std::string written;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeFormat : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeFormat, Rfc3339) {
  const TimeCase& c = GetParam();
  EXPECT_EQ(formatTime(c.at, c.offset), c.written);
}

// Shared instant: 2024-03-05 13:07:09.123 UTC.
const system_clock::time_point march5 = sys_days{2024y / 3 / 5} + 13h + 7min + 9s + 123ms;

// Milliseconds are truncated toward earlier time, never rounded. Before the epoch,
// 1970-01-01T00:00:00 minus 0.4999 s is 23:59:59.5001, which is written as .500. An offset can
// move the date across a year boundary or back onto 29 February.
const std::vector<TimeCase> timeCases = {
    {"utc_is_z", march5, 0, "2024-03-05T13:07:09.123Z"},
    {"plus_one_hour", march5, 3600, "2024-03-05T14:07:09.123+01:00"},
    {"minus_five_thirty", march5, -(5 * 3600 + 30 * 60), "2024-03-05T07:37:09.123-05:30"},
    {"plus_five_forty_five", march5, 5 * 3600 + 45 * 60, "2024-03-05T18:52:09.123+05:45"},
    {"minus_half_hour_keeps_sign", march5, -1800, "2024-03-05T12:37:09.123-00:30"},
    {"whole_second_has_three_zeros", sys_days{2024y / 3 / 5} + 13h, 0, "2024-03-05T13:00:00.000Z"},
    {"truncates_999_9_ms", sys_days{2024y / 3 / 5} + 13h + 7min + 9s + 999900us, 0,
     "2024-03-05T13:07:09.999Z"},
    {"rollover_into_new_year", sys_days{2023y / 12 / 31} + 23h + 30min + 250ms, 3600,
     "2024-01-01T00:30:00.250+01:00"},
    {"rollover_back_to_leap_day", sys_days{2024y / 3 / 1} + 2h, -(5 * 3600 + 30 * 60),
     "2024-02-29T20:30:00.000-05:30"},
    {"before_1970_truncates_downwards", system_clock::time_point{} - 499900us, 0,
     "1969-12-31T23:59:59.500Z"},
};

INSTANTIATE_TEST_SUITE_P(Log, TimeFormat, testing::ValuesIn(timeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Whole records ------------------------------------------------------------------------------

TEST(LogRecord, FieldsFollowInTheOrderGiven) {
  // A plain array converts to the span parameter; fields are written in array order, and a value
  // with dots but no spaces stays bare.
  const Field fields[] = {{"name", "org.freedesktop.impl.portal.desktop.tarvine"}, {"allowed", 1}};
  EXPECT_EQ(
      formatRecord("2024-03-05T14:07:09.123+01:00", Level::info, "portal backend ready", fields),
      "time=2024-03-05T14:07:09.123+01:00 level=INFO msg=\"portal backend ready\" "
      "name=org.freedesktop.impl.portal.desktop.tarvine allowed=1\n");
}

TEST(LogRecord, LevelNames) {
  const struct {
    Level level;
    const char* written;
  } cases[] = {{Level::debug, "DEBUG"},
               {Level::info, "INFO"},
               {Level::warn, "WARN"},
               {Level::error, "ERROR"}};
  for (const auto& c : cases) {
    // An empty field list writes nothing after msg, so the line ends right after the message.
    EXPECT_EQ(formatRecord("T", c.level, "m", {}),
              std::string("time=T level=") + c.written + " msg=m\n");
  }
}

// --- Writing ------------------------------------------------------------------------------------

// Points the logger at a pipe and reads back what it wrote.
class LogOutput : public testing::Test {
 protected:
  void SetUp() override {
    // O_CLOEXEC keeps both pipe ends out of any child process the code under test might start.
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // Without a nonblocking read end, drain would block forever once the pipe is empty instead of
    // returning.
    ASSERT_EQ(fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    setOutput(fds_[1]);
  }
  void TearDown() override {
    // Points the logger back at stderr before the pipe is closed, so records from later tests are
    // not written to a closed or reused descriptor.
    setOutput(2);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything written so far; the writes are done when the call returns.
  std::string drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      // A return of -1 with EAGAIN means the pipe is empty; 0 cannot occur while the write end
      // stays open, but it also ends the loop.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fds_[2] = {-1, -1};
};

// The time has millisecond precision and either "Z" or a signed hh:mm offset, and is followed by
// one space; its actual value depends on the clock and zone, so only its shape is checked.
const std::regex timePrefix(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");

TEST_F(LogOutput, EachLevelFromInfoWritesOneLine) {
  const std::string session = "/org/freedesktop/portal/desktop/session/1_42/t";
  const struct {
    // Matches the signature shared by info, warn and error, so all three run through one loop.
    void (*write)(std::string_view, std::initializer_list<Field>);
    const char* level;
  } cases[] = {{info, "INFO"}, {warn, "WARN"}, {error, "ERROR"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    c.write("screen cast session created", {{"session", session}, {"exe", "/usr/bin/my app"}});
    // Draining after each call means each record is checked alone rather than mixed with the
    // previous level's line.
    const std::string out = drain();
    std::smatch m;
    // With match_continuous, the time prefix must start at the first byte, so nothing may come
    // before it.
    ASSERT_TRUE(std::regex_search(out, m, timePrefix, std::regex_constants::match_continuous))
        << out;
    EXPECT_EQ(m.suffix().str(), std::string("level=") + c.level +
                                    " msg=\"screen cast session created\" session=" + session +
                                    " exe=\"/usr/bin/my app\"\n");
  }
}

// Followed by an INFO record, so that an empty pipe cannot pass for a silent DEBUG.
TEST_F(LogOutput, DebugWritesNothing) {
  debug("noise", {{"k", 1}});
  info("signal");
  const std::string out = drain();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, timePrefix, std::regex_constants::match_continuous)) << out;
  EXPECT_EQ(m.suffix().str(), "level=INFO msg=signal\n");
}

// A failing call's errno must survive logging it, even when the record cannot be written.
TEST_F(LogOutput, KeepsErrnoWhenTheWriteFails) {
  // An invalid descriptor makes the logger's write fail.
  setOutput(-1);
  errno = ENOENT;
  info("x");
  EXPECT_EQ(errno, ENOENT);
}

// The offset comes from the local zone, not UTC.
TEST_F(LogOutput, TimeIsLocal) {
  const char* old = getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Under the POSIX rule a negative offset in TZ means east of UTC, so the logger must write
  // +05:45.
  setenv("TZ", "XYZ-05:45", 1);  // POSIX sign: east of Greenwich
  tzset();
  info("x");
  // TZ is restored before any check, so a failing assertion cannot leave the changed zone in place
  // for other tests.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  const std::string out = drain();
  // regex_match, unlike regex_search above, requires that exactly one record was written and
  // nothing else.
  const std::regex record(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+05:45 level=INFO msg=x\n)");
  EXPECT_TRUE(std::regex_match(out, record)) << out;
}

}  // namespace
}  // namespace tarvine::log
