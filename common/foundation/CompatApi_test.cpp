/*
 * Tests the lookup of optional system entry points and the wrappers that call through it, along
 * both roads: the entry point is there, or it is missing and the fallback or defined error takes
 * over. The addresses sit in one table per process, so a test changes an entry through a scoped
 * guard and leaves the rest as the platform layer provides them. The longer tests run one input
 * through the entry point and then through the fallback, and compare both results. The last part
 * does the same for file attributes, by making the process decide again which Windows version it
 * runs on.
 */
#include "common/foundation/CompatApi.h"

#include "common/testing/ScopedEntryPoint.h"
#include "platform/errors.h"
#include "platform/exports.h"
#include "platform/messages.h"
#include "platform/security.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/Times.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/MachineRoot.h"
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::testing::ScopedEnvironment;
using platform::testing::Time;
using testing_support::AsFarProc;
using testing_support::ScopedEntryPoint;

// The table pins down what counts as a module name: case is ignored and the .dll ending may be
// left out, but a different extension, a shortened name, a bare extension, a full path, empty text
// and null name no module. The false entry for winhttp.dll is what the WinHTTP tests further down
// build on.
TEST(SystemExports, ModuleNamesCompareWithoutCaseAndExtension) {
  const struct {
    const wchar_t* name;
    bool exists;
  } cases[] = {
      {L"kernel32.dll", true}, {L"KERNEL32.DLL", true}, {L"Kernel32", true},  {L"advapi32.dll", true},
      {L"shell32", true},      {L"ntdll.dll", true},    {L"shlwapi.dll", true}, {L"psapi.dll", true},
      {L"Ws2_32.Dll", true},   {L"winhttp.dll", false}, {L"kernel32.exe", false}, {L"kernel", false},
      {L".dll", false},        {L"", false},            {L"C:\\Windows\\System32\\kernel32.dll", false},
      {nullptr, false},
  };
  // A null name needs its own text in the message, because a std::wstring must not be built from a
  // null pointer.
  for (const auto& c : cases)
    EXPECT_EQ(platform::IsSystemModule(c.name), c.exists) << (c.name ? std::wstring(c.name) : L"(null)");
}

// Each export is compared with the address of the function linked into this program, so a lookup
// that finds some other function fails as well as one that finds nothing. The null rows fix which
// wrappers run their fallbacks here without a guard.
TEST(SystemExports, OnlyTheImplementedOptionalEntryPointsAreExported) {
  const struct {
    const wchar_t* module;
    const char* name;
    FARPROC expected;
  } cases[] = {
      {L"kernel32.dll", "GetNativeSystemInfo", AsFarProc(&GetNativeSystemInfo)},
      {L"KERNEL32", "GetProductInfo", AsFarProc(&GetProductInfo)},
      {L"kernel32.dll", "TzSpecificLocalTimeToSystemTime", AsFarProc(&TzSpecificLocalTimeToSystemTime)},
      {L"kernel32.dll", "GetUserGeoID", AsFarProc(&GetUserGeoID)},
      {L"kernel32.dll", "GetGeoInfoW", AsFarProc(&GetGeoInfoW)},
      {L"kernel32.dll", "SetThreadPreferredUILanguages", AsFarProc(&SetThreadPreferredUILanguages)},
      {L"kernel32.dll", "GetUserPreferredUILanguages", AsFarProc(&GetUserPreferredUILanguages)},
      {L"kernel32.dll", "GetSystemPreferredUILanguages", AsFarProc(&GetSystemPreferredUILanguages)},
      {L"kernel32.dll", "GetUserDefaultLocaleName", AsFarProc(&GetUserDefaultLocaleName)},
      {L"kernel32.dll", "GetSystemDefaultLocaleName", AsFarProc(&GetSystemDefaultLocaleName)},
      {L"advapi32.dll", "CreateWellKnownSid", AsFarProc(&CreateWellKnownSid)},
      {L"kernel32.dll", "GetVolumePathNamesForVolumeNameW", AsFarProc(&GetVolumePathNamesForVolumeNameW)},
      {L"ntdll.dll", "NtOpenSymbolicLinkObject", AsFarProc(&NtOpenSymbolicLinkObject)},
      {L"ntdll.dll", "NtQuerySymbolicLinkObject", AsFarProc(&NtQuerySymbolicLinkObject)},
      {L"ntdll.dll", "NtClose", AsFarProc(&NtClose)},
      // Not provided: callers take their fallbacks.
      {L"ntdll.dll", "NtDeleteKey", nullptr},
      {L"shlwapi.dll", "StrCmpLogicalW", nullptr},
      {L"ws2_32.dll", "WSANSPIoctl", nullptr},
      // Names are exact, and an export belongs to its module.
      {L"kernel32.dll", "getproductinfo", nullptr},
      {L"advapi32.dll", "GetProductInfo", nullptr},
      {L"winhttp.dll", "GetProductInfo", nullptr},
      {L"kernel32.dll", nullptr, nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::FindSystemExport(c.module, c.name), c.expected) << (c.name ? c.name : "(null)");
}

TEST(CompatApi, TableHoldsWhatTheModulesExport) {
  EXPECT_EQ(GetOptionalApi("GetProductInfo"), AsFarProc(&GetProductInfo));
  EXPECT_EQ(GetOptionalApi("GetUserGeoID"), AsFarProc(&GetUserGeoID));
  // A module that does not load leaves only its own entry points absent.
  EXPECT_EQ(GetOptionalApi("WinHttpOpen"), nullptr);
  // The table is keyed by the exported name, here with its W ending, and not by the name of the
  // wrapper.
  EXPECT_EQ(GetOptionalApi("GetVolumePathNamesForVolumeNameW"), AsFarProc(&GetVolumePathNamesForVolumeNameW));
  EXPECT_EQ(GetOptionalApi("NtClose"), AsFarProc(&NtClose));
  EXPECT_EQ(GetOptionalApi("NoSuchEntryPoint"), nullptr);
  FARPROC previous = nullptr;
  // GetOptionalApi gives null both for an absent entry point and for a name the table does not
  // know. The false returned here is what tells the second case from the first.
  EXPECT_FALSE(compat_testing::ReplaceOptionalApi("NoSuchEntryPoint", nullptr, &previous));
}

TEST(CompatApi, AbsentEntryPointsFailWithTheirDefinedErrors) {
  // The layer provides these now; an older system would not.
  ScopedEntryPoint noVolumePaths("GetVolumePathNamesForVolumeNameW", nullptr);
  ScopedEntryPoint noOpenLink("NtOpenSymbolicLinkObject", nullptr);
  ScopedEntryPoint noQueryLink("NtQuerySymbolicLinkObject", nullptr);
  ScopedEntryPoint noClose("NtClose", nullptr);
  // The last error is cleared first, so that the code found afterwards must come from the wrapper
  // and not from an earlier call.
  SetLastError(0);
  wchar_t paths[16];
  DWORD length = 0;
  EXPECT_FALSE(CompatGetVolumePathNamesForVolumeName(L"\\\\?\\Volume{0}\\", paths, 16, &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));  // 127, not 120

  HANDLE link = nullptr;
  OBJECT_ATTRIBUTES attributes = OBJECT_ATTRIBUTES();
  UNICODE_STRING target = UNICODE_STRING();
  ULONG returned = 0;
  // The Nt wrappers report absence through their return value, so the last error is not looked at
  // here. The link handle is still null when it is passed on, which is harmless because no entry
  // point is reached.
  EXPECT_EQ(CompatNtOpenSymbolicLinkObject(&link, 0, &attributes), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(CompatNtQuerySymbolicLinkObject(link, &target, &returned), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(CompatNtClose(link), STATUS_NOT_IMPLEMENTED);
  // This one needs no guard: the layer's ntdll.dll does not export NtDeleteKey, so its entry is
  // null already.
  EXPECT_EQ(CompatNtDeleteKey(nullptr), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(CompatRtlNtStatusToDosError(STATUS_NOT_IMPLEMENTED), static_cast<ULONG>(ERROR_CALL_NOT_IMPLEMENTED));

  SHSTOCKICONINFO icon = SHSTOCKICONINFO();
  icon.cbSize = sizeof icon;
  EXPECT_EQ(CompatSHGetStockIconInfo(0, 0, &icon), E_NOTIMPL);
  DEFCONTEXTMENU menu = DEFCONTEXTMENU();
  void* result = nullptr;
  EXPECT_EQ(CompatSHCreateDefaultContextMenu(&menu, GUID(), &result), E_NOTIMPL);
  // A failed call must leave the caller's pointer null, or a caller could go on to release an
  // object that was never made.
  EXPECT_EQ(result, nullptr);

  SetLastError(0);
  DWORD bytes = 0;
  // Here the return value says only that the call failed; the reason is in the last error, which
  // was cleared again above because earlier calls in this test may have set it.
  EXPECT_EQ(CompatWSANSPIoctl(nullptr, 0, nullptr, 0, nullptr, 0, &bytes, nullptr), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

TEST(CompatApi, PresentEntryPointsAreCalledThrough) {
  // The expected country and language follow from this locale: 94 is the geographical identifier
  // of Germany.
  ScopedEnvironment locale("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(CompatGetUserGeoID(GEOCLASS_NATION), 94);
  wchar_t code[8];
  // The returned length counts the terminating null: DE is two characters and gives 3, and in the
  // same way de-DE below is five characters and gives 6.
  EXPECT_EQ(CompatGetGeoInfo(94, GEO_ISO2, code, 8, 0), 3);
  EXPECT_EQ(std::wstring(code), L"DE");
  DWORD product = 0;
  ASSERT_TRUE(CompatGetProductInfo(6, 1, 0, 0, &product));
  EXPECT_EQ(product, static_cast<DWORD>(PRODUCT_PROFESSIONAL));
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  EXPECT_EQ(CompatGetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH), 6);
  EXPECT_EQ(std::wstring(name), L"de-DE");

  // The wrapper goes through the table: a stand-in there is what it calls.
  static const auto standIn = [](LPSYSTEM_INFO info) {
    *info = SYSTEM_INFO();
    info->wProcessorArchitecture = 0x1234;
  };
  // A lambda without captures converts to a plain function pointer, which gives it one definite
  // address to put in the table. A lambda with captures would not convert.
  void (*standInFunction)(LPSYSTEM_INFO) = standIn;
  ScopedEntryPoint replaced("GetNativeSystemInfo", AsFarProc(standInFunction));
  SYSTEM_INFO info;
  CompatGetNativeSystemInfo(&info);
  EXPECT_EQ(info.wProcessorArchitecture, 0x1234);
}

TEST(CompatApi, FallbacksWhenNewerEntryPointsAreAbsent) {
  ScopedEnvironment locale("LC_ALL", "fr_FR.UTF-8");
  const char* const kAbsent[] = {
      "GetNativeSystemInfo",         "GetProductInfo",           "GetUserGeoID",
      "GetGeoInfoW",                 "GetUserPreferredUILanguages", "GetSystemPreferredUILanguages",
      "GetUserDefaultLocaleName",    "GetSystemDefaultLocaleName",  "SetThreadPreferredUILanguages",
  };
  // The guards are kept in a vector so that all nine entry points stay absent together until the
  // test ends. Each is held by pointer, so the vector can grow without moving or copying a guard.
  std::vector<std::unique_ptr<ScopedEntryPoint>> absent;
  for (const char* name : kAbsent) absent.push_back(std::make_unique<ScopedEntryPoint>(name, nullptr));

  SYSTEM_INFO native, plain;
  CompatGetNativeSystemInfo(&native);  // GetSystemInfo instead
  GetSystemInfo(&plain);
  EXPECT_EQ(native.wProcessorArchitecture, plain.wProcessorArchitecture);
  EXPECT_EQ(native.dwNumberOfProcessors, plain.dwNumberOfProcessors);

  // The odd starting value shows whether a failing call writes to its output: it must still be
  // there afterwards.
  DWORD product = 0xDEAD;
  SetLastError(0);
  EXPECT_FALSE(CompatGetProductInfo(6, 1, 0, 0, &product));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(product, 0xDEADu);

  SetLastError(0);
  EXPECT_EQ(CompatGetUserGeoID(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);  // -1, not 0
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));

  wchar_t text[LOCALE_NAME_MAX_LENGTH];
  ULONG count = 0, size = 0;
  // The calls run while this array is being initialised, in the order of the rows, and only their
  // outcome is stored. Functions returning a length fail with 0 and the others with FALSE, so each
  // row turns its own convention into one flag.
  const struct {
    const char* what;
    bool failed;
  } results[] = {
      {"GetGeoInfoW", CompatGetGeoInfo(84, GEO_ISO2, text, LOCALE_NAME_MAX_LENGTH, 0) == 0},
      {"GetUserPreferredUILanguages", !CompatGetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size)},
      {"GetSystemPreferredUILanguages",
       !CompatGetSystemPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size)},
      {"GetUserDefaultLocaleName", CompatGetUserDefaultLocaleName(text, LOCALE_NAME_MAX_LENGTH) == 0},
      {"GetSystemDefaultLocaleName", CompatGetSystemDefaultLocaleName(text, LOCALE_NAME_MAX_LENGTH) == 0},
      {"SetThreadPreferredUILanguages", !CompatSetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"de-DE\0", &count)},
  };
  for (const auto& r : results) EXPECT_TRUE(r.failed) << r.what;
  SetLastError(0);
  // Only the last error it leaves matters here.
  static_cast<void>(CompatGetUserDefaultLocaleName(text, LOCALE_NAME_MAX_LENGTH));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_TRUE(platform::GetThreadUILanguages().empty());  // nothing was set behind the caller's back
}

// There is no winhttp.dll here: the proxy dialog offers none of the choices
// that need it, and the import of the user's proxy settings fails cleanly.
TEST(CompatApi, WinHttpIsAbsentWithoutItsModule) {
  EXPECT_FALSE(HasWinHttpGetDefaultProxyConfiguration());
  EXPECT_FALSE(HasWinHttpGetProxyForUrl());
  // The record starts with values that a cleared or filled record would not have, so the checks
  // below can tell that the failing call left it alone. The proxy is compared as a pointer, not as
  // text.
  wchar_t untouched[] = L"untouched";
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {TRUE, untouched, untouched, untouched};
  SetLastError(0);
  EXPECT_EQ(CompatWinHttpGetIEProxyConfigForCurrentUser(&config), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));  // 120
  EXPECT_EQ(config.fAutoDetect, TRUE);
  EXPECT_EQ(config.lpszProxy, untouched);
}

// Where the module exists, its entry points are what the tests and the call
// find: stand-ins in the table play that system.
TEST(CompatApi, WinHttpEntryPointsAreFoundAndCalledThrough) {
  // The text is static so that the lambda below can use it without capturing it, which keeps the
  // conversion to a function pointer possible. It also means the proxy string is not heap memory
  // and must not be passed to GlobalFree here.
  static wchar_t proxy[] = L"proxy.example:8080";
  static const auto readConfig = [](WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) -> BOOL {
    config->fAutoDetect = TRUE;
    config->lpszAutoConfigUrl = nullptr;
    config->lpszProxy = proxy;
    config->lpszProxyBypass = nullptr;
    return TRUE;
  };
  // This function is never called. The two queries only ask whether an address is present, so its
  // signature does not matter.
  static const auto anyEntry = []() {};
  BOOL (*readFunction)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*) = readConfig;
  void (*anyFunction)() = anyEntry;

  const struct {
    const char* name;
    bool (*test)();
  } tests[] = {
      {"WinHttpGetDefaultProxyConfiguration", HasWinHttpGetDefaultProxyConfiguration},
      {"WinHttpGetProxyForUrl", HasWinHttpGetProxyForUrl},
  };
  for (const auto& t : tests) {
    // Each test looks at its own entry point only.
    ScopedEntryPoint present(t.name, AsFarProc(anyFunction));
    // Exactly one query may answer true in each turn, the one whose entry is filled. In the second
    // turn the first query must be false again, which also shows that the guard of the first turn
    // has put its entry back.
    for (const auto& other : tests) EXPECT_EQ(other.test(), &other == &t) << t.name << " present, " << other.name;
  }

  ScopedEntryPoint present("WinHttpGetIEProxyConfigForCurrentUser", AsFarProc(readFunction));
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {FALSE, nullptr, nullptr, nullptr};
  SetLastError(0);
  EXPECT_EQ(CompatWinHttpGetIEProxyConfigForCurrentUser(&config), TRUE);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(config.fAutoDetect, TRUE);
  // The same pointer comes back, so the wrapper hands over the string it was given and makes no
  // copy.
  EXPECT_EQ(config.lpszProxy, proxy);
}

TEST(CompatApi, CreateWellKnownSidFallbackMakesTheSystemsSids) {
  const WELL_KNOWN_SID_TYPE kTypes[] = {WinInteractiveSid,          WinLocalSystemSid,  WinLocalServiceSid,
                                        WinNetworkServiceSid,       WinBuiltinAdministratorsSid,
                                        WinBuiltinUsersSid,         WinBuiltinBackupOperatorsSid};
  for (const WELL_KNOWN_SID_TYPE type : kTypes) {
    SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type));
    BYTE direct[SECURITY_MAX_SID_SIZE] = {};
    // The size goes both ways: it holds the room in the buffer before the call and the length of
    // the SID after it. It therefore has to be set again for each call.
    DWORD directSize = sizeof direct;
    ASSERT_TRUE(CompatCreateWellKnownSid(type, nullptr, direct, &directSize));
    BYTE byTable[SECURITY_MAX_SID_SIZE] = {};
    DWORD tableSize = sizeof byTable;
    {
      // The inner block limits the guard to the fallback call. Without it the guard would last to
      // the end of the turn; with it, everything after the block sees the real entry again.
      ScopedEntryPoint absent("CreateWellKnownSid", nullptr);
      ASSERT_TRUE(CompatCreateWellKnownSid(type, nullptr, byTable, &tableSize));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_EQ(tableSize, directSize);
    // Only the bytes up to the reported length are compared, as the rest of each buffer is not
    // part of the SID. The length check just above catches a SID that is merely the beginning of
    // the other.
    EXPECT_EQ(std::vector<BYTE>(byTable, byTable + tableSize), std::vector<BYTE>(direct, direct + directSize));
  }
}

TEST(CompatApi, CreateWellKnownSidFallbackRefusals) {
  ScopedEntryPoint absent("CreateWellKnownSid", nullptr);
  // The size is asked first: the administrators' SID has two sub-authorities.
  DWORD size = 0;
  SetLastError(0);
  // Asking with a null buffer and size 0 is the usual way to learn the length. A SID takes 8 bytes
  // plus 4 for each sub-authority, so two of them give 8 + 2 * 4 = 16.
  EXPECT_FALSE(CompatCreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 16u);
  // One byte less than needed, to test the exact limit. The needed size must be written back here
  // too, over the 15 passed in.
  BYTE small[15];
  size = sizeof small;
  EXPECT_FALSE(CompatCreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, small, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 16u);

  // Built only to have a valid SID that is not null. The type it is passed with is one the
  // fallback can make, so the refusal comes from the domain SID alone.
  PSID domain = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-21-1-2-3", &domain));
  BYTE sid[SECURITY_MAX_SID_SIZE];
  const struct {
    const char* what;
    WELL_KNOWN_SID_TYPE type;
    PSID domain;
    DWORD* size;
    DWORD error;
  } cases[] = {
      {"a domain SID", WinBuiltinUsersSid, domain, &size, ERROR_CALL_NOT_IMPLEMENTED},
      {"no size", WinBuiltinUsersSid, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"a type outside the table", static_cast<WELL_KNOWN_SID_TYPE>(12), nullptr, &size, ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    // The rows share this variable through their pointers, and a call may write to it, so it is
    // filled again each turn. With room for the largest SID, no row can fail for lack of space
    // instead of its own reason.
    size = sizeof sid;
    SetLastError(0);
    EXPECT_FALSE(CompatCreateWellKnownSid(c.type, c.domain, sid, c.size)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // ConvertStringSidToSidW allocates the SID, and the caller has to free it with LocalFree.
  LocalFree(domain);
}

// No guard is needed, because the layer's shlwapi.dll does not export StrCmpLogicalW. For file10
// and file9 the first difference is 1 against 9, so the result is -1, where a numeric order would
// give 1. A text that is the beginning of another sorts before it.
TEST(CompatApi, StrCmpLogicalFallbackComparesCharactersWithoutCase) {
  const struct {
    const wchar_t* first;
    const wchar_t* second;
    int expected;
  } cases[] = {
      {L"abc", L"ABC", 0},
      {L"a", L"b", -1},
      {L"B", L"a", 1},
      {L"file10", L"file9", -1},  // digits as characters, not as numbers
      {L"", L"a", -1},
      {L"abc", L"ab", 1},
      {L"\u00c4pfel", L"\u00e4PFEL", 0},  // case folding beyond ASCII
      {L"same", L"same", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompatStrCmpLogical(c.first, c.second), c.expected)
        << std::wstring(c.first).size() << " vs " << std::wstring(c.second).size();
  }
}

// Biases are minutes added to local time to reach universal time, so zones east of Greenwich have
// negative ones. The daylight bias is added to the base bias while daylight time runs: -60 and -60
// turn 12:00 into 10:00. The standard bias stays 0 from the initialisation.
TIME_ZONE_INFORMATION Zone(LONG bias, SYSTEMTIME standard, SYSTEMTIME daylight, LONG daylightBias) {
  TIME_ZONE_INFORMATION zone = TIME_ZONE_INFORMATION();
  zone.Bias = bias;
  zone.StandardDate = standard;
  zone.DaylightDate = daylight;
  zone.DaylightBias = daylightBias;
  return zone;
}

// A yearly rule: the week-th (5 = last) weekday of the month at the hour.
SYSTEMTIME Rule(WORD month, WORD weekday, WORD week, WORD hour) {
  // The year stays 0, and that is what marks the date as a yearly rule; with a year set, wDay
  // would be a day of the month. Weekday 0 is Sunday.
  SYSTEMTIME rule = SYSTEMTIME();
  rule.wMonth = month;
  rule.wDayOfWeek = weekday;
  rule.wDay = week;
  rule.wHour = hour;
  return rule;
}

std::string Text(const SYSTEMTIME& t) {
  char text[32];
  // Seconds and milliseconds are left out, so two times that differ only there compare as equal.
  // The buffer holds even five digits in every field: 25 digits, 4 separators and the null make
  // 30.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return text;
}

TEST(CompatApi, TzSpecificLocalTimeFallbackAgreesWithTheEntryPoint) {
  // The hour of each change is given in the local time in force before it, so daylight time ends
  // at 3:00 by the summer clock. In 2024 that is 27 October: 02:59 still counts as summer and
  // gives 00:59, while 03:00 is read as standard time and gives 02:00.
  const TIME_ZONE_INFORMATION centralEurope = Zone(-60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2), -60);
  // Rules by first and second Sunday: in 2024 daylight time runs from 10 March to 3 November. The
  // row for 31 December at 20:00 adds 300 minutes and so carries into the next day, month and
  // year.
  const TIME_ZONE_INFORMATION usEastern = Zone(300, Rule(11, 0, 1, 2), Rule(3, 0, 2, 2), -60);
  // In the south daylight time begins late in the year and ends early in the next, so January lies
  // inside it although the end month comes before the start month. 12:00 on 15 January is moved by
  // -600 - 60 = -660 minutes to 01:00.
  const TIME_ZONE_INFORMATION sydney = Zone(-600, Rule(4, 0, 1, 3), Rule(10, 0, 1, 2), -60);
  // Month 0 in both dates means the zone has no daylight time, so the bias alone applies: 05:30
  // less 330 minutes is 00:00.
  const TIME_ZONE_INFORMATION india = Zone(-330, SYSTEMTIME(), SYSTEMTIME(), 0);
  // These dates carry a year and so hold for that year only. In June 2024 the shift is 120 - 60 =
  // 60 minutes, a year later the full 120.
  SYSTEMTIME absoluteStart = Time(2024, 4, 1, 2, 0), absoluteEnd = Time(2024, 9, 1, 3, 0);
  const TIME_ZONE_INFORMATION oneYear = Zone(120, absoluteEnd, absoluteStart, -60);

  const struct {
    const TIME_ZONE_INFORMATION* zone;
    SYSTEMTIME local;
    const char* universal;
  } cases[] = {
      {&centralEurope, Time(2024, 1, 15, 12, 0), "2024-01-15 11:00"},
      {&centralEurope, Time(2024, 7, 15, 12, 0), "2024-07-15 10:00"},
      {&centralEurope, Time(2024, 3, 31, 1, 59), "2024-03-31 00:59"},
      {&centralEurope, Time(2024, 3, 31, 3, 0), "2024-03-31 01:00"},
      {&centralEurope, Time(2024, 10, 27, 2, 59), "2024-10-27 00:59"},
      {&centralEurope, Time(2024, 10, 27, 3, 0), "2024-10-27 02:00"},
      {&usEastern, Time(2024, 3, 10, 1, 59), "2024-03-10 06:59"},
      {&usEastern, Time(2024, 3, 10, 3, 0), "2024-03-10 07:00"},
      {&usEastern, Time(2024, 11, 3, 2, 0), "2024-11-03 07:00"},
      {&usEastern, Time(2024, 12, 31, 20, 0), "2025-01-01 01:00"},
      {&sydney, Time(2024, 1, 15, 12, 0), "2024-01-15 01:00"},
      {&sydney, Time(2024, 7, 15, 12, 0), "2024-07-15 02:00"},
      {&sydney, Time(2024, 10, 6, 3, 0), "2024-10-05 16:00"},
      {&india, Time(2024, 6, 1, 5, 30), "2024-06-01 00:00"},
      {&oneYear, Time(2024, 6, 1, 0, 0), "2024-06-01 01:00"},
      {&oneYear, Time(2025, 6, 1, 0, 0), "2025-06-01 02:00"},  // the dates are 2024's only
  };
  for (const auto& c : cases) {
    SYSTEMTIME direct, byHand;
    ASSERT_TRUE(CompatTzSpecificLocalTimeToSystemTime(c.zone, &c.local, &direct)) << Text(c.local);
    {
      ScopedEntryPoint absent("TzSpecificLocalTimeToSystemTime", nullptr);
      ASSERT_TRUE(CompatTzSpecificLocalTimeToSystemTime(c.zone, &c.local, &byHand)) << Text(c.local);
    }
    // Both results are held against the written time and not only against each other, so a mistake
    // made in the same way by both would still show.
    EXPECT_EQ(Text(direct), c.universal) << Text(c.local);
    EXPECT_EQ(Text(byHand), c.universal) << Text(c.local) << " (by hand)";
  }

  // No zone: the current one, in both forms.
  platform::testing::ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // The zone string set above describes the same Central European rules as the first table zone:
  // one hour ahead, daylight time from the last Sunday of March to the last Sunday of October at
  // three.
  const SYSTEMTIME summer = Time(2024, 7, 15, 12, 0);
  SYSTEMTIME direct, byHand;
  ASSERT_TRUE(CompatTzSpecificLocalTimeToSystemTime(nullptr, &summer, &direct));
  {
    ScopedEntryPoint absent("TzSpecificLocalTimeToSystemTime", nullptr);
    ASSERT_TRUE(CompatTzSpecificLocalTimeToSystemTime(nullptr, &summer, &byHand));
    // 30 February does not exist, and the conversion by hand must refuse it. The check of byHand
    // after this block also shows that the refused call left the earlier result in place.
    const SYSTEMTIME invalid = Time(2024, 2, 30, 0, 0);
    EXPECT_FALSE(CompatTzSpecificLocalTimeToSystemTime(&centralEurope, &invalid, &byHand));
  }
  EXPECT_EQ(Text(direct), "2024-07-15 10:00");
  EXPECT_EQ(Text(byHand), "2024-07-15 10:00");
}

// The table is filled once per process, so these threads compete to fill it when nothing has used
// it before them in the same process.
TEST(CompatApi, ConcurrentFirstCallsSeeACompleteTable) {
  std::atomic<int> ready{0};
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread reports in and then waits for the other seven, so that the calls start as
      // close together as possible. The number in the wait must match the number of threads
      // started, or they would wait for ever.
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      DWORD product = 0;
      // Two different entries are looked at, so a thread let through while the table was only
      // partly filled could be noticed. Threads only count their successes; the check is made
      // once, after they have ended.
      if (CompatGetProductInfo(6, 1, 0, 0, &product) && product == PRODUCT_PROFESSIONAL &&
          GetOptionalApi("GetSystemDefaultLocaleName") != nullptr)
        ++complete;
    });
  }
  // The threads use the counters by reference, so they must all be joined before the counters go
  // out of scope and before the total is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(complete.load(), 8);
}

}  // namespace

namespace {

// Restores the process's own answer to "is this Windows 2000" when a test
// that emulated it ends.
struct ScopedWindowsVersion {
  explicit ScopedWindowsVersion(const std::string& conf) {
    platform::testing::WriteSystemConf(conf);
    // The answer is kept for the whole process, so a new configuration has no effect on it until
    // it is forgotten. The destructor has to do both steps as well, or later tests would still get
    // the emulated system.
    compat_testing::ForgetWindows2000Answer();
  }
  ~ScopedWindowsVersion() {
    platform::testing::WriteSystemConf("");
    compat_testing::ForgetWindows2000Answer();
  }
};

bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The last access time is not compared, so a difference there does not fail the test. All other
// fields of the record must match.
bool SameRecord(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b) {
  return a.dwFileAttributes == b.dwFileAttributes && a.nFileSizeLow == b.nFileSizeLow &&
         a.nFileSizeHigh == b.nFileSizeHigh && SameTime(a.ftLastWriteTime, b.ftLastWriteTime) &&
         SameTime(a.ftCreationTime, b.ftCreationTime);
}

}  // namespace

// Both ways of reading a file's record give the same record for files and
// folders; Windows 2000's way refuses other levels before it opens
// anything, and a missing file fails the same way on both.
TEST(OptionalEntryPoints, FileAttributesAreTheSameThroughTheHandleOnWindows2000) {
  const std::string directory = platform::testing::MakeTestDirectory("attributes");
  // The drive letter gives the test directory a Windows path, while the files themselves are
  // created through the host's own file functions.
  ASSERT_TRUE(platform::SetDriveMapping(L'Q', directory));
  {
    std::FILE* file = std::fopen((directory + "/data.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The text is exactly 12 characters with no line end, which is the size expected below. The
    // file is closed before it is measured, since until then the bytes may still be in the
    // stream's buffer.
    std::fputs("twelve bytes", file);
    std::fclose(file);
  }
  ASSERT_TRUE(std::filesystem::create_directory(directory + "/folder"));

  const wchar_t* const paths[] = {L"Q:\\data.txt", L"Q:\\folder"};
  WIN32_FILE_ATTRIBUTE_DATA direct[2];
  // These records are read before the version is changed, and serve as the reference for the reads
  // through a handle.
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(GetFileAttributesExCompat(paths[i], GetFileExInfoStandard, &direct[i]));
  EXPECT_EQ(direct[0].nFileSizeLow, 12u);
  EXPECT_EQ(direct[1].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);

  // From here to the end of the test the process counts as Windows 2000, so all the calls below
  // take the way through the handle.
  ScopedWindowsVersion windows2000("windows.version=5.0.2195\n");
  for (size_t i = 0; i < 2; ++i) {
    WIN32_FILE_ATTRIBUTE_DATA throughHandle;
    ASSERT_TRUE(GetFileAttributesExCompat(paths[i], GetFileExInfoStandard, &throughHandle)) << paths[i];
    EXPECT_TRUE(SameRecord(throughHandle, direct[i])) << paths[i];
  }
  WIN32_FILE_ATTRIBUTE_DATA unused;
  SetLastError(0);
  // Both the level and the path are wrong here. Getting ERROR_INVALID_PARAMETER instead of
  // ERROR_FILE_NOT_FOUND shows that the level is checked before the file is opened.
  EXPECT_FALSE(GetFileAttributesExCompat(L"Q:\\missing.txt", GetFileExMaxInfoLevel, &unused));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetFileAttributesExCompat(L"Q:\\data.txt", GetFileExInfoStandard, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // With a valid level and record the open itself fails, and its own error must reach the caller.
  // The last error still held ERROR_INVALID_PARAMETER, so the new code must come from this call.
  EXPECT_FALSE(GetFileAttributesExCompat(L"Q:\\missing.txt", GetFileExInfoStandard, &unused));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
