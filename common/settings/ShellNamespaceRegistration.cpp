/*
 * Brings one registry key of the current user into line with the settings. The branding supplies
 * the path, the settings choose between writing and deleting, and a run that gets through either
 * branch ends by notifying the shell.
 */
#include "common/settings/ShellNamespaceRegistration.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/RegistryKey.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "platform/shell.h"

namespace {

constexpr const char* kNameSpaceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\";

bool IsJunctionWanted() { return !IsShellNamespaceDisabled() && GetDataSeedState() == 0; }

}  // namespace

wxString GetShellNamespaceJunctionPath() {
  const wxString classId = GetOemGuidString(kOemNamespaceClassId, true);
  if (classId.empty()) return wxString();
  return wxString(kNameSpaceKey) + classId;
}

void UpdateShellNamespaceRegistration() {
  const wxString path = GetShellNamespaceJunctionPath();
  if (path.empty()) return;
  RegistryKey junction(RegistryKey::HKCU, path);
  if (!IsJunctionWanted()) {
    // An absent junction counts as already removed and falls through to the notification; a failed
    // delete returns before it.
    if (junction.Exists(RegistryKey::Read) && !junction.DeleteSelf(RegistryKey::ReadWrite | RegistryKey::Delete))
      return;
  } else {
    const wchar_t* product = GetOemString(kOemProductName);
    const wxString name = FormatOemString(kOemNamespaceDisplayName, wxString(product ? product : L""));
    // The empty value name addresses the key's default value, which is rewritten even when the key
    // already exists.
    if (!junction.Create(true, RegistryKey::ReadWrite) || !junction.SetStringValue(wxString(), name)) return;
  }
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}
