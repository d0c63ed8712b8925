#include "backup/service/ServiceEntry.h"

#include "backup/changes/FilterHandler.h"
#include "backup/run/RunResults.h"
#include "backup/service/CommandLine.h"
#include "backup/service/MarnithApp.h"
#include "backup/service/Monitors.h"
#include "backup/service/RunControl.h"
#include "backup/service/ServiceLogTexts.h"
#include "backup/service/ServicePart.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/OwnerOnlySecurity.h"
#include "common/foundation/PlatformInfo.h"
#include "common/foundation/ProgramLog.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/ProgramLogSettings.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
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
// logged, where no event loop tells it of each message: the framework
// hands their messages to its main thread.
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
// The lock that makes this process the machine's one service; held until
// the process ends.
HANDLE g_instanceLock = INVALID_HANDLE_VALUE;

constexpr const char* kSayWaitingForData = "%s: waiting for the data directory (at most 30 s)...\n";
constexpr const char* kSayNoData =
    "%s: no data directory was found, so the program log can't be opened: nothing was done.\n";
constexpr const char* kSayConsoleFailed = "%s: the service did not start; the program log %s tells why.\n";
constexpr const char* kSayUnknownArgument = "%s: unknown argument '%s'.\n\n";

// An event loop for code that asks for an active one; there are no window
// messages to dispatch. The framework wakes the active loop when another
// thread logged a message: its event tells the waiting main thread to
// write it, so the thread sleeps while nothing is logged.
class wxDummyEventLoop : public wxEventLoopBase {
 public:
  wxDummyEventLoop() : logged_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~wxDummyEventLoop() override {
    if (logged_) CloseHandle(logged_);
  }
  wxDummyEventLoop(const wxDummyEventLoop&) = delete;
  wxDummyEventLoop& operator=(const wxDummyEventLoop&) = delete;

  // Null when it could not be made.
  HANDLE LoggedEvent() const { return logged_; }

  void ScheduleExit(int) override {}
  bool Pending() const override { return false; }
  bool Dispatch() override { return true; }
  int DispatchTimeout(unsigned long) override { return 1; }
  void WakeUp() override {
    if (logged_) SetEvent(logged_);
  }

 protected:
  int DoRun() override { return 0; }
  void DoYieldFor(long) override {}

 private:
  HANDLE logged_;  // auto-reset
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

// Waits for the handle, writing the other threads' log messages meanwhile:
// each time `logged` is signalled, or (without it) every kLogFlushMs.
void WaitFlushingLog(HANDLE handle, HANDLE logged = nullptr) {
  // Messages logged before the loop was there to be woken.
  wxLog::FlushActive();
  for (;;) {
    if (logged) {
      const HANDLE handles[] = {handle, logged};
      const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0) break;
      // A wait that fails must not end the run: the timed one takes over.
      if (woke != WAIT_OBJECT_0 + 1) logged = nullptr;
    } else if (WaitForSingleObject(handle, kLogFlushMs) != WAIT_TIMEOUT) {
      break;
    }
    wxLog::FlushActive();
  }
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
      StopBackup(run_result::kResultStandbyStop);
      StopRestore(run_result::kResultStandbyStop);
      StopBandwidthTest();
      // What the monitor logged until now goes into the change journal
      // before the machine sleeps. The pass waits for the scan lock, which
      // a stopping backup run holds until it has ended.
      // A pass that fails leaves the logs for the pass after the resume.
      static_cast<void>(FilterHandler::ProcessLog(true, nullptr));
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
  WaitFlushingLog(g_consoleStop, loop.LoggedEvent());
  SetConsoleCtrlHandler(ConsoleCtrlHandler, FALSE);
  CloseHandle(g_consoleStop);
  g_consoleStop = nullptr;
  if (MarnithApp* app = MarnithApp::Get()) app->Shutdown();
  wxLog::FlushActive();
  FreeConsole();
  wxEventLoopBase::SetActive(nullptr);
  return kExitNormal;
}

// Writes a line for the person at the console (UTF-8, whatever the locale).
void Say(FILE* stream, const wxString& text) {
  std::fputs(text.utf8_str(), stream);
  std::fflush(stream);
}

// The program's name as the person typed it: the prefix's service name.
wxString ProgramName() { return g_serviceName; }

// One service per machine: the running one holds an exclusive lock on the
// first byte of "<service name>.lock" in the data directory, so another
// start on the same machine (a second console, the service manager's start
// beside a console, a second copy under a system manager) finds it taken
// before it touches the pipe, the service status or the databases. The
// handle is never closed: the lock goes with the process, however it ends.
// ERROR_SUCCESS; ERROR_LOCK_VIOLATION while another service holds it.
DWORD TakeInstanceLock(wxString& path) {
  path = GetDataFilePath(kDataDirectory) + "\\" + g_serviceName + ".lock";
  OwnerOnlySecurity ownerOnly(GENERIC_READ | GENERIC_WRITE);
  const HANDLE file = CreateFileW(path.wc_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  ownerOnly.Get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  OVERLAPPED first = {};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) {
    const DWORD error = GetLastError();
    CloseHandle(file);
    return error;
  }
  g_instanceLock = file;
  return ERROR_SUCCESS;
}

// Whether this process may go on as the machine's service; when not, the
// log and the console say why.
bool BecomeTheOnlyService() {
  wxString path;
  const DWORD error = TakeInstanceLock(path);
  if (error == ERROR_SUCCESS) return true;
  const wxString line = error == ERROR_LOCK_VIOLATION
                            ? wxString::Format(service_text::kLogAlreadyRunning, g_serviceName)
                            : wxString::Format(service_text::kLogInstanceLockFailed, path, static_cast<int>(error));
  wxLogError("%s", line);
  wxLog::FlushActive();
  Say(stderr, ProgramName() + ": " + line + "\n");
  return false;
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
  const wxString first = argc >= 2 ? wxString(words[1]) : wxString();
  const bool console = argc >= 2 && first.CmpNoCase(L"/d") == 0;

  LoadOemResources(false);
  LoadBrandingSettings();
  g_serviceName = wxString::Format("%sbackup", GetOemCodeName());
  const bool branded = IsOemModuleLoaded();
  // Help, and a word that names nothing, are answered at once: before the
  // program log, whose wait for the data directory would keep the person
  // waiting in silence for nothing.
  if (argc >= 2 && IsHelpRequest(first)) {
    Say(stdout, CommandLineHelp(ProgramName()));
    LocalFree(argv);
    return kExitNormal;
  }
  if (argc >= 2 && !console && !IsCommandName(first)) {
    Say(stderr, wxString::Format(kSayUnknownArgument, ProgramName(), first) + CommandLineHelp(ProgramName()));
    LocalFree(argv);
    return kExitUnknownCommand;
  }
  if (branded) {
    InitOptionsSettings();
    InstallCrashHandler(MakeCrashDumpPath("backup"), false);
    // A person at a console learns why nothing happens yet; the service
    // manager's start waits for the directory in silence as it always has.
    if (argc >= 2 && GetDataFilePath(kDataDirectory).empty())
      Say(stderr, wxString::Format(kSayWaitingForData, ProgramName()));
    if (!InitLogging()) {
      if (argc >= 2) Say(stderr, wxString::Format(kSayNoData, ProgramName()));
      LocalFree(argv);
      return kExitNoLog;
    }
    InitSchedulingSettings();
    InitCacheSettings();
    InitAccountSettings();
    InitStateSettings(false);
  }

  int result;
  if (argc < 2) {
    // A second service would take the first one's status and control
    // socket from it: it stops before the dispatcher starts.
    if (branded && !BecomeTheOnlyService()) {
      result = kExitAlreadyRunning;
    } else {
      SERVICE_TABLE_ENTRYW table[2] = {{const_cast<LPWSTR>(g_serviceName.wc_str()), ServiceMain}, {nullptr, nullptr}};
      result = StartServiceCtrlDispatcherW(table) ? kExitNormal : static_cast<int>(GetLastError());
    }
  } else if (!branded) {
    const wxString caption = wxString::Format("Unable to Start %s", HostFileName());
    MessageBoxW(nullptr, L"oem.dll Not Found", caption.wc_str(), MB_ICONERROR);
    result = kExitNoBranding;
  } else if (console) {
    if (!BecomeTheOnlyService()) {
      result = kExitConsoleFailed;
    } else {
      result = RunConsole(argc, words.data());
      if (result == kExitConsoleFailed)
        Say(stderr, wxString::Format(kSayConsoleFailed, ProgramName(), GetDataFilePath(kDataProgramLog)));
    }
  } else {
    result = RunCommandLine(first, std::vector<wxString>(words.begin() + 2, words.begin() + argc));
  }
  LocalFree(argv);
  return result;
}
