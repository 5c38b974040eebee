#include "gate/session_handle.h"

namespace tarvine {

std::optional<std::string> uniqueNameInSessionHandle(std::string_view handle) {
  if (!handle.starts_with(sessionHandlePrefix)) return std::nullopt;
  std::string_view rest = handle.substr(sessionHandlePrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view sender = rest.substr(0, slash);
  std::string_view token = rest.substr(slash + 1);
  if (sender.empty() || token.empty()) return std::nullopt;

  // Byte by byte: a byte of a multi-byte character is never a digit or "_", so digits of other
  // scripts are refused along with everything else outside ASCII.
  std::string name = ":";
  for (char c : sender) {
    if (c >= '0' && c <= '9')
      name += c;
    else if (c == '_')
      name += '.';
    else
      return std::nullopt;
  }
  return name;
}

}  // namespace tarvine
