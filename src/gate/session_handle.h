// The application's unique bus name as the portal frontend writes it into a session handle:
// /org/freedesktop/portal/desktop/session/1_42/TOKEN belongs to the connection :1.42.
//
// Free of the error machinery on purpose, so that the fuzzers can build it on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvine {

inline constexpr std::string_view sessionHandlePrefix = "/org/freedesktop/portal/desktop/session/";

// The unique name that `handle` names, or nothing when the handle is not of that form: the exact
// prefix, a sender part of ASCII digits and "_" only, a "/", and a token that is not empty (and
// may itself hold "/").
std::optional<std::string> uniqueNameInSessionHandle(std::string_view handle);

}  // namespace tarvine
