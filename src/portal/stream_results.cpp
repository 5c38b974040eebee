/*
 * Converts Mutter's recorded streams into the portal's streams result. streamResults builds each
 * stream's node id and property list, and streamsValue packs those entries into the a(ua{sv})
 * array sent to the frontend.
 */
#include "portal/stream_results.h"

namespace tarvine {
namespace {

bus::Value pairValue(const Mutter::Pair& pair) {
  // Sizes and positions go out as an (ii) structure, X first and then Y.
  return bus::Value::structure({bus::Value::int32(pair.X), bus::Value::int32(pair.Y)});
}

}  // namespace

std::vector<streamResult> streamResults(const std::vector<Mutter::Stream>& streams) {
  std::vector<streamResult> results;
  results.reserve(streams.size());
  for (const Mutter::Stream& stream : streams) {
    streamResult result{stream.NodeID,
                        {{"source_type", bus::Value::uint32(kMonitorSourceType)},
                         {"size", pairValue(stream.Size)}}};
    // Mutter leaves the position out for some monitors; a made-up one would misplace them.
    if (stream.HasPosition) result.Properties.emplace_back("position", pairValue(stream.Position));
    results.push_back(std::move(result));
  }
  return results;
}

bus::Value streamsValue(const std::vector<streamResult>& results) {
  std::vector<bus::Value> elements;
  elements.reserve(results.size());
  for (const streamResult& result : results)
    elements.push_back(bus::Value::structure(
        {bus::Value::uint32(result.NodeID), bus::Value::vardict(result.Properties)}));
  // The element signature is given explicitly, so an empty list of results still carries its type.
  return bus::Value::array("(ua{sv})", std::move(elements));
}

}  // namespace tarvine
