// The streams of a recording as the portal frontend receives them: the result key "streams",
// a(ua{sv}), one entry per recorded monitor.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bus/value.h"
#include "mutter/session.h"

namespace tarvine {

// The one source type offered: monitors (the bit value 1).
inline constexpr uint32_t kMonitorSourceType = 1;

inline constexpr const char* kStreamsKey = "streams";
inline constexpr const char* kStreamsSignature = "a(ua{sv})";

// One stream of the results: its PipeWire node and its properties "source_type", "size" and,
// where Mutter gave one, "position".
struct streamResult {
  uint32_t NodeID = 0;
  std::vector<std::pair<std::string, bus::Value>> Properties;
};

// One result per stream, in the order of the streams.
std::vector<streamResult> streamResults(const std::vector<Mutter::Stream>& streams);

// The results on the wire: an array of (ua{sv}).
bus::Value streamsValue(const std::vector<streamResult>& results);

}  // namespace tarvine
