#include "base/log.h"

#include <errno.h>
#include <locale.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <charconv>
#include <cstdint>

namespace tarvine::log {

namespace {

int outputFd = 2;

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "ERROR";
}

// One step of UTF-8 decoding: the code point at the front of `s` and its length in bytes, or
// length 0 when the front byte does not start a well-formed sequence (stray continuation byte,
// truncated sequence, overlong form, surrogate, or beyond U+10FFFF).
struct Decoded {
  char32_t cp;
  std::size_t length;
};

Decoded decode(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;
  if (lead >= 0xc0 && lead < 0xe0) {
    length = 2, cp = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead < 0xf0) {
    length = 3, cp = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead < 0xf8) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, length};
}

// Unicode's white space outside ASCII. Printable by the locale's reckoning for the most part, yet a
// reader splitting the line on blanks could not tell them from one.
bool isSpace(char32_t cp) {
  switch (cp) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// For code points outside ASCII. C.UTF-8 gives the same answer whatever locale the process runs
// in; should it be missing, only the C1 controls count as non-printable.
bool isPrintable(char32_t cp) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return cp > 0x9f;
  return iswprint_l(static_cast<wint_t>(cp), utf8) != 0;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.front());
    if (b < 0x80) {
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = decode(s);
    if (d.length == 0 || isSpace(d.cp) || !isPrintable(d.cp)) return true;
    s.remove_prefix(d.length);
  }
  return false;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.front());
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += "\\u";
            appendHex(out, b, 4);
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = decode(s);
    if (d.length == 0) {
      // Only this byte is given up on; the next one may start a good sequence again.
      out += "\\x";
      appendHex(out, b, 2);
      s.remove_prefix(1);
    } else if (isSpace(d.cp) || !isPrintable(d.cp)) {
      out += d.cp > 0xffff ? "\\U" : "\\u";
      appendHex(out, d.cp, d.cp > 0xffff ? 8 : 4);
      s.remove_prefix(d.length);
    } else {
      out += s.substr(0, d.length);
      s.remove_prefix(d.length);
    }
  }
  out += '"';
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out += s;
  }
}

// One write(2) per record keeps records whole when several processes share the output; the loop
// only finishes what a signal or a full pipe interrupted.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void emit(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (level < Level::info) return;
  // A caller may log between a failing call and reading its errno.
  const int savedErrno = errno;
  const auto now = std::chrono::system_clock::now();
  const time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  struct tm local {};
  const long offset = localtime_r(&seconds, &local) ? local.tm_gmtoff : 0;
  writeAll(outputFd, formatRecord(formatTime(now, offset), level, msg,
                                  std::span<const Field>(fields.begin(), fields.size())));
  errno = savedErrno;
}

}  // namespace

std::string Field::decimal(long long value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

std::string Field::decimal(unsigned long long value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

void debug(std::string_view msg, std::initializer_list<Field> fields) {
  emit(Level::debug, msg, fields);
}
void info(std::string_view msg, std::initializer_list<Field> fields) {
  emit(Level::info, msg, fields);
}
void warn(std::string_view msg, std::initializer_list<Field> fields) {
  emit(Level::warn, msg, fields);
}
void error(std::string_view msg, std::initializer_list<Field> fields) {
  emit(Level::error, msg, fields);
}

namespace {

// `value` in decimal with at least `width` digits; negative years keep their sign.
void appendDigits(std::string& out, long value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

std::string formatTime(std::chrono::system_clock::time_point t, long utcOffsetSeconds) {
  using namespace std::chrono;
  // floor, not duration_cast: a time before 1970 must not round up to the next millisecond.
  const sys_time<milliseconds> local =
      floor<milliseconds>(t) + seconds(static_cast<seconds::rep>(utcOffsetSeconds));
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> clock(local - day);

  // Written digit by digit: a record is written for every session, and printf's formatting cost
  // as much as the rest of the record.
  std::string out;
  out.reserve(32);
  appendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, clock.hours().count(), 2);
  out += ':';
  appendDigits(out, clock.minutes().count(), 2);
  out += ':';
  appendDigits(out, clock.seconds().count(), 2);
  out += '.';
  appendDigits(out, clock.subseconds().count(), 3);
  if (utcOffsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  const long minutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
  out += utcOffsetSeconds < 0 ? '-' : '+';
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
  return out;
}

std::string formatRecord(std::string_view time, Level level, std::string_view msg,
                         std::span<const Field> fields) {
  std::string out;
  out.reserve(64 + msg.size() + 32 * fields.size());
  out += "time=";
  out += time;
  out += " level=";
  out += levelName(level);
  out += " msg=";
  appendText(out, msg);
  for (const Field& field : fields) {
    out += ' ';
    out += field.key_;
    out += '=';
    if (field.text_) {
      appendText(out, field.value_);
    } else {
      out += field.value_;
    }
  }
  out += '\n';
  return out;
}

void setOutput(int fd) {
  outputFd = fd;
}

}  // namespace tarvine::log
