// The portal and Mutter number the cursor modes differently.
#pragma once

#include <cstdint>

namespace tarvine {

// Portal numbering (1 hidden, 2 embedded, 4 metadata) to Mutter's (0 hidden, 1 embedded,
// 2 metadata). Anything that is not exactly embedded or metadata, a combination of bits
// included, records with the cursor hidden: Mutter refuses values it does not know.
uint32_t mutterCursorMode(uint32_t portalMode);

}  // namespace tarvine
