#include "backup/service/SecureService.h"

#include "backup/service/ServiceEntry.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/FileLocations.h"
#include "common/settings/SettingsSection.h"
#include "platform/files.h"
#include "platform/files_shared.h"
#include "platform/protected_settings.h"
#include "platform/registry.h"
#include "platform/resources.h"

#include <wx/log.h>

#include <string>
#include <vector>

namespace {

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

// One of the two shared directories: "config" or "data" in the messages.
bool ShareDirectory(const wxString& directory, const char* what, DWORD group) {
  if (GetFileAttributesW(directory.wc_str()) == INVALID_FILE_ATTRIBUTES) {
    wxLogError("Unable to read %s DACL: %d", what, static_cast<int>(GetLastError()));
    return false;
  }
  if (const DWORD error = platform::ShareTreeWithGroup(directory.wc_str(), group)) {
    wxLogError("Unable to apply new DACL to %s: %d", what, static_cast<int>(error));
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
  if (length == 0 || cut == wxNOT_FOUND) {
    wxLogError("Unable to locate module directory: %d", static_cast<int>(GetLastError()));
    return false;
  }
  if (const DWORD error = platform::CloseTreeToUsers(directory.Left(cut).wc_str())) {
    wxLogError("Unable to set ACL on program directory: %d", static_cast<int>(error));
    return false;
  }

  const DWORD group = platform::GetProgramGroupId();
  if (!ShareDirectory(GetConfigFilePath(kConfigDirectory), "config", group)) return false;
  if (!ShareDirectory(GetDataFilePath(kDataDirectory), "data", group)) return false;

  if (!MakeSecretKey("userinfo") || !MakeSecretKey("network_auth")) return false;
  if (!GrantUsersKeyAccess("network_user")) return false;
  return GrantUsersKeyAccess(kStateSection);
}
