#include "backup/service/ServiceEntry.h"

#include "backup/changes/FilterHandler.h"
#include "backup/service/CommandLine.h"
#include "backup/service/MarnithApp.h"
#include "backup/service/Monitors.h"
#include "backup/service/RunControl.h"
#include "backup/service/ServicePart.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/PlatformInfo.h"
#include "common/foundation/ProgramLog.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/ProgramLogSettings.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/version.h"

#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// How often a waiting framework thread writes what the other threads
// logged: the framework hands their messages to its main thread.
constexpr DWORD kLogFlushMs = 100;

HMODULE g_instance = nullptr;
wxString g_serviceName;
SERVICE_STATUS g_status = {};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// Signalled once the stop sequence has run: the framework's thread may end.
HANDLE g_serviceStopped = nullptr;
// Signalled once OnInit has returned: a stop that comes during the start-up
// waits for it, so the stop sequence never runs beside the start-up.
HANDLE g_startupDone = nullptr;
// Signalled by the console control handler.
HANDLE g_consoleStop = nullptr;

// An event loop for code that asks for an active one; there are no window
// messages to dispatch.
class wxDummyEventLoop : public wxEventLoopBase {
 public:
  void ScheduleExit(int) override {}
  bool Pending() const override { return false; }
  bool Dispatch() override { return true; }
  int DispatchTimeout(unsigned long) override { return 1; }
  void WakeUp() override {}

 protected:
  int DoRun() override { return 0; }
  void DoYieldFor(long) override {}
};

// Starts the framework with the argument vector and runs OnInit; the log
// target stays the program log throughout.
bool StartFramework(int argc, wchar_t** argv) {
  wxApp::SetInitializerFunction([]() -> wxAppConsole* { return new MarnithApp; });
  wxLog* previous = wxLog::SetActiveTarget(nullptr);
  int count = argc;
  const bool started = wxEntryStart(count, argv);
  wxLog* created = wxLog::SetActiveTarget(previous);
  if (created != nullptr && created != previous) delete created;
  if (!started || wxTheApp == nullptr) return false;
  return wxTheApp->CallOnInit();
}

// Waits for the handle, writing the other threads' log messages meanwhile.
void WaitFlushingLog(HANDLE handle) {
  while (WaitForSingleObject(handle, kLogFlushMs) == WAIT_TIMEOUT) wxLog::FlushActive();
  wxLog::FlushActive();
}

// Now as the change monitor's log times its lines: 100 ns since 1601.
int64_t CurrentFileTime() {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>(static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
}

void ReportStatus() {
  if (g_statusHandle) SetServiceStatus(g_statusHandle, &g_status);
}

void SetStopped(DWORD win32ExitCode, DWORD specificExitCode) {
  g_status.dwCurrentState = SERVICE_STOPPED;
  g_status.dwWin32ExitCode = win32ExitCode;
  g_status.dwServiceSpecificExitCode = specificExitCode;
  g_status.dwCheckPoint = 0;
  g_status.dwWaitHint = 0;
}

void LogStandby(const char* line) {
  g_wakeTick = GetTickCount();
  g_standby = false;
  wxLogMessage("%s", line);
}

void HandlePowerEvent(DWORD eventType) {
  switch (eventType) {
    case PBT_APMSUSPEND:
      g_standbyTick = GetTickCount();
      g_standby = true;
      wxLogMessage("The computer is entering standby");
      StopBackup(-29);
      StopRestore(-29);
      StopBandwidthTest();
      // What the monitor logged until now goes into the change journal
      // before the machine sleeps. The pass waits for the scan lock, which
      // a stopping backup run holds until it has ended.
      FilterHandler::ProcessLog(true, nullptr);
      break;
    case PBT_APMRESUMECRITICAL:
    case PBT_APMRESUMESUSPEND: LogStandby("The computer woke up from standby"); break;
    case PBT_APMRESUMEAUTOMATIC: LogStandby("The computer woke up from standby (unattended)"); break;
    default: break;
  }
}

int RunConsole(int argc, wchar_t** argv) {
  // The handler is there from the start, so Ctrl+C during the start-up
  // stops the service once it has started instead of ending the process
  // half-way.
  g_consoleStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
  if (!StartFramework(argc, argv)) return kExitConsoleFailed;
  AllocConsole();
  std::fputs("Running as a process... Hit Ctrl+C to stop.\r\n", stdout);
  std::fflush(stdout);
  wxDummyEventLoop loop;
  wxEventLoopBase::SetActive(&loop);
  WaitFlushingLog(g_consoleStop);
  SetConsoleCtrlHandler(ConsoleCtrlHandler, FALSE);
  CloseHandle(g_consoleStop);
  g_consoleStop = nullptr;
  if (MarnithApp* app = MarnithApp::Get()) app->Shutdown();
  wxLog::FlushActive();
  FreeConsole();
  wxEventLoopBase::SetActive(nullptr);
  return kExitNormal;
}

wxString HostFileName() {
  wchar_t path[4096];
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  const wxString full(path, length < 4096 ? length : 0);
  return full.AfterLast(L'\\');
}

}  // namespace

void SetServiceModuleInstance(HMODULE instance) { g_instance = instance; }
HMODULE GetServiceModuleInstance() { return g_instance; }

BOOL ConsoleCtrlHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_consoleStop) SetEvent(g_consoleStop);
      return TRUE;
    default: return FALSE;
  }
}

DWORD ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_SHUTDOWN:
      // The change monitor stops after the service when the machine goes
      // down: its clean stop from now on went with the machine, and its
      // next start is no blind one. Written before the stop sequence,
      // which the shutdown may not let finish.
      SetShutdownStopTime(CurrentFileTime());
      [[fallthrough]];
    case SERVICE_CONTROL_STOP:
      if (g_startupDone) WaitForSingleObject(g_startupDone, INFINITE);
      if (MarnithApp* app = MarnithApp::Get()) app->Shutdown();
      SetStopped(NO_ERROR, 0);
      if (g_serviceStopped) SetEvent(g_serviceStopped);
      ReportStatus();
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      if (!g_installationSealed) HandlePowerEvent(eventType);
      ReportStatus();
      return NO_ERROR;
    case SERVICE_CONTROL_SESSIONCHANGE:
      if (!g_installationSealed && eventType == WTS_SESSION_LOGON && eventData != nullptr)
        StartSessionProcess(static_cast<const WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId);
      ReportStatus();
      return NO_ERROR;
    default: ReportStatus(); return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
  g_status = {};
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = SERVICE_START_PENDING;
  g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
  if (!IsWindows2000()) g_status.dwControlsAccepted |= SERVICE_ACCEPT_SESSIONCHANGE;
  g_statusHandle = RegisterServiceCtrlHandlerExW(g_serviceName.wc_str(), ServiceControlHandler, nullptr);
  if (g_statusHandle == nullptr) return;

  g_status.dwCurrentState = SERVICE_RUNNING;
  if (!IsOemModuleLoaded())
    SetStopped(ERROR_SERVICE_SPECIFIC_ERROR, kServiceExitNoBranding);
  else if (GetSystemMetrics(SM_CLEANBOOT) == 1)
    SetStopped(ERROR_SERVICE_SPECIFIC_ERROR, kServiceExitSafeMode);
  if (!SetServiceStatus(g_statusHandle, &g_status) || g_status.dwCurrentState != SERVICE_RUNNING) return;
  // Start parameters do not reach a service here, so the wait for a
  // debugger ("/d" as the second one) never applies.

  g_serviceStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_startupDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const bool started = StartFramework(static_cast<int>(argc), argv);
  if (!started) {
    SetStopped(NO_ERROR, 0);
    ReportStatus();
  }
  SetEvent(g_startupDone);
  if (!started) return;
  // The service runs on its threads. This thread, the framework's main one,
  // writes their log messages until the stop sequence has run.
  WaitFlushingLog(g_serviceStopped);
}

int RunServiceLibrary() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return static_cast<int>(GetLastError());
  std::vector<wchar_t*> words(argv, argv + argc);
  words.push_back(nullptr);

  LoadOemResources(false);
  LoadBrandingSettings();
  g_serviceName = wxString::Format("%sbackup", GetOemCodeName());
  const bool branded = IsOemModuleLoaded();
  if (branded) {
    InitOptionsSettings();
    InstallCrashHandler(MakeCrashDumpPath("backup"), false);
    if (!InitLogging()) return kExitNoLog;
    InitSchedulingSettings();
    InitCacheSettings();
    InitAccountSettings();
    InitStateSettings(false);
  }

  int result;
  if (argc < 2) {
    SERVICE_TABLE_ENTRYW table[2] = {{const_cast<LPWSTR>(g_serviceName.wc_str()), ServiceMain}, {nullptr, nullptr}};
    result = StartServiceCtrlDispatcherW(table) ? kExitNormal : static_cast<int>(GetLastError());
  } else if (!branded) {
    const wxString caption = wxString::Format("Unable to Start %s", HostFileName());
    MessageBoxW(nullptr, L"oem.dll Not Found", caption.wc_str(), MB_ICONERROR);
    result = kExitNoBranding;
  } else {
    const wxString first = words[1];
    if (first.CmpNoCase(L"/d") == 0)
      result = RunConsole(argc, words.data());
    else
      result = RunCommandLine(first, std::vector<wxString>(words.begin() + 2, words.begin() + argc));
  }
  LocalFree(argv);
  return result;
}
