/*
 * Returns free malloc pages to the system, keeping no spare padding.
 */
#include "base/memory.h"

#include <malloc.h>

namespace tarvine {

void releaseMemory() {
  malloc_trim(0);
}

}  // namespace tarvine
