/*
 * Maps portal cursor modes to Mutter's with a switch; anything unmatched becomes hidden.
 */
#include "portal/cursor_mode.h"

namespace tarvine {

uint32_t mutterCursorMode(uint32_t portalMode) {
  switch (portalMode) {
    case 2:
      return 1;
    case 4:
      return 2;
    default:
      return 0;
  }
}

}  // namespace tarvine
