// A machine root for tests: a fresh directory, named by PLATFORM_ROOT while
// the object lives, removed with everything in it afterwards.
#pragma once

#include <string>

namespace platform {
namespace testing {

class ScopedMachineRoot {
 public:
  ScopedMachineRoot();
  ~ScopedMachineRoot();
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  // The Linux path of the root directory.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// A fresh directory below the current machine root, for a test's files.
std::string MakeTestDirectory(const std::string& name);

}  // namespace testing
}  // namespace platform
