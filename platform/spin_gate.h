// Whether a thread that waits for work should look for it a moment before
// it sleeps. Looking spares the wake-up, which costs tens of microseconds on
// a busy machine, when the work comes within the moment: a request and its
// answer on a pipe. It is pure cost when the work comes later: progress
// notes a few times a second, or nothing at all in an idle process. So a
// thread looks only while its waits have been short, and stops at the first
// look that found nothing; it starts again after a sleep that was short
// too (a sleeper's wait includes its wake-up, so the bar is higher).
//
// One gate belongs to one waiting thread; it takes no lock.
#pragma once

#include <chrono>

namespace platform {

class SpinGate {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest look.
  static constexpr std::chrono::microseconds kLook{50};
  // A sleep at most this long opens the gate again.
  static constexpr std::chrono::microseconds kShortSleep{2 * kLook};

  // How long to look before sleeping: zero while the gate is shut.
  std::chrono::microseconds Look() const { return open_ ? kLook : std::chrono::microseconds(0); }

  // A wait has ended with work, after `waited` in all; `slept` when the
  // thread went to sleep in it (a look, if any, found nothing).
  void Record(Clock::duration waited, bool slept) {
    if (!slept) {
      open_ = true;
      return;
    }
    open_ = !open_ && waited <= kShortSleep;
  }
  // A wait has ended without work (its time ran out): the next is no
  // quicker for it.
  void RecordTimeout() { open_ = false; }

 private:
  bool open_ = false;
};

}  // namespace platform
