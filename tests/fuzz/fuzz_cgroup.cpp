// cgroup files are written by the kernel, but the gate must not depend on their shape: any bytes.
// The result is checked against a plain oracle that decodes the whole text as UTF-8 (an invalid
// byte counts as one character that is not white space), trims white-space characters at both
// ends and compares every line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gate/cgroup.h"

namespace {

struct Char {
  uint32_t code;  // 0xFFFFFFFF for a byte that starts no valid sequence
  std::size_t at, len;
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[i + k]); };
    auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    uint8_t c = b(0);
    std::size_t len = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      len = 1, code = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      len = 2, code = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      code = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
      if (code >= 0x800 && (code < 0xD800 || code > 0xDFFF)) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      code = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
      if (code >= 0x10000 && code <= 0x10FFFF) len = 4;
    }
    if (len == 0) len = 1, code = 0xFFFFFFFF;
    out.push_back({code, i, len});
    i += len;
  }
  return out;
}

// The Unicode White_Space property.
bool space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool oracle(std::string_view text, std::string_view path) {
  std::vector<Char> chars = decode(text);
  std::size_t first = 0, last = chars.size();
  while (first < last && space(chars[first].code)) ++first;
  while (last > first && space(chars[last - 1].code)) --last;
  std::string_view kept;
  if (first < last)
    kept = text.substr(chars[first].at, chars[last - 1].at + chars[last - 1].len - chars[first].at);

  const std::string want = "0::" + std::string(path);
  std::string line;
  for (std::size_t i = 0; i <= kept.size(); ++i) {
    if (i == kept.size() || kept[i] == '\n') {
      if (line == want) return true;
      line.clear();
    } else {
      line += kept[i];
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The allowed path, and a short one that random input reaches often.
  for (std::string_view path : {"/system.slice/tarvine-kelvaron.service", "/a"})
    FUZZ_CHECK(tarvine::inCgroup(text, path) == oracle(text, path));
  return 0;
}
