// The machine root: where it is, paths below it, and what the layer keeps
// there for itself.
#include "platform/root.h"

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/protect.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// What the layer keeps for itself, below the machine root, as the areas
// that own them name them: the hives (registry), pipe sockets, service
// status, network-share mounts and their credentials (run), the
// data-protection machine key (protect), the key-container records (crypto)
// and the protected settings.
const char* const kStatePaths[] = {"registry", "run", "protect", "crypto", platform::kProtectedConfFile};

}  // namespace

namespace platform {

std::string MachineRootPath() {
  const char* value = std::getenv(kMachineRootVariable);
  std::string root = (value && *value) ? value : kDefaultMachineRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string MachineRootFile(const std::string& relative) {
  std::string path = MachineRootPath();
  if (!relative.empty()) {
    if (relative.front() != '/') path += '/';
    path += relative;
  }
  return path;
}

std::string EnsureMachineRootDirectory(const std::string& relative, unsigned mode) {
  const std::string path = MachineRootFile(relative);
  // Create each level in turn; an existing directory is fine.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string level = path.substr(0, pos);
    if (mkdir(level.c_str(), mode) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno();
      return std::string();
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::string();
  }
  return path;
}

std::vector<std::wstring> GetPlatformStatePaths() {
  std::vector<std::wstring> paths;
  for (const char* relative : kStatePaths) {
    std::wstring path;
    if (LinuxPathToWindows(MachineRootFile(relative), path)) paths.push_back(path);
  }
  return paths;
}

}  // namespace platform
