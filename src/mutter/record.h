// Recording a screen cast: what can go wrong on the way, and how a stream's parameters are read.
#pragma once

#include <utility>
#include <vector>

#include "base/error.h"
#include "bus/value.h"
#include "mutter/session.h"

namespace Mutter {

// Mutter did not announce the node id of every stream before the deadline.
extern const tarvine::Error errNoNode;  // "mutter announced no pipewire node in time"

// The Mutter that was recording left the bus, and its sessions with it.
extern const tarvine::Error errMutterLeft;  // "mutter left the bus"

// The pair held by `variant` when it holds a structure of exactly two signed 32-bit integers, with
// true; otherwise a zero pair and false. nullptr, an absent entry, counts as a wrong one.
std::pair<Pair, bool> pairOf(const tarvine::bus::Value* variant);

// Reads `reply`, Mutter's answer to a Get of a stream's Parameters (one variant holding an a{sv}),
// into `stream`: its position, whether Mutter gave one, its size; a missing or malformed pair
// reads as zero. A reply of another shape is an error that names the shape found, and leaves
// `stream` as it was.
tarvine::Status readParameters(const std::vector<tarvine::bus::Value>& reply, Stream& stream);

}  // namespace Mutter
