// The stack of its own that a thread's crash handlers run on (crash.h), so
// that a thread that overflows its stack still reaches the filter.
#pragma once

namespace platform {

// Gives the calling thread a stack of its own for the crash handlers, with
// a guard page below it, kept until the thread ends, when the thread's
// previous one is restored. True when the thread has one.
bool PrepareThreadForCrashes();

}  // namespace platform
