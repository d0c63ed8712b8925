// The console of a process: its control handlers, which the termination
// signals reach, and the message box, which has no desktop to show on.
#pragma once

#include "platform/types.h"

typedef struct HWND__* HWND;

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrlType);

// Adds or removes a control handler. The signals stand for the console's
// events: SIGINT is CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT, SIGHUP
// CTRL_CLOSE_EVENT, SIGTERM CTRL_SHUTDOWN_EVENT. As on Windows the handlers
// run on a thread of their own, the last added first, until one returns
// TRUE; when none does, the signal takes its default course and ends the
// process. A null routine (ignoring Ctrl+C) is not supported.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);

// A Linux process always has its standard streams: they are its console.
// Both succeed and change nothing.
BOOL AllocConsole();
BOOL FreeConsole();

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr int IDOK = 1;

// There is no desktop: the caption and the text go to standard error as one
// line, and the box counts as answered with its first button.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
