// The process's heap as the system sees it. Freed memory stays with the
// allocator, which keeps it for the next allocations; a long-lived process
// that made a large working set for one job (a backup run over a million
// files) would otherwise hold its peak until it ends.
#pragma once

namespace platform {

// Hands the heap's free pages back to the system, in every arena. What is
// still allocated stays where it is; the call only lowers the resident size.
void ReleaseFreeMemory();

}  // namespace platform
