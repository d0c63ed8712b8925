/*
 * Blocks SIGPIPE on the calling thread, looks for a pending one on request and restores the
 * earlier mask at the end; an object must be made, asked and destroyed on the same thread, since
 * the mask belongs to it.
 */
#include "platform/testing/BrokenPipeWatch.h"

#include <pthread.h>
#include <signal.h>

namespace platform {
namespace testing {
namespace {

sigset_t BrokenPipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

struct BrokenPipeWatch::Mask {
  sigset_t set;
};

BrokenPipeWatch::BrokenPipeWatch() {
  auto previous = std::make_unique<Mask>();
  const sigset_t brokenPipe = BrokenPipeOnly();
  if (pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous->set) == 0) previous_ = std::move(previous);
}

BrokenPipeWatch::~BrokenPipeWatch() {
  if (!previous_) return;
  // Unblocking a pending SIGPIPE would end the program now.
  Raised();
  pthread_sigmask(SIG_SETMASK, &previous_->set, nullptr);
}

bool BrokenPipeWatch::Raised() {
  if (!previous_) return false;
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return false;
  const sigset_t brokenPipe = BrokenPipeOnly();
  int taken = 0;
  // Returns at once, since the signal is known to be pending, and removes it from the pending set.
  sigwait(&brokenPipe, &taken);
  return true;
}

}  // namespace testing
}  // namespace platform
