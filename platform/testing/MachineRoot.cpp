#include "platform/testing/MachineRoot.h"

#include "platform/root.h"
#include "platform/version.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace platform {
namespace testing {

ScopedMachineRoot::ScopedMachineRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/machine-root-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a machine root");
  path_ = pattern;
  variable_.Set(kMachineRootVariable, path_.c_str());
}

ScopedMachineRoot::~ScopedMachineRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string MakeTestDirectory(const std::string& name) {
  const std::string dir = MachineRootPath() + "/test/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

void WriteSystemConf(const std::string& text) { std::ofstream(MachineRootFile(kSystemConfFile)) << text; }

}  // namespace testing
}  // namespace platform
