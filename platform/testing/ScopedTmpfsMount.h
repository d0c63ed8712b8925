// Real mounts for tests that need a volume inside a drive (tests run as
// root, here and in CI).
//
// The first mount of a test process first moves the process into a mount
// namespace of its own, with every mount private to it: its mounts are then
// seen by no other process (not by the tests that run beside it, whose
// volume tables would otherwise change under them) and vanish with the
// process even when it crashes. Call from the test's own thread before the
// test starts threads: threads started earlier stay in the old namespace.
#pragma once

#include <string>

namespace platform {
namespace testing {

// Moves the process into a private mount namespace, tried once per process;
// later calls give the first answer. False, with the reason, when the
// process may not, or when the caller is not the main thread (then nothing
// was tried).
bool EnterPrivateMountNamespace(std::string& why);

// A file system of the given type ("proc", "sysfs", "tmpfs" ...) mounted on
// a directory for the life of the object, the directory created when
// missing. A process that can't enter a private namespace still mounts, in
// the namespace it has. The mount is removed in the destructor, also when
// the test failed.
class ScopedFileSystemMount {
 public:
  ScopedFileSystemMount(const std::string& directory, const std::string& type, const std::string& options = "");
  ~ScopedFileSystemMount();
  ScopedFileSystemMount(const ScopedFileSystemMount&) = delete;
  ScopedFileSystemMount& operator=(const ScopedFileSystemMount&) = delete;

  bool Mounted() const { return mounted_; }
  // Mounts it again read-only, for a volume nothing may be written to;
  // false, with the reason in Why(), when it can't be.
  bool RemountReadOnly();
  // Why the mount (or the remount) failed; empty once mounted.
  const std::string& Why() const { return why_; }
  const std::string& Directory() const { return directory_; }

 private:
  std::string directory_;
  std::string why_;
  bool mounted_ = false;
};

// A small tmpfs mounted on a directory for the life of the object.
class ScopedTmpfsMount : public ScopedFileSystemMount {
 public:
  explicit ScopedTmpfsMount(const std::string& directory, const std::string& size = "1m")
      : ScopedFileSystemMount(directory, "tmpfs", "size=" + size) {}
};

}  // namespace testing
}  // namespace platform
