// The active monitors, as Mutter's display configuration lists them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "bus/value.h"

namespace Mutter {

// Mutter's display configuration holds no monitor that belongs to a logical monitor.
extern const tarvine::Error errNoMonitors;  // "no active monitors"

// The connectors of the monitors of `logicalMonitors`, the third value of GetCurrentState: each
// connector once, where it is first met. Logical monitors and monitors of an unexpected shape are
// skipped; only a value that is no array of structures at all is an error.
tarvine::Result<std::vector<std::string>> connectorsFromLogical(
    const tarvine::bus::Value& logicalMonitors);

}  // namespace Mutter
