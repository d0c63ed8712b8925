#include "common/foundation/PrivilegeHelper.h"

#include "common/foundation/SystemErrorLog.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/messages.h"

#include <memory>

namespace {

constexpr DWORD kTokenRights = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;

}  // namespace

bool IsPrivilegeEnabled(HANDLE token, const wchar_t* privilegeName) {
  LUID luid;
  if (!LookupPrivilegeValueW(nullptr, privilegeName, &luid)) return false;
  DWORD needed = 0;
  if (GetTokenInformation(token, TokenPrivileges, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return false;
  platform::LocalMemory<> information(LocalAlloc(LMEM_FIXED, needed));
  if (!information || !GetTokenInformation(token, TokenPrivileges, information.get(), needed, &needed)) return false;
  const auto* privileges = static_cast<const TOKEN_PRIVILEGES*>(information.get());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID_AND_ATTRIBUTES& entry = privileges->Privileges[i];
    if (entry.Luid.LowPart == luid.LowPart && entry.Luid.HighPart == luid.HighPart)
      return (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  return false;
}

bool EnablePrivilege(HANDLE token, const wchar_t* privilegeName, bool enable) {
  TOKEN_PRIVILEGES change = {};
  change.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, privilegeName, &change.Privileges[0].Luid)) return false;
  change.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  return AdjustTokenPrivileges(token, FALSE, &change, sizeof change, nullptr, nullptr) != FALSE;
}

PrivilegeHelper::PrivilegeHelper() {
  if (OpenThreadToken(GetCurrentThread(), kTokenRights, FALSE, token_.Out())) return;
  token_.Release();  // what a failed call left there is no handle
  const DWORD error = GetLastError();
  if (error != ERROR_NO_TOKEN) {
    LogSystemError(error, "PrivilegeHelper: Failed to open thread token");
    return;
  }
  // The thread impersonates nobody: it acts with the process's token.
  if (!OpenProcessToken(GetCurrentProcess(), kTokenRights, token_.Out())) {
    token_.Release();
    LogSystemError(GetLastError(), "PrivilegeHelper: Failed to open process token");
  }
}

PrivilegeHelper::~PrivilegeHelper() {
  // Switched off while the token is open: the member closes it after this.
  // Dropping a privilege again is best effort: the scope ends either way.
  for (const wxString& name : enabled_) static_cast<void>(EnablePrivilege(token_.Get(), name.wc_str(), false));
}

bool PrivilegeHelper::Acquire(const wchar_t* privilegeName) {
  if (IsPrivilegeEnabled(token_.Get(), privilegeName)) return true;
  const wxString failure = wxString::Format("PrivilegeHelper: Failed to acquire %s", privilegeName);
  if (!EnablePrivilege(token_.Get(), privilegeName, true)) {
    LogSystemError(GetLastError(), failure);
    return false;
  }
  // Adjusting also succeeds for a privilege the token does not hold (the
  // last error is then ERROR_NOT_ALL_ASSIGNED): only the token itself tells
  // whether the privilege is on now.
  const DWORD adjusted = GetLastError();
  if (!IsPrivilegeEnabled(token_.Get(), privilegeName)) {
    LogSystemError(adjusted != ERROR_SUCCESS ? adjusted : static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED), failure);
    return false;
  }
  enabled_.Add(privilegeName);
  return true;
}
