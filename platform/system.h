// System-wide facts and clocks: the locale every program starts with, tick
// counts, the system time, process and thread ids, GUID generation, the
// computer name, and the paging files (psapi's EnumPageFilesW).
#pragma once

#include "platform/types.h"

#include <string>

#define RPC_S_OK 0L
#define RPC_S_INVALID_STRING_UUID 1705L
typedef LONG RPC_STATUS;
typedef WCHAR* RPC_WSTR;

// Milliseconds since the system started. The 32-bit count wraps after about
// 49.7 days, as on Windows; callers take differences modulo 2^32.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

void Sleep(DWORD milliseconds);

// The current UTC time as a file time (100 ns units since 1601).
void GetSystemTimeAsFileTime(LPFILETIME fileTime);

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// A new random GUID (version 4) from the system's random source.
RPC_STATUS UuidCreate(UUID* uuid);

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case,
// no braces) into a GUID; a null text gives the nil GUID. Anything else
// fails with RPC_S_INVALID_STRING_UUID and leaves *uuid alone.
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);

// --- The computer name ----------------------------------------------------------

#define MAX_COMPUTERNAME_LENGTH 15

// The host name up to its first dot, upper-cased, at most 15 characters.
// *size without the NUL on success; ERROR_BUFFER_OVERFLOW with the size
// needed (NUL included).
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// --- Paging files -------------------------------------------------------------
//
// The paging files are the swap files of /proc/swaps (swap partitions are
// devices, not files, and are not reported), each named by its Windows path
// (paths.h); a swap file that no drive covers is left out. Sizes are in
// pages of the system's page size. Linux keeps no peak use of a swap file:
// PeakUsage is its use now, the least the peak can have been.
typedef struct _ENUM_PAGE_FILE_INFORMATION {
  DWORD cb;  // the structure's size
  DWORD Reserved;
  SIZE_T TotalSize;
  SIZE_T TotalInUse;
  SIZE_T PeakUsage;
} ENUM_PAGE_FILE_INFORMATION, *PENUM_PAGE_FILE_INFORMATION;

typedef BOOL (*PENUM_PAGE_FILE_CALLBACKW)(LPVOID context, PENUM_PAGE_FILE_INFORMATION information,
                                          LPCWSTR fileName);

// Calls the callback once per paging file, in the order of /proc/swaps,
// until it returns FALSE. FALSE with the last error set when /proc/swaps
// can't be read (ERROR_INVALID_PARAMETER for a null callback); TRUE
// otherwise, also when there is no paging file or the callback stopped the
// enumeration. Reached through psapi.dll's export table (exports.h), as
// optional entry points are.
BOOL EnumPageFilesW(PENUM_PAGE_FILE_CALLBACKW callback, LPVOID context);

namespace platform {

// Every program calls this first: a UTF-8 locale from the environment, or
// C.UTF-8 when the environment names none, so text conversions never depend
// on how the program was started.
void SetUtf8Locale();

// The computer name GetComputerNameW gives.
std::wstring ComputerName();

// Shifts the tick counts by a fixed amount, so a test can stand just before
// the 32-bit wrap. Process-wide.
void SetTickCountOffsetForTesting(ULONGLONG offset);

// For tests: the file EnumPageFilesW reads in place of /proc/swaps, in the
// same format (empty restores /proc/swaps). Process-wide.
void SetSwapsFileForTesting(const std::string& path);

}  // namespace platform
