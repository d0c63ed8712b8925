#include "backup/service/SecureService.h"

#include "backup/service/ServiceEntry.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "platform/paths.h"
#include "platform/protected_settings.h"
#include "platform/registry.h"
#include "platform/resources.h"

#include <wx/log.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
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

// Read and write (and search) for the program group, nothing at all for
// other users (the databases and the log name every backed-up file); a
// file that only its owner may use stays so.
int ShareWithGroup(const std::string& path, const struct stat& st, gid_t group) {
  if (S_ISLNK(st.st_mode)) return 0;
  const mode_t current = st.st_mode & kPermissionBits;
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && (current & (S_IRWXG | S_IRWXO)) == 0) return 0;
  if (lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0) return errno;
  mode_t mode = (current | S_IRGRP | S_IWGRP) & ~static_cast<mode_t>(S_IRWXO);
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

// The machine-scope settings the user-interface programs write, and so the
// program group may write: the user name of each network share (the
// configurator's share list), and of "state" only the requests to rescan
// (the configurator's save, the scan cache's rebuild) and the time of the
// configuration it saved. The rest of "state" stays root's: the data host,
// the site, key escrow, the seed target and state, the account's own
// values, the data-protection switch and the queued definition files
// (whose paths the service reads and deletes) would let a user redirect or
// weaken the service.
struct SharedSection {
  const char* section;
  const char* const* values;  // null: every value
};
const char* const kSharedStateValues[] = {"fs_scan", "set_scan", "vss_scan", "configmtime", nullptr};
const SharedSection kSharedSections[] = {
    {"network_user", nullptr},
    {kStateSection, kSharedStateValues},
};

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
  const SharedSection* shared = nullptr;
  for (const SharedSection& candidate : kSharedSections)
    if (section.IsSameAs(candidate.section)) shared = &candidate;
  if (!shared) {
    // A section nobody but the service writes: the key stays root's.
    wxLogError("Unable to create new DACL for %s key: %d", section, static_cast<int>(ERROR_INVALID_PARAMETER));
    return false;
  }
  std::vector<std::wstring> names;
  for (const char* const* name = shared->values; name && *name; ++name) names.push_back(wxString(*name).ToStdWstring());
  const LSTATUS status = platform::GrantMachineKeyValues(key.GetKeyName().wc_str(), platform::GetProgramGroupId(),
                                                         names, shared->values == nullptr);
  if (status != ERROR_SUCCESS) {
    wxLogError("Unable to apply new DACL to %s key: %d", section, static_cast<int>(status));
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
