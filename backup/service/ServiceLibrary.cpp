// The exports of the service library, which the host program finds by
// name: DllMain, which the loader calls, and DllWinMain.
#include "backup/service/ServiceEntry.h"

#define SERVICE_EXPORT extern "C" __attribute__((visibility("default")))

SERVICE_EXPORT BOOL DllMain(HMODULE instance, DWORD reason, LPVOID) {
  constexpr DWORD kProcessAttach = 1;
  if (reason == kProcessAttach) SetServiceModuleInstance(instance);
  return TRUE;
}

SERVICE_EXPORT int DllWinMain() { return RunServiceLibrary(); }
