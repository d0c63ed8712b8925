#include "backup/service/SecureService.h"

#include "backup/service/ServiceEntry.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "platform/paths.h"
#include "platform/protected_settings.h"
#include "platform/resources.h"

#include <wx/log.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kProgramDirectoryMode = 0755;
constexpr mode_t kProgramFileMode = 0644;
constexpr mode_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t kPermissionBits = 07777;

// Root's, group root, writable by root alone. 0 or the errno of the
// failure.
int CloseToUsers(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return 0;
  if (lchown(path.c_str(), 0, 0) != 0) return errno;
  mode_t mode = kProgramFileMode;
  if (S_ISDIR(st.st_mode) || (st.st_mode & kExecuteBits) != 0) mode = kProgramDirectoryMode;
  return chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

// Read and write (and search) for the program group, nothing for other
// users to write; a file that only its owner may use stays so.
int ShareWithGroup(const std::string& path, const struct stat& st, gid_t group) {
  if (S_ISLNK(st.st_mode)) return 0;
  const mode_t current = st.st_mode & kPermissionBits;
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && (current & (S_IRWXG | S_IRWXO)) == 0) return 0;
  if (lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0) return errno;
  mode_t mode = (current | S_IRGRP | S_IWGRP) & ~S_IWOTH;
  if (directory) mode |= S_IXGRP | S_ISGID;
  return chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

// Applies the rule to the directory and to everything below it, never
// through a link. 0 or the errno of the first failure.
template <typename Rule>
int ApplyBelow(const std::string& root, Rule rule) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (int error = rule(root, st)) return error;
  std::error_code failure;
  std::filesystem::recursive_directory_iterator walk(root, failure), end;
  if (failure) return failure.value();
  for (; walk != end; walk.increment(failure)) {
    if (failure) return failure.value();
    const std::string path = walk->path().string();
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (int error = rule(path, st)) return error;
  }
  return failure ? failure.value() : 0;
}

bool LinuxPathOf(const wxString& windowsPath, std::string& linuxPath) {
  return !windowsPath.empty() && platform::WindowsPathToLinux(windowsPath.ToStdWstring(), linuxPath);
}

// One of the two shared directories: "config" or "data" in the messages.
bool ShareDirectory(const wxString& directory, const char* what, gid_t group) {
  std::string path;
  struct stat st;
  if (!LinuxPathOf(directory, path) || lstat(path.c_str(), &st) != 0) {
    wxLogError("Unable to read %s DACL: %d", what, errno);
    return false;
  }
  if (const int error = ApplyBelow(path, [group](const std::string& p, const struct stat& s) {
        return ShareWithGroup(p, s, group);
      })) {
    wxLogError("Unable to apply new DACL to %s: %d", what, error);
    return false;
  }
  return true;
}

// A secret section's key, made by root when missing.
bool MakeSecretKey(const char* section) {
  RegistryKey key(GetMachineRegistryPath() + "\\" + section);
  if (!key.Create()) {
    wxLogError("Unable to open %s key to set ACL: %d", section, static_cast<int>(key.GetLastError()));
    return false;
  }
  return true;
}

}  // namespace

bool GrantUsersKeyAccess(const wxString& section) {
  RegistryKey key(GetMachineRegistryPath() + "\\" + section);
  if (!key.Create()) {
    wxLogError("Unable to open %s key to modify ACL: %d", section, static_cast<int>(key.GetLastError()));
    return false;
  }
  return true;
}

bool SecureService() {
  wchar_t module[260] = {};
  const DWORD length = GetModuleFileNameW(GetServiceModuleInstance(), module, 260);
  wxString directory(module, length);
  const int cut = directory.Find('\\', true);
  std::string programDirectory;
  if (length == 0 || cut == wxNOT_FOUND || !LinuxPathOf(directory.Left(cut), programDirectory)) {
    wxLogError("Unable to locate module directory: %d", static_cast<int>(GetLastError()));
    return false;
  }
  if (const int error = ApplyBelow(programDirectory, CloseToUsers)) {
    wxLogError("Unable to set ACL on program directory: %d", error);
    return false;
  }

  const gid_t group = static_cast<gid_t>(platform::GetProgramGroupId());
  if (!ShareDirectory(GetConfigFilePath(kConfigDirectory), "config", group)) return false;
  if (!ShareDirectory(GetDataFilePath(kDataDirectory), "data", group)) return false;

  if (!MakeSecretKey("userinfo") || !MakeSecretKey("network_auth")) return false;
  if (!GrantUsersKeyAccess("network_user")) return false;
  return GrantUsersKeyAccess(kStateSection);
}
