// Tests of what happens when a file can't be looked at: the calling thread
// gives up the override of file permissions that root has (so root meets
// the permission bits as their owner would), and gets it back afterwards.
// Threads the calling thread starts meanwhile inherit the lack.
#pragma once

namespace platform {
namespace testing {

class ScopedNoFileAccessOverride {
 public:
  // Drops the effective override (nothing to drop for another user).
  ScopedNoFileAccessOverride();
  ~ScopedNoFileAccessOverride();
  ScopedNoFileAccessOverride(const ScopedNoFileAccessOverride&) = delete;
  ScopedNoFileAccessOverride& operator=(const ScopedNoFileAccessOverride&) = delete;

  // False when the override could not be dropped.
  bool Dropped() const { return dropped_; }

 private:
  bool dropped_ = false;
  bool changed_ = false;
  unsigned effective_[2] = {0, 0};
};

}  // namespace testing
}  // namespace platform
