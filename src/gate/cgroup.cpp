#include "gate/cgroup.h"

#include <array>

namespace tarvine {

namespace {

// Every character with the Unicode White_Space property, in UTF-8. A byte sequence that is not
// valid UTF-8 is never white space, so comparing bytes with these encodings at either end of the
// text gives the same result as decoding the character found there.
constexpr std::array<std::string_view, 25> whiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t leadingSpace(std::string_view s) {
  for (std::string_view w : whiteSpace)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  for (std::string_view w : whiteSpace)
    if (s.ends_with(w)) return w.size();
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

bool inCgroup(std::string_view cgroupText, std::string_view cgroupPath) {
  constexpr std::string_view unified = "0::";
  std::string_view rest = trimSpace(cgroupText);
  for (;;) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with(unified) && line.substr(unified.size()) == cgroupPath) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace tarvine
