/*
 * Checks the emulated Windows version and the facts that follow from it by driving the public
 * calls from outside. The usual path is to write a system.conf into the test machine root, make
 * the call, and compare the answer with a table row; this works without any reset in between
 * because settings are read at each call. Checks made before a test's first WriteSystemConf expect
 * the built-in defaults, so they need a root where no earlier test has left those keys behind.
 * Failure cases look at the thread's last error as well as the return value. Processor count, page
 * size and kernel name are compared with what Linux itself reports, so those expectations vary
 * with the machine.
 */
#include "platform/version.h"

#include "platform/errors.h"
#include "platform/testing/MachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

using platform::testing::WriteSystemConf;

// Asks for the long record: the size set before the call is what selects it, and the cast is
// needed because the parameter is declared as the short type, whose members the long one repeats
// at its start. A failed call is reported with EXPECT_TRUE, since the ASSERT macros cannot be used
// in a function that returns a value; the caller then goes on with whatever the record holds.
OSVERSIONINFOEXW ReadVersion() {
  OSVERSIONINFOEXW version = OSVERSIONINFOEXW();
  version.dwOSVersionInfoSize = sizeof version;
  EXPECT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version)));
  return version;
}

// Writes no system.conf, so the values are the built-in defaults and not the result of parsing.
TEST(Version, DefaultIsWindows7ServicePack1) {
  const OSVERSIONINFOEXW version = ReadVersion();
  EXPECT_EQ(version.dwMajorVersion, 6u);
  EXPECT_EQ(version.dwMinorVersion, 1u);
  EXPECT_EQ(version.dwBuildNumber, 7601u);
  EXPECT_EQ(version.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(std::wstring(version.szCSDVersion), L"Service Pack 1");
  EXPECT_EQ(version.wServicePackMajor, 1);
  EXPECT_EQ(version.wServicePackMinor, 0);
  EXPECT_EQ(version.wSuiteMask, VER_SUITE_SINGLEUSERTS);
  EXPECT_EQ(version.wProductType, VER_NT_WORKSTATION);

  // The short record is filled as far as it goes.
  OSVERSIONINFOW shortRecord = OSVERSIONINFOW();
  shortRecord.dwOSVersionInfoSize = sizeof shortRecord;
  ASSERT_TRUE(GetVersionExW(&shortRecord));
  EXPECT_EQ(shortRecord.dwBuildNumber, 7601u);
  EXPECT_EQ(std::wstring(shortRecord.szCSDVersion), L"Service Pack 1");

  // Four bytes short matches neither record size, so the call must refuse it rather than fill part
  // of the record.
  shortRecord.dwOSVersionInfoSize = sizeof shortRecord - 4;
  EXPECT_FALSE(GetVersionExW(&shortRecord));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// Each row gives the file's whole text and the full record expected from it. Keys left out of a
// row fall back to their own defaults independently of the others: version 6.0.6000 alone still
// reports Service Pack 1, because the default pack does not depend on the version.
TEST(Version, SystemConfChoosesTheEmulatedVersion) {
  const struct {
    const char* conf;
    DWORD major, minor, build;
    // The text carries the major number only: a pack of 2.1 gives "Service Pack 2" with spMinor 1,
    // and pack 0 gives the empty text.
    const wchar_t* servicePack;
    // The mask is accepted in decimal too: 274 is 0x112, that is 0x100 + 0x10 + 0x2.
    WORD spMajor, spMinor, suite;
    BYTE productType;
  } cases[] = {
      {"windows.version=5.0.2195\nwindows.servicepack=4\nwindows.suitemask=0\n", 5, 0, 2195, L"Service Pack 4", 4, 0,
       0, VER_NT_WORKSTATION},
      {"windows.version=5.1.2600\nwindows.servicepack=3\nwindows.suitemask=0x300\n", 5, 1, 2600, L"Service Pack 3",
       3, 0, 0x300, VER_NT_WORKSTATION},
      {"windows.version = 6.0.6002\nwindows.servicepack = 2.1\n", 6, 0, 6002, L"Service Pack 2", 2, 1, 0x100,
       VER_NT_WORKSTATION},
      {"windows.version=6.0.6001\nwindows.producttype=server\nwindows.suitemask=274\n", 6, 0, 6001,
       L"Service Pack 1", 1, 0, 274, VER_NT_SERVER},
      {"windows.version=5.2.3790\nwindows.producttype=domaincontroller\n", 5, 2, 3790, L"Service Pack 1", 1, 0,
       0x100, VER_NT_DOMAIN_CONTROLLER},
      {"windows.servicepack=0\n", 6, 1, 7601, L"", 0, 0, 0x100, VER_NT_WORKSTATION},
      // Leading zeros are decimal, never octal; masks may be hexadecimal.
      {"windows.version=06.00.06008\nwindows.suitemask=0X300\n", 6, 0, 6008, L"Service Pack 1", 1, 0, 0x300,
       VER_NT_WORKSTATION},
      // Values that don't parse are ignored; the defaults hold.
      {"windows.version=6.x\nwindows.servicepack=-1\nwindows.producttype=desktop\nwindows.suitemask=0x10000\n"
       "windows.version=6.1\nwindows.version=6.1.7601.1\nwindows.suitemask=0x-1\nwindows.suitemask=0x\n"
       "no equals sign here\n",
       6, 1, 7601, L"Service Pack 1", 1, 0, 0x100, VER_NT_WORKSTATION},
      {"# windows.version=5.0.2195\nwindows.version=5.1.2600\nwindows.version=6.0.6000\n", 6, 0, 6000,
       L"Service Pack 1", 1, 0, 0x100, VER_NT_WORKSTATION},
  };
  for (const auto& c : cases) {
    // Must replace the former text, not add to it: the row with only windows.servicepack=0 expects
    // version 6.1.7601 and a workstation right after a row that set 5.2.3790 and a domain
    // controller.
    WriteSystemConf(c.conf);
    const OSVERSIONINFOEXW version = ReadVersion();
    EXPECT_EQ(version.dwMajorVersion, c.major) << c.conf;
    EXPECT_EQ(version.dwMinorVersion, c.minor) << c.conf;
    EXPECT_EQ(version.dwBuildNumber, c.build) << c.conf;
    EXPECT_EQ(std::wstring(version.szCSDVersion), c.servicePack) << c.conf;
    EXPECT_EQ(version.wServicePackMajor, c.spMajor) << c.conf;
    EXPECT_EQ(version.wServicePackMinor, c.spMinor) << c.conf;
    EXPECT_EQ(version.wSuiteMask, c.suite) << c.conf;
    EXPECT_EQ(version.wProductType, c.productType) << c.conf;
  }
}

// The position follows from the member's bit number times three. VER_SERVICEPACKMAJOR is 0x20, bit
// 5, so its condition starts at bit 15; VER_PRODUCT_TYPE is 0x80, bit 7, so its condition starts
// at bit 21.
TEST(Version, VerSetConditionMaskPlacesThreeBitsPerMember) {
  EXPECT_EQ(VerSetConditionMask(0, VER_MINORVERSION, VER_EQUAL), 1u);
  EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), 3u << 3);
  EXPECT_EQ(VerSetConditionMask(0, VER_SERVICEPACKMAJOR, VER_LESS), 4u << 15);
  EXPECT_EQ(VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_OR), 7u << 21);
  // Two members named in one call both receive the condition: 2 in bits 0 to 2 for the minor
  // version and 2 in bits 3 to 5 for the major.
  EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER), (2u << 3) | 2u);
  EXPECT_EQ(VerSetConditionMask(0x1234, VER_MAJORVERSION, 0), 0x1234u);  // no condition: unchanged
  // 0x0B is binary 1011; its low three bits are 011, which is VER_GREATER_EQUAL.
  EXPECT_EQ(VerSetConditionMask(0, VER_MINORVERSION, 0x0B), 3u);       // only three bits count
}

// The version a caller asks for. A member counts only if the type mask passed to Verify names it,
// so rows leave the others at 0.
struct Requirement {
  DWORD major, minor;
  WORD spMajor, spMinor;
};

// VerifyVersionInfoW of a version requirement with the same condition on
// each member named, the way callers use it.
BOOL Verify(const Requirement& required, DWORD typeMask, BYTE condition) {
  OSVERSIONINFOEXW info = OSVERSIONINFOEXW();
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = required.major;
  info.dwMinorVersion = required.minor;
  info.wServicePackMajor = required.spMajor;
  info.wServicePackMinor = required.spMinor;
  ULONGLONG conditions = 0;
  // Visits the eight member bits from 0x1 to 0x80 and adds a condition for those that are named.
  // For major, minor and service-pack major (mask 0x23) with VER_GREATER_EQUAL this builds 3 + (3
  // << 3) + (3 << 15), or 0x1801B.
  for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1)
    if (typeMask & bit) conditions = VerSetConditionMask(conditions, bit, condition);
  return VerifyVersionInfoW(&info, typeMask, conditions);
}

// The first member that differs decides, in the order major, minor, service pack. Vista SP2 meets
// "5.1 SP3 or later" although 2 is less than 3, because 6 against 5 has already settled it; XP SP1
// fails "5.1 SP2 or later" because major and minor are equal and 1 is less than 2.
TEST(Version, VerifyVersionInfoComparesTheVersionAsOneNumber) {
  // Leaves out the service pack's minor number, so it is compared only in the row that adds
  // VER_SERVICEPACKMINOR. There 6.1 SP 1.0 is held against 6.1 SP 1.1: three members are equal and
  // the last one, 0 against 1, fails.
  const DWORD kVersionAndSp = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR;
  const char* const kXpSp1 = "windows.version=5.1.2600\nwindows.servicepack=1\n";
  const char* const kXpSp3 = "windows.version=5.1.2600\nwindows.servicepack=3\n";
  const char* const kServer2003 = "windows.version=5.2.3790\nwindows.servicepack=0\n";
  const char* const kVistaSp2 = "windows.version=6.0.6002\nwindows.servicepack=2\n";
  const struct {
    const char* conf;
    Requirement required;
    DWORD typeMask;
    BYTE condition;
    bool satisfied;
  } cases[] = {
      {"", {6, 0, 0, 0}, kVersionAndSp, VER_GREATER_EQUAL, true},   // Windows 7 is Vista or later
      {kXpSp3, {6, 0, 0, 0}, kVersionAndSp, VER_GREATER_EQUAL, false},
      {kVistaSp2, {6, 0, 0, 0}, kVersionAndSp, VER_GREATER_EQUAL, true},
      {kVistaSp2, {5, 1, 3, 0}, kVersionAndSp, VER_GREATER_EQUAL, true},  // a greater major stops the test
      {kServer2003, {5, 1, 1, 0}, kVersionAndSp, VER_GREATER_EQUAL, true},  // so does a greater minor
      {kXpSp1, {5, 1, 2, 0}, kVersionAndSp, VER_GREATER_EQUAL, false},
      {kXpSp3, {5, 1, 2, 0}, kVersionAndSp, VER_GREATER_EQUAL, true},
      {"", {6, 1, 0, 0}, VER_MAJORVERSION | VER_MINORVERSION, VER_EQUAL, true},
      {"", {6, 0, 0, 0}, VER_MAJORVERSION | VER_MINORVERSION, VER_EQUAL, false},
      {"", {6, 1, 0, 0}, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER, false},
      {kXpSp3, {6, 0, 0, 0}, VER_MAJORVERSION | VER_MINORVERSION, VER_LESS, true},
      {kVistaSp2, {6, 0, 2, 0}, kVersionAndSp, VER_LESS_EQUAL, true},
      {kVistaSp2, {6, 0, 1, 0}, kVersionAndSp, VER_LESS_EQUAL, false},
      {"", {6, 1, 1, 1}, kVersionAndSp | VER_SERVICEPACKMINOR, VER_GREATER_EQUAL, false},
      {"", {0, 0, 1, 0}, VER_SERVICEPACKMAJOR, VER_EQUAL, true},
  };
  for (const auto& c : cases) {
    WriteSystemConf(c.conf);
    // Cleared so that an error code left by the previous row cannot satisfy the check below.
    SetLastError(0);
    const BOOL result = Verify(c.required, c.typeMask, c.condition);
    EXPECT_EQ(result != FALSE, c.satisfied) << c.conf << " needs " << c.required.major << "." << c.required.minor
                                            << " SP" << c.required.spMajor;
    if (!c.satisfied) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
    }
  }
}

// The emulated value stands on the left of the condition: VER_GREATER with build 7601 asks whether
// 7601 > 7601 and fails. Product types are compared as plain numbers, so a server (3) is greater
// than a workstation (1).
TEST(Version, VerifyVersionInfoOtherMembersAndBadArguments) {
  // Suite 0x112 has the bits 0x100, 0x10 and 0x2. VER_AND needs all the requested bits, so 0x102
  // passes and 0x103 fails on bit 0x1; VER_OR needs one in common, so 0x202 passes through 0x2 and
  // 0x201 fails.
  WriteSystemConf("windows.producttype=server\nwindows.suitemask=0x112\n");
  OSVERSIONINFOEXW info = OSVERSIONINFOEXW();
  info.dwOSVersionInfoSize = sizeof info;

  const struct {
    DWORD typeMask;
    BYTE condition;
    DWORD build;
    DWORD platformId;
    BYTE productType;
    WORD suite;
    bool satisfied;
  } cases[] = {
      {VER_BUILDNUMBER, VER_GREATER_EQUAL, 7600, 0, 0, 0, true},
      {VER_BUILDNUMBER, VER_GREATER, 7601, 0, 0, 0, false},
      {VER_PLATFORMID, VER_EQUAL, 0, VER_PLATFORM_WIN32_NT, 0, 0, true},
      {VER_PRODUCT_TYPE, VER_EQUAL, 0, 0, VER_NT_WORKSTATION, 0, false},
      {VER_PRODUCT_TYPE, VER_GREATER, 0, 0, VER_NT_WORKSTATION, 0, true},
      {VER_SUITENAME, VER_AND, 0, 0, 0, 0x102, true},
      {VER_SUITENAME, VER_AND, 0, 0, 0, 0x103, false},
      {VER_SUITENAME, VER_OR, 0, 0, 0, 0x201, false},
      {VER_SUITENAME, VER_OR, 0, 0, 0, 0x202, true},
  };
  for (const auto& c : cases) {
    // One record serves all rows, so the four compared members are set anew each time and nothing
    // carries over from the row before.
    info.dwBuildNumber = c.build;
    info.dwPlatformId = c.platformId;
    info.wProductType = c.productType;
    info.wSuiteMask = c.suite;
    SetLastError(0);
    const BOOL result = VerifyVersionInfoW(&info, c.typeMask, VerSetConditionMask(0, c.typeMask, c.condition));
    EXPECT_EQ(result != FALSE, c.satisfied) << c.typeMask << " " << int(c.condition);
    if (!c.satisfied) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
    }
  }

  // These must fail on the masks alone, whatever the record holds; it still has the values of the
  // last row above. In the third row the condition mask is 8, not empty, but the build number's
  // own bits 6 to 8 are zero. Type mask 0x100 lies above VER_PRODUCT_TYPE, the highest member bit.
  const struct {
    DWORD typeMask;
    ULONGLONG conditions;
  } bad[] = {
      {0, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)},
      {VER_MAJORVERSION, 0},
      {VER_BUILDNUMBER, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)},  // the named member has none
      {VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_EQUAL)},        // suites take AND or OR
      {VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_AND)},
      {0x100, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)},
  };
  for (const auto& b : bad) {
    SetLastError(0);
    EXPECT_FALSE(VerifyVersionInfoW(&info, b.typeMask, b.conditions)) << b.typeMask;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_ARGUMENTS)) << b.typeMask;
  }
}

TEST(Version, SystemInfoOfTheEmulatedArchitecture) {
  const struct {
    const char* conf;
    WORD architecture;
    DWORD processorType;
    ULONGLONG maximumAddress;
  } cases[] = {
      {"", PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_AMD_X8664, 0x7FFFFFFEFFFFull},
      {"windows.arch=x86\n", PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_INTEL_PENTIUM, 0x7FFEFFFFull},
      {"windows.arch=ia64\n", PROCESSOR_ARCHITECTURE_IA64, PROCESSOR_INTEL_IA64, 0x6FBFFFEFFFFull},
  };
  // The count of processors online now, the same figure the layer is expected to start from before
  // any limit.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  for (const auto& c : cases) {
    WriteSystemConf(c.conf);
    // Neither record gets an initial value, so the members checked below have to come from the
    // calls.
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    SYSTEM_INFO native;
    GetNativeSystemInfo(&native);
    EXPECT_EQ(info.wProcessorArchitecture, c.architecture) << c.conf;
    EXPECT_EQ(native.wProcessorArchitecture, c.architecture) << c.conf;
    EXPECT_EQ(info.dwProcessorType, c.processorType) << c.conf;
    EXPECT_EQ(reinterpret_cast<ULONGLONG>(info.lpMaximumApplicationAddress), c.maximumAddress) << c.conf;
    // The page size is the host's real one and does not change with windows.arch, while the
    // granularity is the fixed 64 KB of Windows.
    EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.dwAllocationGranularity, 65536u);
    // The processor mask has one bit per processor, and a 32-bit mask has room for 32. On a
    // machine with 48 online, the x86 row expects 32 and the others 48.
    const DWORD limit = c.architecture == PROCESSOR_ARCHITECTURE_INTEL ? 32 : 64;
    EXPECT_EQ(info.dwNumberOfProcessors, std::min<DWORD>(static_cast<DWORD>(online), limit));
    EXPECT_EQ(native.dwNumberOfProcessors, info.dwNumberOfProcessors);
    // One mask bit per processor.
    EXPECT_EQ(static_cast<DWORD>(__builtin_popcountll(info.dwActiveProcessorMask)), info.dwNumberOfProcessors);
  }
}

TEST(Version, SystemMetricsAndProductInfo) {
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 0);
  EXPECT_EQ(GetSystemMetrics(SM_MEDIACENTER), 0);
  EXPECT_EQ(GetSystemMetrics(SM_STARTER), 0);
  EXPECT_EQ(GetSystemMetrics(SM_TABLETPC), 0);
  // A return of 0 is also a valid metric value, so only the last error tells an unsupported metric
  // from one that is off.
  SetLastError(0);
  EXPECT_EQ(GetSystemMetrics(0 /* SM_CXSCREEN */), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

  WriteSystemConf("windows.serverr2=1\nwindows.tabletpc=1\nwindows.starter=2\n");
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 1);
  EXPECT_EQ(GetSystemMetrics(SM_TABLETPC), 1);
  EXPECT_EQ(GetSystemMetrics(SM_STARTER), 0);  // not a flag value: ignored

  const struct {
    const char* conf;
    DWORD product;
  } products[] = {
      {"", PRODUCT_PROFESSIONAL},
      {"windows.version=6.0.6002\n", PRODUCT_BUSINESS},
      {"windows.version=6.0.6002\nwindows.producttype=server\n", PRODUCT_STANDARD_SERVER},
      {"windows.product=0x1\n", PRODUCT_ULTIMATE},
      {"windows.version=6.0.6002\nwindows.product=15\n", PRODUCT_ENTERPRISE_SERVER_IA64},
  };
  for (const auto& p : products) {
    WriteSystemConf(p.conf);
    // A start value that no row expects, so a call that succeeds without writing a result is
    // noticed.
    DWORD product = 0xDEAD;
    // The version arguments stay at 6.0 in all rows, yet the first expects the 6.1 default
    // PRODUCT_PROFESSIONAL: the answer follows the emulated version and not the caller's. An
    // explicit windows.product overrides that default, as 15 (0xF) does in the last row.
    ASSERT_TRUE(GetProductInfo(6, 0, 0, 0, &product)) << p.conf;
    EXPECT_EQ(product, p.product) << p.conf;
  }

  DWORD product = 0xDEAD;
  WriteSystemConf("");
  EXPECT_FALSE(GetProductInfo(6, 1, 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Windows XP has no such entry point: the answer its absence would give.
  WriteSystemConf("windows.version=5.1.2600\n");
  EXPECT_FALSE(GetProductInfo(5, 1, 3, 0, &product));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  // The failed call must leave the caller's variable alone, so it still holds its start value.
  EXPECT_EQ(product, 0xDEADu);
}

TEST(Version, SystemSettingsAndLinuxRelease) {
  // Preset so that an absent key can be seen to leave the output as it was.
  std::string value = "untouched";
  EXPECT_FALSE(platform::ReadSystemSetting("locale", value));
  EXPECT_EQ(value, "untouched");
  // Of the three locale lines the second counts: it comes after de-DE, and the it-IT line below it
  // is a comment and sets nothing.
  WriteSystemConf("  locale =  de-DE  \nlocale=fr-FR\n#locale=it-IT\n\nwindows.arch=x86\n");
  ASSERT_TRUE(platform::ReadSystemSetting("locale", value));
  EXPECT_EQ(value, "fr-FR");
  ASSERT_TRUE(platform::ReadSystemSetting("windows.arch", value));
  EXPECT_EQ(value, "x86");
  // Key names are case-sensitive.
  EXPECT_FALSE(platform::ReadSystemSetting("LOCALE", value));

  // Only a description: it names the kernel the layer runs on.
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  const std::string description = platform::LinuxReleaseDescription();
  // Searched for as a part of the text, because the distribution's name, when it can be read,
  // stands in front of the kernel's name and release.
  EXPECT_NE(description.find(std::string(names.sysname) + " " + names.release), std::string::npos) << description;
}

}  // namespace
