// The setup state key from the first-boot marker.
#include "platform/setup.h"

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Stops recursion: opening the key triggers a refresh, and the refresh opens the key itself. Per
// thread, so other threads are not held off.
thread_local bool t_refreshing = false;

}  // namespace

namespace platform {

bool RefreshSetupState() {
  if (t_refreshing || geteuid() != 0) return true;
  struct Guard {
    Guard() { t_refreshing = true; }
    ~Guard() { t_refreshing = false; }
  } guard;
  // Keeps the refresh invisible to the caller's last error.
  const DWORD saved = GetLastError();
  struct stat info;
  // lstat does not follow links, so even a dangling link counts as the marker.
  const bool sealed = lstat(MachineRootFile(kFirstBootMarker).c_str(), &info) == 0;
  const std::wstring state = sealed ? L"IMAGE_STATE_GENERALIZE_RESEAL_TO_OOBE" : L"IMAGE_STATE_COMPLETE";
  ScopedRegKey key;
  bool ok = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSetupStateKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(),
                            nullptr) == ERROR_SUCCESS;
  // The size includes the terminating null: 21 characters for "IMAGE_STATE_COMPLETE".
  ok = ok && RegSetValueExW(key.Get(), L"ImageState", 0, REG_SZ, reinterpret_cast<const BYTE*>(state.c_str()),
                            static_cast<DWORD>((state.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  SetLastError(saved);
  return ok;
}

}  // namespace platform
