// Checks of what the code's own comments say must hold: a chain's order, a
// lock a function needs held, a running total. A failed check is a fault of
// this program, not of its input, so it does not return: it names the
// condition, the file and the line on standard error and aborts, which
// fails the test that reached it loudly (and, in a service, leaves the crash
// report of the unhandled-exception filter).
//
// NB_INVARIANT(condition, "what must hold") is active in every build unless
// NB_NO_INVARIANTS is defined (a release build's compile definitions may
// set it). Compiled out, the condition is still compiled but never
// evaluated, so a check never hides a name that only it uses and never
// costs anything. A held check is one well-predicted branch; the failure
// path is kept out of line.
//
// The line goes straight to standard error, not to the program log: the log
// may buffer a thread's records, and its own code is among what the checks
// watch.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace platform {

inline constexpr char kInvariantFailedFormat[] = "invariant failed at %s:%d: %s (%s)\n";

[[noreturn]] __attribute__((cold, noinline)) inline void FailInvariant(const char* condition, const char* what,
                                                                        const char* file, int line) noexcept {
  std::fprintf(stderr, kInvariantFailedFormat, file, line, what, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform

#ifdef NB_NO_INVARIANTS
#define NB_INVARIANT(condition, what) static_cast<void>(sizeof(!(condition)))
#else
#define NB_INVARIANT(condition, what)                                                     \
  (__builtin_expect(static_cast<bool>(condition), true)                                   \
       ? static_cast<void>(0)                                                             \
       : ::platform::FailInvariant(#condition, what, __FILE__, __LINE__))
#endif
