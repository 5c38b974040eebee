// What a recording gives back: the Mutter screen-cast session and one stream per monitor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Mutter {

struct Pair {
  int32_t X = 0;
  int32_t Y = 0;
};

struct Stream {
  std::string Connector;
  uint32_t NodeID = 0;
  Pair Position;  // zero unless HasPosition
  bool HasPosition = false;
  Pair Size;  // zero when Mutter gave no valid size
};

struct Session {
  std::string Path;
  std::vector<Stream> Streams;  // in the order of the connectors recorded
};

}  // namespace Mutter
