// A directory a test mounts file systems on and unmounts again itself,
// step by step, in the mount namespace the process is in (see
// ScopedTmpfsMount.h for entering a private one): for code that follows
// file systems as they come and go. What is still mounted when the object
// goes is detached lazily.
#pragma once

#include <string>

namespace platform {
namespace testing {

class MountPoint {
 public:
  explicit MountPoint(std::string directory);
  ~MountPoint();
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;

  // Each gives the reason it failed; empty once mounted (or unmounted).
  // A mount(8) command line, run by the shell with the directory appended
  // (a loop device for an image, say).
  std::string MountWith(const std::string& command);
  // A folder bound on the directory.
  std::string Bind(const std::string& folder);
  // A file system of the type ("tmpfs" ...) with the options, `source`
  // naming it in the mount table.
  std::string MountFileSystem(const std::string& source, const std::string& type, const std::string& options);
  // Unmounted as a person would, not lazily, so that one still in use
  // refuses.
  std::string Unmount();

 private:
  std::string Mounted(int result);

  std::string directory_;
  bool mounted_ = false;
};

}  // namespace testing
}  // namespace platform
