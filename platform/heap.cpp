#include "platform/heap.h"

#include <malloc.h>

namespace platform {

void ReleaseFreeMemory() {
  // 0: keep no padding at the top of the heap; glibc also gives back whole
  // free pages inside each arena, where most of a run's blocks were.
  malloc_trim(0);
}

}  // namespace platform
