#include "platform/testing/MachineRoot.h"

#include "platform/root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace platform {
namespace testing {

ScopedMachineRoot::ScopedMachineRoot() {
  if (const char* old = std::getenv(kMachineRootVariable)) {
    previous_ = old;
    hadPrevious_ = true;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/machine-root-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a machine root");
  path_ = pattern;
  setenv(kMachineRootVariable, path_.c_str(), 1);
}

ScopedMachineRoot::~ScopedMachineRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  if (hadPrevious_)
    setenv(kMachineRootVariable, previous_.c_str(), 1);
  else
    unsetenv(kMachineRootVariable);
}

std::string MakeTestDirectory(const std::string& name) {
  const std::string dir = MachineRootPath() + "/test/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace testing
}  // namespace platform
