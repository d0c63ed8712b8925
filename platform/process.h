// The process's own command line and scheduling class: GetCommandLineW and
// CommandLineToArgvW over the Linux argument vector, SetPriorityClass and
// GetPriorityClass over the threads' nice values.
#pragma once

#include "platform/types.h"

// The command line as Windows would hand it to the program: the argument
// vector of /proc/self/cmdline, each word quoted where it needs it so that
// CommandLineToArgvW gives back exactly those words. Read once; the text
// stays valid for the life of the process.
LPWSTR GetCommandLineW();

// Splits a command line by the rules of the Windows C runtime (the first
// word up to white space or between quotes, as a program name; then
// 2n backslashes and a quote are n backslashes and a quote that opens or
// closes quoting, 2n+1 backslashes and a quote are n backslashes and a
// literal quote, "" inside quotes a literal quote). One block for
// LocalFree holds the pointers and the words. An empty line gives the
// program's path alone.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argc);

constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;

// Only the calling process (GetCurrentProcess()). A class is a nice value
// (idle 19, below normal 5, normal 0, above normal -5, high -10, real time
// -15), set on every thread the process has now; threads started later
// inherit it from the thread that starts them. Raising the priority needs
// CAP_SYS_NICE (ERROR_PRIVILEGE_NOT_HELD otherwise).
BOOL SetPriorityClass(HANDLE process, DWORD priorityClass);
// The class whose nice value is nearest the calling thread's; 0 with
// ERROR_INVALID_HANDLE for another process.
DWORD GetPriorityClass(HANDLE process);
