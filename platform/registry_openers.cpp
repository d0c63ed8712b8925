// The openers of keys, RegOpenKeyExW and RegCreateKeyExW: see
// registry_openers.h for why they live above the registry's other files.
#include "platform/registry_openers.h"

#include "platform/profiles.h"
#include "platform/registry_internal.h"
#include "platform/setup.h"

#include <string>
#include <vector>

namespace platform {
namespace registry {
namespace {

constexpr const wchar_t* kProfileListPath = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// Keys of HKLM that stand for Linux state are brought up to date before
// anyone reads them: the ProfileList is filled from the account database
// before anyone first reads it (profiles.h), the setup state follows the
// first-boot marker each time (setup.h).
void FillProfileListIfReached(const KeyRef& base, const std::vector<std::wstring>& parts) {
  if (!base.hive || base.hive->kind != HiveKind::Machine) return;
  static const std::string profileList = [] {
    std::string path;
    for (const std::wstring& part : SplitKeyPath(kProfileListPath)) path = ChildPath(path, MakeName(part).folded);
    return path;
  }();
  std::string path = base.path;
  for (const std::wstring& part : parts) path = ChildPath(path, MakeName(part).folded);
  if (path.compare(0, profileList.size(), profileList) == 0 &&
      (path.size() == profileList.size() || path[profileList.size()] == '\\'))
    platform::EnsureProfileListFilled();
  // The setup state follows the machine root's first-boot marker (setup.h).
  static const std::string setupState = [] {
    std::string path;
    for (const std::wstring& part : SplitKeyPath(platform::kSetupStateKeyPath))
      path = ChildPath(path, MakeName(part).folded);
    return path;
  }();
  if (path == setupState) platform::RefreshSetupState();
}

}  // namespace
}  // namespace registry
}  // namespace platform

using namespace platform::registry;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  if (result) *result = nullptr;
  return Guarded([&]() -> LSTATUS {
    if (!result) Fail(ERROR_INVALID_PARAMETER);
    if (options & REG_OPTION_OPEN_LINK) FailUnsupportedRequest("RegOpenKeyExW", "REG_OPTION_OPEN_LINK");
    if (options & ~REG_OPTION_BACKUP_RESTORE) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef base = LookupKey(key, "RegOpenKeyExW");
    const std::vector<std::wstring> parts = SplitKeyPath(subKey);
    FillProfileListIfReached(base, parts);
    *result = AddHandle(OpenKey(base, parts, desired, options, false, nullptr, nullptr));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  if (result) *result = nullptr;
  return Guarded([&]() -> LSTATUS {
    if (!result || !subKey || reserved != 0) Fail(ERROR_INVALID_PARAMETER);
    if (options & REG_OPTION_VOLATILE) FailUnsupportedRequest("RegCreateKeyExW", "REG_OPTION_VOLATILE");
    if (options & REG_OPTION_CREATE_LINK) FailUnsupportedRequest("RegCreateKeyExW", "REG_OPTION_CREATE_LINK");
    if (options & REG_OPTION_OPEN_LINK) FailUnsupportedRequest("RegCreateKeyExW", "REG_OPTION_OPEN_LINK");
    if (options & ~REG_OPTION_BACKUP_RESTORE) Fail(ERROR_INVALID_PARAMETER);
    if (security && security->lpSecurityDescriptor)
      FailUnsupportedRequest("RegCreateKeyExW", "a security descriptor for a new key");
    const KeyRef base = LookupKey(key, "RegCreateKeyExW");
    const std::wstring classText = className ? className : L"";
    const std::vector<std::wstring> parts = SplitKeyPath(subKey);
    FillProfileListIfReached(base, parts);
    *result = AddHandle(OpenKey(base, parts, desired, options, true,
                                className && *className ? &classText : nullptr, disposition));
    return ERROR_SUCCESS;
  });
}
