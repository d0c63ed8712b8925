// The machine root: where it is, paths below it, and what the layer keeps
// there for itself.
#include "platform/root.h"

#include "platform/descriptors.h"
#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace {

// What the layer keeps for itself, below the machine root, as the areas
// that own them name them: the hives (registry), pipe sockets, service
// status, network-share mounts and their credentials (run), the
// data-protection machine key (protect), the key-container records (crypto)
// and the protected settings.
const char* const kStatePaths[] = {"registry", "run", "protect", "crypto", platform::kProtectedConfFile};

constexpr size_t kMaxProtectedMachineFileSize = size_t{16} << 20;

// Refuses a protected machine file: a line that says which and why, and
// ERROR_ACCESS_DENIED.
bool RefuseProtected(const std::string& path, const std::string& why) {
  platform::ReportDiagnostic(("refusing " + path + ": " + why).c_str());
  return platform::FailWith(ERROR_ACCESS_DENIED, false);
}

// What lets others than root write what `st` describes; empty when it is
// owned by root with no write bit for the group or others.
std::string WhoElseMayWrite(const struct stat& st) {
  char why[96];
  if (st.st_uid != 0) {
    std::snprintf(why, sizeof why, "owned by uid %u, not by root", static_cast<unsigned>(st.st_uid));
    return why;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(why, sizeof why, "writable by its group or others (mode %04o)",
                  static_cast<unsigned>(st.st_mode & 07777));
    return why;
  }
  return std::string();
}

// The last error of a failed open: a missing file or directory is
// ERROR_FILE_NOT_FOUND either way, since callers take both for "none".
DWORD OpenError(int error) {
  return error == ENOENT || error == ENOTDIR ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND)
                                             : platform::Win32ErrorFromErrno(error);
}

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

bool ReadProtectedMachineFile(const std::string& relative, std::string& contents) {
  contents.clear();
  const std::string path = MachineRootFile(relative);
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (relative.empty() || name.empty() || name == "." || name == "..")
    return FailWith(ERROR_INVALID_PARAMETER, false);
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);

  // The file is opened in the directory that was opened and checked, so
  // that no rename between the checks and the read can swap either. A
  // missing file reads as missing whatever its directory's modes.
  const UniqueFd folder(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) return FailWith(OpenError(errno), false);
  // O_NONBLOCK so that a FIFO in its place is refused rather than waited on.
  const UniqueFd file(openat(folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.Valid()) {
    if (errno == ELOOP) return RefuseProtected(path, "it is a symbolic link");
    return FailWith(OpenError(errno), false);
  }
  struct stat folderStatus;
  struct stat fileStatus;
  if (fstat(folder.Get(), &folderStatus) != 0 || fstat(file.Get(), &fileStatus) != 0)
    return FailWith(Win32ErrorFromErrno(errno), false);
  if (!S_ISREG(fileStatus.st_mode)) return RefuseProtected(path, "it is not a regular file");
  std::string why = WhoElseMayWrite(fileStatus);
  if (!why.empty()) return RefuseProtected(path, "it is " + why);
  why = WhoElseMayWrite(folderStatus);
  if (!why.empty()) return RefuseProtected(path, "its directory is " + why);
  if (static_cast<unsigned long long>(fileStatus.st_size) > kMaxProtectedMachineFileSize)
    return FailWith(ERROR_FILE_TOO_LARGE, false);

  // The limit holds for a file that grows while it is read too (EFBIG maps
  // to ERROR_FILE_TOO_LARGE).
  std::string text;
  if (!ReadAll(file.Get(), text, kMaxProtectedMachineFileSize)) return FailWith(Win32ErrorFromErrno(errno), false);
  contents = std::move(text);
  return true;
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
