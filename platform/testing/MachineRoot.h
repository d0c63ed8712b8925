// A machine root for tests: a fresh directory, named by PLATFORM_ROOT while
// the object lives, removed with everything in it afterwards.
#pragma once

#include "platform/testing/ScopedEnvironment.h"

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
  ScopedEnvironment variable_;
};

// A fresh directory below the current machine root, for a test's files.
std::string MakeTestDirectory(const std::string& name);

// Replaces system.conf of the current machine root with the text.
void WriteSystemConf(const std::string& text);

}  // namespace testing
}  // namespace platform
