// Session handles reach the gate from the application, through the portal frontend: any bytes.
// libFuzzer hands over a buffer of exactly `size` bytes, so AddressSanitizer catches any read
// past the handle.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gate/session_handle.h"

namespace {

constexpr std::string_view prefix = "/org/freedesktop/portal/desktop/session/";

// Independent statement of the handle's form: prefix, then [0-9_]+, "/", one byte or more.
bool wellFormed(std::string_view handle) {
  if (handle.size() < prefix.size() || handle.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest = handle.substr(prefix.size());
  std::size_t end = rest.find_first_not_of("0123456789_");
  return end != 0 && end != std::string_view::npos && rest[end] == '/' && end + 1 < rest.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view handle(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> name = tarvine::uniqueNameInSessionHandle(handle);

  FUZZ_CHECK(name.has_value() == wellFormed(handle));
  if (!name) return 0;

  FUZZ_CHECK(handle.substr(0, prefix.size()) == prefix);
  FUZZ_CHECK(name->size() >= 2 && (*name)[0] == ':');
  std::string_view sender = handle.substr(prefix.size(), name->size() - 1);
  for (std::size_t i = 1; i < name->size(); ++i) {
    char c = (*name)[i];
    FUZZ_CHECK((c >= '0' && c <= '9') || c == '.');
    // Each character comes from the same place of the sender part, "_" written as ".".
    FUZZ_CHECK(sender[i - 1] == (c == '.' ? '_' : c));
  }
  return 0;
}
