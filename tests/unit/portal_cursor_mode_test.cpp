#include "portal/cursor_mode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvine {
namespace {

struct CursorCase {
  uint32_t portal;
  uint32_t mutter;
};

// Portal numbering is a bit set; Mutter's an enumeration that knows 0 to 2 only.
TEST(CursorMode, PortalNumberingToMutters) {
  const std::vector<CursorCase> cases{
      {1, 0},           // hidden
      {2, 1},           // embedded
      {4, 2},           // metadata
      {0, 0},           // none chosen
      {3, 0},           // hidden and embedded at once
      {6, 0},           // embedded and metadata at once
      {7, 0},           // every mode
      {8, 0},           // a mode the portal does not have
      {0xFFFFFFFF, 0},  // every bit
  };
  for (const CursorCase& c : cases)
    EXPECT_EQ(mutterCursorMode(c.portal), c.mutter) << "portal cursor mode " << c.portal;
}

}  // namespace
}  // namespace tarvine
