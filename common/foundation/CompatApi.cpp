/*
 * Finds a fixed list of Windows functions at run time and wraps them, so that callers work on
 * systems that lack some of them. The first use loads the modules and fills g_addresses once;
 * Entry then picks an address by its Api value and gives it its function type. When the address is
 * null, a wrapper calls an older function, computes the answer itself, or fails in the way its
 * function reports failure. GetFileAttributesExCompat stands apart: it chooses by the Windows
 * version and not by the table.
 */
#include "common/foundation/CompatApi.h"

#include "common/foundation/PlatformInfo.h"
#include "common/foundation/SharedSid.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/errors.h"
#include "platform/resources.h"

#include <atomic>
#include <cstring>
#include <cwctype>
#include <mutex>

namespace {

// The modules of the table, in the order they are loaded.
enum Module { kKernel32, kAdvapi32, kShell32, kNtdll, kShlwapi, kPsapi, kWinhttp, kWs2_32, kModuleCount };

// Indexed by Module, so the names follow the order of that enum.
const wchar_t* const kModuleNames[kModuleCount] = {
    L"kernel32.dll", L"advapi32.dll", L"shell32.dll", L"ntdll.dll",
    L"shlwapi.dll",  L"psapi.dll",    L"winhttp.dll", L"ws2_32.dll",
};

// The entry points, grouped by module in table order.
enum Api {
  // Each value indexes both kEntryPoints and g_addresses, so a new function goes to the same place
  // in this enum and in that table. Rows out of step would still compile, and Entry would then
  // call one function through the type of another.
  kGetVolumePathNamesForVolumeNameW,
  kGetNativeSystemInfo,
  kGetProductInfo,
  kTzSpecificLocalTimeToSystemTime,
  kGetUserGeoID,
  kGetGeoInfoW,
  kSetThreadPreferredUILanguages,
  kGetUserPreferredUILanguages,
  kGetSystemPreferredUILanguages,
  kGetUserDefaultLocaleName,
  kGetSystemDefaultLocaleName,
  kLsaLookupNames,
  kLsaLookupNames2,
  kCreateWellKnownSid,
  kSHParseDisplayName,
  kSHGetStockIconInfo,
  kSHCreateDefaultContextMenu,
  kNtOpenSymbolicLinkObject,
  kNtQuerySymbolicLinkObject,
  kNtClose,
  kNtRenameKey,
  kRtlInitUnicodeString,
  kNtDeleteKey,
  kRtlNtStatusToDosError,
  kStrCmpLogicalW,
  kEnumPageFilesW,
  kWinHttpOpen,
  kWinHttpCloseHandle,
  kWinHttpGetDefaultProxyConfiguration,
  kWinHttpGetProxyForUrl,
  kWinHttpGetIEProxyConfigForCurrentUser,
  kWSANSPIoctl,
  kApiCount
};

// The name is a narrow string because GetProcAddress takes no wide one. It is the exact exported
// name, with the W suffix where the export has it.
struct EntryPoint {
  Module module;
  const char* name;
};

// Too many rows fail to compile, but too few leave the last ones with a null name, which FindApi
// would hand to strcmp.
const EntryPoint kEntryPoints[kApiCount] = {
    {kKernel32, "GetVolumePathNamesForVolumeNameW"},
    {kKernel32, "GetNativeSystemInfo"},
    {kKernel32, "GetProductInfo"},
    {kKernel32, "TzSpecificLocalTimeToSystemTime"},
    {kKernel32, "GetUserGeoID"},
    {kKernel32, "GetGeoInfoW"},
    {kKernel32, "SetThreadPreferredUILanguages"},
    {kKernel32, "GetUserPreferredUILanguages"},
    {kKernel32, "GetSystemPreferredUILanguages"},
    {kKernel32, "GetUserDefaultLocaleName"},
    {kKernel32, "GetSystemDefaultLocaleName"},
    {kAdvapi32, "LsaLookupNames"},
    {kAdvapi32, "LsaLookupNames2"},
    {kAdvapi32, "CreateWellKnownSid"},
    {kShell32, "SHParseDisplayName"},
    {kShell32, "SHGetStockIconInfo"},
    {kShell32, "SHCreateDefaultContextMenu"},
    {kNtdll, "NtOpenSymbolicLinkObject"},
    {kNtdll, "NtQuerySymbolicLinkObject"},
    {kNtdll, "NtClose"},
    {kNtdll, "NtRenameKey"},
    {kNtdll, "RtlInitUnicodeString"},
    {kNtdll, "NtDeleteKey"},
    {kNtdll, "RtlNtStatusToDosError"},
    {kShlwapi, "StrCmpLogicalW"},
    {kPsapi, "EnumPageFilesW"},
    {kWinhttp, "WinHttpOpen"},
    {kWinhttp, "WinHttpCloseHandle"},
    {kWinhttp, "WinHttpGetDefaultProxyConfiguration"},
    {kWinhttp, "WinHttpGetProxyForUrl"},
    {kWinhttp, "WinHttpGetIEProxyConfigForCurrentUser"},
    {kWs2_32, "WSANSPIoctl"},
};

// Written only inside the one-time fill (and by the test hook); the
// once-flag orders every later read after the fill.
HMODULE g_modules[kModuleCount];
// Null until the fill, and afterwards null for an export that its module lacks or whose module did
// not load. The wrappers test for that null.
FARPROC g_addresses[kApiCount];
std::once_flag g_filled;

// Thrown out of the one-time fill when kernel32 can't be loaded, so that
// std::call_once leaves the flag unset and the next call tries again.
struct KernelNotLoaded {};

// Goes through the whole table and picks the module's rows, so the result does not depend on the
// rows being grouped.
void Resolve(Module module) {
  for (int api = 0; api < kApiCount; ++api) {
    if (kEntryPoints[api].module == module)
      g_addresses[api] = GetProcAddress(g_modules[module], kEntryPoints[api].name);
  }
}

// Runs under the once-flag. Kernel32 is loaded on its own first because its absence abandons the
// fill, and that happens before anything has been stored. The modules are not freed again, which
// keeps the resolved addresses valid for the life of the process.
void FillTable() {
  const HMODULE kernel = LoadLibraryW(kModuleNames[kKernel32]);
  if (!kernel) throw KernelNotLoaded();
  g_modules[kKernel32] = kernel;
  Resolve(kKernel32);
  // A module that does not load leaves only its own entry points absent.
  for (int module = kKernel32 + 1; module < kModuleCount; ++module) {
    g_modules[module] = LoadLibraryW(kModuleNames[module]);
    if (g_modules[module]) Resolve(static_cast<Module>(module));
  }
}

// An exact, case-sensitive match. The result is -1 for a null name or one outside the table, so it
// must be tested before it is used as an index.
int FindApi(const char* procName) {
  if (!procName) return -1;
  for (int api = 0; api < kApiCount; ++api)
    if (std::strcmp(kEntryPoints[api].name, procName) == 0) return api;
  return -1;
}

// The entry point as its own function type, or null. The address travels
// as a generic function pointer (void (*)() stands for any function).
template <typename Function>
Function* Entry(Api api) {
  // Done on each call, so no caller has to load the table beforehand. If kernel32 could not be
  // loaded, the addresses are still null and the wrapper takes its fallback.
  LoadOptionalApis();
  return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(g_addresses[api]));
}

// The types of the entry points the layer does not declare (it has none of
// them); the rest are the layer's own declarations.
typedef BOOL GetVolumePathNamesForVolumeNameFunction(LPCWSTR, LPWSTR, DWORD, PDWORD);
typedef int WSANSPIoctlFunction(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSACOMPLETION);
typedef NTSTATUS NtOpenSymbolicLinkObjectFunction(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef NTSTATUS NtQuerySymbolicLinkObjectFunction(HANDLE, PUNICODE_STRING, PULONG);
// Shared by NtClose and NtDeleteKey, which both take a single handle.
typedef NTSTATUS NtHandleFunction(HANDLE);
typedef ULONG RtlNtStatusToDosErrorFunction(NTSTATUS);
typedef HRESULT SHGetStockIconInfoFunction(SHSTOCKICONID, UINT, SHSTOCKICONINFO*);
typedef HRESULT SHCreateDefaultContextMenuFunction(const DEFCONTEXTMENU*, REFIID, void**);
typedef int StrCmpLogicalFunction(LPCWSTR, LPCWSTR);
typedef BOOL WinHttpGetIEProxyConfigForCurrentUserFunction(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*);

// The zone's transition in `year` by its rule (wYear 0: the wDay-th
// weekday of the month, 5 being the last; else that very date) as a local
// file time. False when the rule can't be placed in the year.
bool TransitionOf(const SYSTEMTIME& rule, WORD year, ULONGLONG& when) {
  SYSTEMTIME date = rule;
  date.wYear = year;
  if (rule.wYear == 0) {
    SYSTEMTIME first = date;
    first.wDay = 1;
    first.wHour = first.wMinute = first.wSecond = first.wMilliseconds = 0;
    FILETIME firstTime;
    // The round trip is made for the weekday: SystemTimeToFileTime ignores wDayOfWeek, and
    // FileTimeToSystemTime fills it in for the first of the month.
    if (!SystemTimeToFileTime(&first, &firstTime) || !FileTimeToSystemTime(&firstTime, &first)) return false;
    // With these limits the day computed next lies between 1 and 35.
    if (rule.wDay < 1 || rule.wDay > 5 || rule.wDayOfWeek > 6) return false;
    // The second Sunday of March 2024: the 1st is a Friday (5), so (0 - 5 + 7) % 7 = 2 days lead
    // to the first Sunday, the 3rd, and 7 * (2 - 1) more give the 10th.
    int day = 1 + (rule.wDayOfWeek - first.wDayOfWeek + 7) % 7 + 7 * (rule.wDay - 1);
    // The fifth occurrence means the last one, which some months have only four of.
    for (;;) {
      date.wDay = static_cast<WORD>(day);
      FILETIME probe;
      // Every month has 28 days, so only a later day is tried, by whether it converts. The last
      // Sunday of October 2024 first comes out as 34, which fails, and then as 27.
      if (day <= 28 || SystemTimeToFileTime(&date, &probe)) break;
      day -= 7;
    }
  } else if (rule.wYear != year) {
    // A rule with a year of its own names one date and says nothing about other years.
    return false;
  }
  FILETIME time;
  if (!SystemTimeToFileTime(&date, &time)) return false;
  when = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return true;
}

// A file time counts units of 100 nanoseconds: 60 seconds of 10,000,000 units each.
constexpr ULONGLONG kTicksPerMinute = 600000000ULL;

struct WellKnownSidText {
  WELL_KNOWN_SID_TYPE type;
  const wchar_t* text;
};

// The well-known SIDs the system asks for, for systems that can't make them.
const WellKnownSidText kWellKnownSidTexts[] = {
    {WinInteractiveSid, L"S-1-5-4"},
    {WinLocalSystemSid, L"S-1-5-18"},
    {WinLocalServiceSid, L"S-1-5-19"},
    {WinNetworkServiceSid, L"S-1-5-20"},
    {WinBuiltinAdministratorsSid, L"S-1-5-32-544"},
    {WinBuiltinUsersSid, L"S-1-5-32-545"},
    {WinBuiltinBackupOperatorsSid, L"S-1-5-32-551"},
};

// Whether the system is Windows 2000: -1 until the first attribute read
// asks, then 1 or 0 for the life of the process.
std::atomic<int> g_windows2000{-1};

// No lock is needed: threads that find -1 at the same moment each ask and store what they were
// told, so a race costs only a repeated question.
bool OnWindows2000() {
  int known = g_windows2000.load();
  if (known < 0) {
    known = IsWindows2000() ? 1 : 0;
    g_windows2000.store(known);
  }
  return known == 1;
}

// Windows 2000's GetFileAttributesExW misreads some files, so the record
// comes from the open file's handle information there.
BOOL AttributesThroughHandle(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  // The code below fills the record of the standard level, so another level, or no record to fill,
  // is refused before the file is opened.
  if (level != GetFileExInfoStandard || information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Windows opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Asking for the attributes
  // alone lets the call succeed on files whose contents may not be read.
  const HANDLE file = CreateFileW(fileName, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  BY_HANDLE_FILE_INFORMATION facts;
  BOOL read = FALSE;
  DWORD error = 0;
  {
    platform::ScopedHandle closer(file);
    read = GetFileInformationByHandle(file, &facts);
    // Kept before the handle is closed at the end of this block, because closing may change the
    // thread's last error; it is put back below.
    if (!read) error = GetLastError();
  }
  if (!read) {
    SetLastError(error);
    return FALSE;
  }
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  data->dwFileAttributes = facts.dwFileAttributes;
  data->ftCreationTime = facts.ftCreationTime;
  data->ftLastAccessTime = facts.ftLastAccessTime;
  data->ftLastWriteTime = facts.ftLastWriteTime;
  data->nFileSizeHigh = facts.nFileSizeHigh;
  data->nFileSizeLow = facts.nFileSizeLow;
  return TRUE;
}

}  // namespace

// Threads that arrive during the first fill wait for it to end. A failure is not reported here:
// the entry points simply read as absent.
void LoadOptionalApis() {
  try {
    std::call_once(g_filled, FillTable);
  } catch (const KernelNotLoaded&) {
    // Nothing was resolved; the next call tries again.
  }
}

BOOL CompatGetVolumePathNamesForVolumeName(LPCWSTR volumeName, LPWSTR volumePathNames, DWORD bufferLength,
                                           PDWORD returnLength) {
  if (auto* entry = Entry<GetVolumePathNamesForVolumeNameFunction>(kGetVolumePathNamesForVolumeNameW))
    return entry(volumeName, volumePathNames, bufferLength, returnLength);
  // This wrapper reports ERROR_PROC_NOT_FOUND, where the others that set a last error for a
  // missing function use ERROR_CALL_NOT_IMPLEMENTED.
  SetLastError(ERROR_PROC_NOT_FOUND);
  return FALSE;
}

void CompatGetNativeSystemInfo(LPSYSTEM_INFO systemInfo) {
  if (auto* entry = Entry<decltype(GetNativeSystemInfo)>(kGetNativeSystemInfo)) return entry(systemInfo);
  // Fills the same structure. The two functions differ for a 32-bit process on 64-bit Windows,
  // where this one describes the emulated processor.
  GetSystemInfo(systemInfo);
}

BOOL CompatGetProductInfo(DWORD osMajorVersion, DWORD osMinorVersion, DWORD spMajorVersion, DWORD spMinorVersion,
                          PDWORD returnedProductType) {
  if (auto* entry = Entry<decltype(GetProductInfo)>(kGetProductInfo))
    return entry(osMajorVersion, osMinorVersion, spMajorVersion, spMinorVersion, returnedProductType);
  // The product type is not written on this path, so a caller may read it only after TRUE.
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

GEOID CompatGetUserGeoID(GEOCLASS geoClass) {
  if (auto* entry = Entry<decltype(GetUserGeoID)>(kGetUserGeoID)) return entry(geoClass);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  // The value the real function also returns when no location is set.
  return GEOID_NOT_AVAILABLE;
}

int CompatGetGeoInfo(GEOID location, GEOTYPE type, LPWSTR data, int size, LANGID language) {
  if (auto* entry = Entry<decltype(GetGeoInfoW)>(kGetGeoInfoW)) return entry(location, type, data, size, language);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL CompatGetUserPreferredUILanguages(DWORD flags, PULONG languageCount, PZZWSTR languages, PULONG bufferSize) {
  if (auto* entry = Entry<decltype(GetUserPreferredUILanguages)>(kGetUserPreferredUILanguages))
    return entry(flags, languageCount, languages, bufferSize);
  // Neither the count nor the buffer size is written here, so the usual first call that asks for
  // the size must check the result before allocating.
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

BOOL CompatGetSystemPreferredUILanguages(DWORD flags, PULONG languageCount, PZZWSTR languages, PULONG bufferSize) {
  if (auto* entry = Entry<decltype(GetSystemPreferredUILanguages)>(kGetSystemPreferredUILanguages))
    return entry(flags, languageCount, languages, bufferSize);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

int CompatGetUserDefaultLocaleName(LPWSTR localeName, int size) {
  if (auto* entry = Entry<decltype(GetUserDefaultLocaleName)>(kGetUserDefaultLocaleName))
    return entry(localeName, size);
  // The real function returns a length that includes the terminating null, so 0 can't be mistaken
  // for an empty name.
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

int CompatGetSystemDefaultLocaleName(LPWSTR localeName, int size) {
  if (auto* entry = Entry<decltype(GetSystemDefaultLocaleName)>(kGetSystemDefaultLocaleName))
    return entry(localeName, size);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}

BOOL CompatSetThreadPreferredUILanguages(DWORD flags, PCZZWSTR languages, PULONG languageCount) {
  if (auto* entry = Entry<decltype(SetThreadPreferredUILanguages)>(kSetThreadPreferredUILanguages))
    return entry(flags, languages, languageCount);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

int CompatWSANSPIoctl(HANDLE lookup, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer,
                      DWORD outSize, LPDWORD bytesReturned, LPWSACOMPLETION completion) {
  if (auto* entry = Entry<WSANSPIoctlFunction>(kWSANSPIoctl))
    return entry(lookup, controlCode, inBuffer, inSize, outBuffer, outSize, bytesReturned, completion);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return SOCKET_ERROR;
}

NTSTATUS CompatNtOpenSymbolicLinkObject(PHANDLE linkHandle, ACCESS_MASK desiredAccess,
                                        POBJECT_ATTRIBUTES objectAttributes) {
  if (auto* entry = Entry<NtOpenSymbolicLinkObjectFunction>(kNtOpenSymbolicLinkObject))
    return entry(linkHandle, desiredAccess, objectAttributes);
  // The native functions report through their returned status and not through the last error, so
  // these wrappers leave the last error alone.
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CompatNtQuerySymbolicLinkObject(HANDLE linkHandle, PUNICODE_STRING linkTarget, PULONG returnedLength) {
  if (auto* entry = Entry<NtQuerySymbolicLinkObjectFunction>(kNtQuerySymbolicLinkObject))
    return entry(linkHandle, linkTarget, returnedLength);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CompatNtClose(HANDLE handle) {
  if (auto* entry = Entry<NtHandleFunction>(kNtClose)) return entry(handle);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CompatNtDeleteKey(HANDLE keyHandle) {
  if (auto* entry = Entry<NtHandleFunction>(kNtDeleteKey)) return entry(keyHandle);
  return STATUS_NOT_IMPLEMENTED;
}

ULONG CompatRtlNtStatusToDosError(NTSTATUS status) {
  if (auto* entry = Entry<RtlNtStatusToDosErrorFunction>(kRtlNtStatusToDosError)) return entry(status);
  // The result is itself a Win32 error code, so a caller that passes it on reports this code in
  // place of the translated status.
  return ERROR_CALL_NOT_IMPLEMENTED;
}

HRESULT CompatSHGetStockIconInfo(SHSTOCKICONID stockIcon, UINT flags, SHSTOCKICONINFO* info) {
  if (auto* entry = Entry<SHGetStockIconInfoFunction>(kSHGetStockIconInfo)) return entry(stockIcon, flags, info);
  // The structure is left as the caller had it; the result must be checked before any icon in it
  // is used.
  return E_NOTIMPL;
}

HRESULT CompatSHCreateDefaultContextMenu(const DEFCONTEXTMENU* menu, REFIID riid, void** result) {
  if (auto* entry = Entry<SHCreateDefaultContextMenuFunction>(kSHCreateDefaultContextMenu))
    return entry(menu, riid, result);
  return E_NOTIMPL;
}

// The fallback ignores case but compares digits as plain characters: "file10" comes before "file2"
// because '1' is less than '2', while the shell's function orders them by number.
int CompatStrCmpLogical(LPCWSTR first, LPCWSTR second) {
  if (auto* entry = Entry<StrCmpLogicalFunction>(kStrCmpLogicalW)) return entry(first, second);
  // A null string sorts before any other, and two nulls are equal.
  if (!first || !second) return first == second ? 0 : (first ? 1 : -1);
  for (;; ++first, ++second) {
    const wint_t a = std::towlower(static_cast<wint_t>(*first));
    const wint_t b = std::towlower(static_cast<wint_t>(*second));
    if (a != b) return a < b ? -1 : 1;
    // Reached only when both characters are equal, so both strings end here. A shorter string has
    // already lost above, its terminator being less than any character: "ab" comes before "abc".
    if (a == L'\0') return 0;
  }
}

BOOL CompatTzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* localTime,
                                           LPSYSTEMTIME universalTime) {
  if (auto* entry = Entry<decltype(TzSpecificLocalTimeToSystemTime)>(kTzSpecificLocalTimeToSystemTime))
    return entry(timeZone, localTime, universalTime);

  TIME_ZONE_INFORMATION currentZone;
  // No zone means the one the system is set to, as with the real function.
  if (!timeZone) {
    if (GetTimeZoneInformation(&currentZone) == TIME_ZONE_ID_INVALID) return FALSE;
    timeZone = &currentZone;
  }
  if (!localTime || !universalTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FILETIME localFileTime;
  if (!SystemTimeToFileTime(localTime, &localFileTime)) return FALSE;
  const ULONGLONG local = (static_cast<ULONGLONG>(localFileTime.dwHighDateTime) << 32) | localFileTime.dwLowDateTime;

  // Bias values are minutes with UTC = local + bias; unsigned wrap-around
  // adds a negative bias correctly.
  ULONGLONG universal = local + static_cast<ULONGLONG>(static_cast<LONGLONG>(timeZone->Bias)) * kTicksPerMinute;
  ULONGLONG daylightStart = 0, standardStart = 0;
  // Month 0 marks a zone without daylight time. If either transition can't be placed in the year,
  // the time is converted with the zone's base bias alone.
  if (timeZone->DaylightDate.wMonth != 0 && TransitionOf(timeZone->DaylightDate, localTime->wYear, daylightStart) &&
      TransitionOf(timeZone->StandardDate, localTime->wYear, standardStart)) {
    // In the southern hemisphere the daylight period runs over the turn of
    // the year: it begins after the standard transition of the same year.
    const bool inDaylight = daylightStart < standardStart ? (local >= daylightStart && local < standardStart)
                                                          : (local >= daylightStart || local < standardStart);
    // With Bias and DaylightBias both -60, noon on a July day between the transitions becomes
    // 10:00 UTC. Where daylight time starts in October and ends in April, a January time counts as
    // daylight because it lies before the standard transition.
    if (inDaylight)
      universal += static_cast<ULONGLONG>(static_cast<LONGLONG>(timeZone->DaylightBias)) * kTicksPerMinute;
  }
  FILETIME universalFileTime;
  // The cast keeps the low 32 bits; the shift below supplies the high ones.
  universalFileTime.dwLowDateTime = static_cast<DWORD>(universal);
  universalFileTime.dwHighDateTime = static_cast<DWORD>(universal >> 32);
  return FileTimeToSystemTime(&universalFileTime, universalTime);
}

BOOL CompatWinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig) {
  if (auto* entry = Entry<WinHttpGetIEProxyConfigForCurrentUserFunction>(kWinHttpGetIEProxyConfigForCurrentUser))
    return entry(proxyConfig);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

bool HasWinHttpGetDefaultProxyConfiguration() {
  // The address is only compared with null and never called here, so a bare function type is
  // enough.
  return Entry<void()>(kWinHttpGetDefaultProxyConfiguration) != nullptr;
}

bool HasWinHttpGetProxyForUrl() { return Entry<void()>(kWinHttpGetProxyForUrl) != nullptr; }

BOOL CompatCreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size) {
  if (auto* entry = Entry<decltype(CreateWellKnownSid)>(kCreateWellKnownSid)) return entry(type, domainSid, sid, size);
  // The table holds SIDs of this machine only.
  if (domainSid) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  // Tested before the type is looked up, so a null size is an invalid parameter even for a type
  // the table lacks.
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // WinLocalSystemSid, for example, is made from the text S-1-5-18. The size goes along by
  // pointer, and the helper's result is returned unchanged.
  for (const WellKnownSidText& known : kWellKnownSidTexts)
    if (known.type == type) return CopySidFromString(sid, size, known.text);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

// The choice is made on each call, from an answer that is asked for once and then remembered.
BOOL GetFileAttributesExCompat(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (OnWindows2000()) return AttributesThroughHandle(fileName, level, information);
  return GetFileAttributesExW(fileName, level, information);
}

// Gives null for a name outside the table, even if Windows exports it. The caller has to cast the
// address to the right function type.
FARPROC GetOptionalApi(const char* procName) {
  LoadOptionalApis();
  const int api = FindApi(procName);
  return api < 0 ? nullptr : g_addresses[api];
}

namespace compat_testing {

bool ReplaceOptionalApi(const char* procName, FARPROC address, FARPROC* previous) {
  // The fill has to come first: run later, it would overwrite the replacement.
  LoadOptionalApis();
  const int api = FindApi(procName);
  if (api < 0) return false;
  if (previous) *previous = g_addresses[api];
  // A null address makes the function look absent, which brings out the fallbacks. The write takes
  // no lock, so no other thread may be using the wrappers meanwhile; the previous address allows
  // the entry to be restored.
  g_addresses[api] = address;
  return true;
}

// Back to the unasked state, so the next attribute read asks for the version again.
void ForgetWindows2000Answer() { g_windows2000.store(-1); }

}  // namespace compat_testing
