// Decoding of the bus daemon's answers to the gate's queries: each answer must be exactly one value
// of the expected type, anything else is a decoding error naming what came instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bus/value.h"

namespace tarvine {

// The one string of the reply to `member`.
Result<std::string> stringReply(std::string_view member, const std::vector<bus::Value>& reply);
// The one unsigned 32-bit integer of the reply to `member`.
Result<uint32_t> uint32Reply(std::string_view member, const std::vector<bus::Value>& reply);

}  // namespace tarvine
