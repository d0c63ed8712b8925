// Tells whether code under test raised SIGPIPE (a write to a connection
// the far end has closed), which would end a real program: the signal is
// blocked on the calling thread for the object's life, so one raised stays
// pending to be seen instead of ending the test program.
#pragma once

#include <memory>

namespace platform {
namespace testing {

class BrokenPipeWatch {
 public:
  BrokenPipeWatch();
  // Takes a signal still pending, then puts the thread's mask back.
  ~BrokenPipeWatch();
  BrokenPipeWatch(const BrokenPipeWatch&) = delete;
  BrokenPipeWatch& operator=(const BrokenPipeWatch&) = delete;

  // False when the signal could not be blocked (then nothing is watched).
  bool Blocked() const { return previous_ != nullptr; }
  // True when SIGPIPE was raised since the watch began; it is taken, so a
  // second call says false until another one comes.
  bool Raised();

 private:
  struct Mask;
  std::unique_ptr<Mask> previous_;
};

}  // namespace testing
}  // namespace platform
