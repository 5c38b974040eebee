// The process-wide structured logger: one line of key=value pairs per record.
//
//   log::info("screen cast session created", {{"session", handle}, {"exe", exe}});
//
// A record reads `time=... level=INFO msg=... key=value ...` and ends with a line feed. Text that
// would break the key=value reading of the line (blanks, "=", quotes, control characters, invalid
// UTF-8, non-printable or space characters outside ASCII) is written in double quotes with
// backslash escapes; everything else is written as it is. Records below INFO are dropped.
#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tarvine::log {

enum class Level { debug, info, warn, error };

// Character types are text, not numbers; a stray 'x' must not log as 120 or as true.
template <class T>
concept character = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

// One key=value pair of a record. The value is converted to its written form at once, so a field
// never refers to the caller's objects.
class Field {
 public:
  Field(std::string_view key, std::string_view value) : key_(key), value_(value), text_(true) {}
  // A null pointer is empty text, not undefined behaviour in std::string_view.
  Field(std::string_view key, const char* value)
      : Field(key, value ? std::string_view(value) : std::string_view()) {}
  Field(std::string_view key, const std::string& value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, const Error& err) : Field(key, std::string_view(err.message())) {}

  template <std::integral T>
  requires(!std::same_as<T, bool> && !character<T>) Field(std::string_view key, T value)
      : key_(key), value_(decimal(static_cast<Widest<T>>(value))), text_(false) {}

  // A template, so that only a real bool gets here: a plain bool parameter would take string
  // literals and other pointers by a standard conversion, ahead of std::string_view.
  template <std::same_as<bool> B>
  Field(std::string_view key, B value)
      : key_(key), value_(value ? "true" : "false"), text_(false) {}

  template <character C>
  Field(std::string_view key, C value) = delete;

 private:
  template <class T>
  using Widest = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
  static std::string decimal(long long value);
  static std::string decimal(unsigned long long value);

  friend std::string formatRecord(std::string_view time, Level level, std::string_view msg,
                                  std::span<const Field> fields);

  std::string key_;
  std::string value_;
  bool text_;  // numbers and booleans never need quotes
};

void debug(std::string_view msg, std::initializer_list<Field> fields = {});
void info(std::string_view msg, std::initializer_list<Field> fields = {});
void warn(std::string_view msg, std::initializer_list<Field> fields = {});
void error(std::string_view msg, std::initializer_list<Field> fields = {});

// RFC 3339 with exactly three fraction digits (truncated) and the offset as +hh:mm, -hh:mm or "Z".
std::string formatTime(std::chrono::system_clock::time_point t, long utcOffsetSeconds);

// The whole line, line feed included; `time` is written as given.
std::string formatRecord(std::string_view time, Level level, std::string_view msg,
                         std::span<const Field> fields);

// Where records go; standard error unless a test points it elsewhere.
void setOutput(int fd);

}  // namespace tarvine::log
