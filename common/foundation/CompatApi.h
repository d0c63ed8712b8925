// Optional system entry points: functions that only newer Windows versions
// have (or that live in the native layer), looked up by name once per
// process and called through wrappers that fall back to an older equivalent
// or fail cleanly when the entry point is absent.
//
// One process-wide table holds the addresses (null when absent) and the
// module handles it loaded; modules are loaded with LoadLibraryW and never
// freed. The table is filled once, by the first wrapper call on any thread,
// and every caller waits until it is complete; after that it is only read.
// A failed load of kernel32.dll leaves the table empty and the next call
// tries again.
//
// Each wrapper keeps the signature of the function it stands for and passes
// its arguments through unchanged.
#pragma once

#include "platform/datetime.h"
#include "platform/exports.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/security.h"
#include "platform/types.h"
#include "platform/version.h"

// Fills the table (once; later calls return at once).
void LoadOptionalApis();

// Absent: FALSE with ERROR_PROC_NOT_FOUND.
[[nodiscard]] BOOL CompatGetVolumePathNamesForVolumeName(LPCWSTR volumeName, LPWSTR volumePathNames, DWORD bufferLength,
                                           PDWORD returnLength);
// Absent: GetSystemInfo.
void CompatGetNativeSystemInfo(LPSYSTEM_INFO systemInfo);
// Absent: FALSE with ERROR_CALL_NOT_IMPLEMENTED.
[[nodiscard]] BOOL CompatGetProductInfo(DWORD osMajorVersion, DWORD osMinorVersion, DWORD spMajorVersion,
                                        DWORD spMinorVersion, PDWORD returnedProductType);
// Absent: GEOID_NOT_AVAILABLE (-1) with ERROR_CALL_NOT_IMPLEMENTED.
GEOID CompatGetUserGeoID(GEOCLASS geoClass);
// Absent: 0 with ERROR_CALL_NOT_IMPLEMENTED, as are the four below.
[[nodiscard]] int CompatGetGeoInfo(GEOID location, GEOTYPE type, LPWSTR data, int size, LANGID language);
[[nodiscard]] BOOL CompatGetUserPreferredUILanguages(DWORD flags, PULONG languageCount, PZZWSTR languages,
                                                     PULONG bufferSize);
[[nodiscard]] BOOL CompatGetSystemPreferredUILanguages(DWORD flags, PULONG languageCount, PZZWSTR languages,
                                                       PULONG bufferSize);
[[nodiscard]] int CompatGetUserDefaultLocaleName(LPWSTR localeName, int size);
[[nodiscard]] int CompatGetSystemDefaultLocaleName(LPWSTR localeName, int size);
[[nodiscard]] BOOL CompatSetThreadPreferredUILanguages(DWORD flags, PCZZWSTR languages, PULONG languageCount);
// Absent: SOCKET_ERROR with ERROR_CALL_NOT_IMPLEMENTED.
[[nodiscard]] int CompatWSANSPIoctl(HANDLE lookup, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                      DWORD outSize, LPDWORD bytesReturned, LPWSACOMPLETION completion);
// Absent: STATUS_NOT_IMPLEMENTED, as are the three below.
NTSTATUS CompatNtOpenSymbolicLinkObject(PHANDLE linkHandle, ACCESS_MASK desiredAccess,
                                        POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS CompatNtQuerySymbolicLinkObject(HANDLE linkHandle, PUNICODE_STRING linkTarget, PULONG returnedLength);
NTSTATUS CompatNtClose(HANDLE handle);
NTSTATUS CompatNtDeleteKey(HANDLE keyHandle);
// Absent: ERROR_CALL_NOT_IMPLEMENTED (the value, not the last error).
ULONG CompatRtlNtStatusToDosError(NTSTATUS status);
// Absent: E_NOTIMPL, as is the one below.
[[nodiscard]] HRESULT CompatSHGetStockIconInfo(SHSTOCKICONID stockIcon, UINT flags, SHSTOCKICONINFO* info);
[[nodiscard]] HRESULT CompatSHCreateDefaultContextMenu(const DEFCONTEXTMENU* menu, REFIID riid, void** result);
// Absent: a case-insensitive comparison character by character (digits
// compare as characters, not as numbers); -1, 0 or 1.
int CompatStrCmpLogical(LPCWSTR first, LPCWSTR second);
// Absent: the conversion by hand from the zone's bias and yearly rules (the
// current zone's for null).
[[nodiscard]] BOOL CompatTzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* timeZone,
                                                         const SYSTEMTIME* localTime, LPSYSTEMTIME universalTime);

// The current user's Internet Explorer proxy settings as WinHTTP hands them
// out. The layer has no WinHTTP of its own, so the record is declared here;
// its strings belong to the caller, to be freed with GlobalFree.
typedef struct {
  BOOL fAutoDetect;
  LPWSTR lpszAutoConfigUrl;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
} WINHTTP_CURRENT_USER_IE_PROXY_CONFIG;

// Absent (no winhttp.dll, as on systems before XP SP1): FALSE with
// ERROR_CALL_NOT_IMPLEMENTED.
[[nodiscard]] BOOL CompatWinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig);
// Whether the entry points behind the proxy choices of the proxy dialog
// were found: the system's default proxy configuration, and automatic
// detection with a proxy script.
bool HasWinHttpGetDefaultProxyConfiguration();
bool HasWinHttpGetProxyForUrl();

// Absent: the SIDs that systems without the function need (interactive,
// local system, local service, network service, and the built-in
// administrators, users and backup operators), copied as CopySidFromString
// does; a domain SID or another type fails with ERROR_CALL_NOT_IMPLEMENTED,
// a null size with ERROR_INVALID_PARAMETER.
[[nodiscard]] BOOL CompatCreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size);

// GetFileAttributesExW, always present; on Windows 2000 (decided once per
// process) the record is read through an open handle instead: only the
// standard level with a record (else FALSE with ERROR_INVALID_PARAMETER,
// the file untouched), opened for its attributes with read and write
// sharing and backup semantics (folders open too); a failed open or read
// leaves its error.
[[nodiscard]] BOOL GetFileAttributesExCompat(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID information);

// The table's address of an entry point, by name (null when absent or not
// in the table), for the wrappers that live with their subsystems (the
// paging-file list, the proxy discovery).
FARPROC GetOptionalApi(const char* procName);

namespace compat_testing {

// Replaces one entry of the table (null makes it absent) and returns the
// former address, so a test can run a wrapper's fallback, or a stand-in for
// an entry point, on a system that has it. Test programs only, while no
// other thread calls the wrappers. False (nothing changed) for a name that
// is not in the table.
[[nodiscard]] bool ReplaceOptionalApi(const char* procName, FARPROC address, FARPROC* previous);

// Makes GetFileAttributesExCompat decide again, on its next call, whether
// the system is Windows 2000. Test programs only.
void ForgetWindows2000Answer();

}  // namespace compat_testing
