// The service control manager.
//
// Service entries live where Windows keeps them, under
// HKLM\System\CurrentControlSet\Services\<name> (ImagePath, Start, Type).
// A running service has two files in run/services/ of the machine root,
// named by its lower-case name: "<name>.status", the status it last
// reported with its process id (written by SetServiceStatus, read by
// QueryServiceStatus), and "<name>.ctl", its control socket (mode 0600: only
// its own user and root reach it), on which ControlService hands a control
// to the service's handler and reads back the answer and the status.
//
// StartServiceCtrlDispatcherW runs the service in the calling process, so a
// system service manager (systemd) can run the host program directly as
// well as StartServiceW can: SIGTERM and SIGINT (and SIGHUP) become the
// stop request. Where logind runs, its PrepareForSleep signal reaches the
// handler of a service that accepts power events as PBT_APMSUSPEND and
// PBT_APMRESUMESUSPEND, and after its PrepareForShutdown(true) a stop
// request reaches a handler that accepts SERVICE_ACCEPT_SHUTDOWN as
// SERVICE_CONTROL_SHUTDOWN: the service stops because the machine goes
// down.
#pragma once

#include "platform/types.h"

typedef struct SC_HANDLE__* SC_HANDLE;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

typedef void (*LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
typedef DWORD (*LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x00000040;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x00000080;

constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
constexpr DWORD SERVICE_CONTROL_PAUSE = 0x00000002;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x00000005;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 0x0000000D;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 0x0000000E;

constexpr DWORD PBT_APMSUSPEND = 4;
constexpr DWORD PBT_APMRESUMECRITICAL = 6;
constexpr DWORD PBT_APMRESUMESUSPEND = 7;
constexpr DWORD PBT_APMRESUMEAUTOMATIC = 18;

constexpr DWORD WTS_SESSION_LOGON = 5;

// The event data of SERVICE_CONTROL_SESSIONCHANGE.
struct WTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
};

constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// The key under HKLM that holds the service entries.
constexpr const wchar_t* kServicesKeyPath = L"System\\CurrentControlSet\\Services";

// One entry (the first; a table of more services is not supported): runs
// its main function on a thread of its own with the service's name as its
// one argument, and serves the controls on the calling thread until the
// service reports SERVICE_STOPPED (or, before it registered a handler, a
// termination signal arrives). Then waits for the main function and
// returns TRUE. ERROR_SERVICE_ALREADY_RUNNING when a dispatcher runs.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);

// From the service's main function: the handler of the dispatcher's
// service (ERROR_SERVICE_NOT_IN_EXE for any other name). Opens the control
// socket and reports SERVICE_START_PENDING.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context);

// Records the status and writes it for QueryServiceStatus; SERVICE_STOPPED
// ends the dispatcher's wait.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// The local manager only (machine and database names null).
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
// ERROR_SERVICE_DOES_NOT_EXIST when there is no entry of that name.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Starts the entry's ImagePath (its program and arguments, a Windows path,
// environment strings expanded) as a detached process in a session of its
// own, its standard streams on /dev/null, and waits (up to 30 seconds) until
// its dispatcher registered: ERROR_SERVICE_REQUEST_TIMEOUT when it does not.
// Root only (ERROR_ACCESS_DENIED); ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DISABLED (Start 4). Start parameters are not supported.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);

// Hands the control to the running service's handler and fills the status
// it reports afterwards. ERROR_SERVICE_NOT_ACTIVE when it does not run;
// ERROR_INVALID_SERVICE_CONTROL for a stop it does not accept and for
// SERVICE_CONTROL_SHUTDOWN, which only the machine's shutdown sends (a stop
// after logind announced it); otherwise the handler's own error when it
// gives one.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);

// The status the service last reported; SERVICE_STOPPED when it never ran,
// and SERVICE_STOPPED with ERROR_PROCESS_ABORTED when its process ended
// without reporting it.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
