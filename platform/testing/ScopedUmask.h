// The process's umask changed for a test, and put back when the object ends,
// for tests of files whose permissions must not depend on it.
#pragma once

#include <sys/stat.h>

namespace platform {
namespace testing {

class ScopedUmask {
 public:
  // The bits new files and directories are made without, as umask(2) takes
  // them (022, 077 …).
  explicit ScopedUmask(unsigned mask) : previous_(::umask(static_cast<mode_t>(mask))) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace testing
}  // namespace platform
