// The entry points of the service library: what the host program calls
// (DllWinMain, which reads the process's command line and decides what the
// process is), the service's main function and control handler, and the
// console mode of "/d". The library's exports forward here.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

// Exit codes of DllWinMain besides the dispatcher's error and a command's
// own result.
constexpr int kExitNormal = 0;
constexpr int kExitConsoleFailed = 1;
constexpr int kExitNoBranding = 2;
constexpr int kExitNoLog = 3;
constexpr int kExitUnknownCommand = -1;
// The service (no argument) found another one running on the machine and
// did not start; the service manager's own word for it.
constexpr int kExitAlreadyRunning = static_cast<int>(ERROR_SERVICE_ALREADY_RUNNING);

// Service-specific exit codes of the STOPPED status.
constexpr DWORD kServiceExitNoBranding = 2;
constexpr DWORD kServiceExitSafeMode = 1084;

// The module instance the library was loaded as (DllMain's process attach).
void SetServiceModuleInstance(HMODULE instance);
HMODULE GetServiceModuleInstance();

// The whole of DllWinMain: the process's exit code.
[[nodiscard]] int RunServiceLibrary();

void ServiceMain(DWORD argc, LPWSTR* argv);
DWORD ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
BOOL ConsoleCtrlHandler(DWORD type);
