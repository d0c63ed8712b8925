// Crash handling: the unhandled-exception filter and the records it gets,
// the error mode, the debugger test, ending the process, and a text crash
// report in place of a minidump.
//
// Faults arrive as Linux signals. SetUnhandledExceptionFilter installs
// handlers for five of them (SA_SIGINFO | SA_ONSTACK), which turn the signal
// into an exception record and call the filter on the thread that faulted:
//   SIGSEGV  EXCEPTION_ACCESS_VIOLATION   with two parameters, as Windows
//   SIGBUS   EXCEPTION_IN_PAGE_ERROR      gives them: 0 read, 1 write or
//                                         8 execute (x86-64 only, else 0),
//                                         then the address accessed
//   SIGILL   EXCEPTION_ILLEGAL_INSTRUCTION
//   SIGFPE   EXCEPTION_INT_DIVIDE_BY_ZERO, or EXCEPTION_FLT_INVALID_OPERATION
//            for a floating-point fault
//   SIGABRT  STATUS_FATAL_APP_EXIT        (abort(), a failed assertion)
// ExceptionAddress is the instruction the thread was at (the program
// counter). The filter's answer decides what follows:
//   EXCEPTION_EXECUTE_HANDLER   the process ends with the exception code as
//                               its exit code, of which Linux keeps the low
//                               8 bits
//   EXCEPTION_CONTINUE_SEARCH   (and any other answer, and no filter) the
//                               signal's default action is restored and the
//                               signal raised again, so the process ends by
//                               it as if nothing had been installed
// One crash is handled at a time: a thread that faults while another one's
// crash is being handled waits in its handler until the process ends, so
// the filter is entered once. A fault inside the filter ends the process by
// that signal.
//
// A fault from running out of stack can only be handled on a stack of its
// own. SetUnhandledExceptionFilter gives the calling thread one, and
// platform::PrepareThreadForCrashes (crash_stack.h) the thread that calls
// it; threads the layer or the system start call that first. A thread
// without one that overflows its stack ends the process by SIGSEGV without
// reaching the filter.
#pragma once

#include "platform/crash_stack.h"
#include "platform/types.h"

// --- Exception records -------------------------------------------------------

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define STATUS_FATAL_APP_EXIT 0x40000015u

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

#define EXCEPTION_MAXIMUM_PARAMETERS 15

typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// The layer's context record holds no registers: it names the Linux signal
// behind the exception and its si_code, which the crash report states.
typedef struct _CONTEXT {
  DWORD SignalNumber;
  LONG SignalCode;
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

typedef LONG (*PTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* exceptionInfo);
typedef PTOP_LEVEL_EXCEPTION_FILTER LPTOP_LEVEL_EXCEPTION_FILTER;

// Sets the filter (null: none) and returns the previous one.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// --- Error mode, debugger, ending the process ------------------------------

#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOGPFAULTERRORBOX 0x0002u
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004u
#define SEM_NOOPENFILEERRORBOX 0x8000u

// The layer shows no error boxes, so the mode is only kept: the call returns
// the previous one, and nothing else depends on it.
UINT SetErrorMode(UINT mode);

// Whether a debugger (any tracer: TracerPid of /proc/self/status) is
// attached to the process.
BOOL IsDebuggerPresent();

// Only the calling process (GetCurrentProcess()): ends it at once with the
// code, of which Linux keeps the low 8 bits, running no exit handlers, as
// from a crash filter. Another process fails with ERROR_NOT_SUPPORTED.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// --- Crash reports ------------------------------------------------------------

typedef enum _MINIDUMP_TYPE {
  MiniDumpNormal = 0x00000000,
  MiniDumpWithDataSegs = 0x00000001,
  MiniDumpWithFullMemory = 0x00000002,
  MiniDumpWithHandleData = 0x00000004,
} MINIDUMP_TYPE;

typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;

// Only passed through: user streams and callbacks are not supported.
typedef struct _MINIDUMP_USER_STREAM_INFORMATION* PMINIDUMP_USER_STREAM_INFORMATION;
typedef struct _MINIDUMP_CALLBACK_INFORMATION* PMINIDUMP_CALLBACK_INFORMATION;

// Writes a text crash report of the calling process into the file (a handle
// of CreateFileW open for writing, at its current position). The caller
// makes the file; a crash report shows the program's state, so it is one
// only its owner may read (mode 0600).
//
// The report: the process, then, with exception information, the exception
// code and address, the signal (number, name and si_code), the access for
// an access violation and the faulting thread; then a backtrace of every
// thread of the process, the calling thread's first. The other threads are
// asked for theirs with a signal (SIGRTMIN + 4, which the layer keeps for
// this) and each records its own stack; a thread that has not answered
// within two seconds (one that blocks the signal, or is stuck) is named as
// such, so a thread can't hang a crash. Frames are named as the dynamic
// linker knows them (module, exported symbol and offset); a program's own
// functions need -rdynamic to be named.
//
// Written to run in a crash filter: it allocates no memory, and the stack
// it needs is small. What it can't make safe is the dynamic linker's lock
// (naming frames) and the handle table's (each write): a crash while one of
// those is held can stop the report.
//
// Only the calling process (GetCurrentProcess() or its id), so
// ClientPointers changes nothing; user streams and callbacks must be null
// (else ERROR_NOT_SUPPORTED). Every dump type gives the same report. One report
// is written at a time; a second caller waits for the first.
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam);
