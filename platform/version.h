// The Windows version the layer reports, and the system facts that go with
// it: version records and version tests, processor and memory facts, the
// edition (product type) and the few system metrics the system asks about.
//
// The version is an emulated one, as emulation layers report: Windows 7 SP1
// (6.1.7601, workstation, 64-bit, suite mask VER_SUITE_SINGLEUSERTS) unless
// the machine root's `system.conf` says otherwise. The real Linux release
// appears only in descriptive texts (LinuxReleaseDescription), never in a
// version record, because servers and code paths choose by the Windows
// version.
//
// system.conf is a small text file in the machine root, one `key=value` a
// line; blank lines and lines starting with `#` are ignored, white space
// around key and value is dropped, and a later line wins over an earlier
// one. It is read at each call, so a test writes it into its own machine
// root and sees the change at once. The keys of this file:
//
//   windows.version=MAJOR.MINOR.BUILD   default 6.1.7601
//   windows.servicepack=MAJOR[.MINOR]   default 1; 0 means none. The
//                                       record's text is "Service Pack N"
//                                       (empty for none)
//   windows.producttype=workstation|server|domaincontroller
//                                       default workstation
//   windows.suitemask=NUMBER            default 0x100 (decimal or 0x hex)
//   windows.product=NUMBER              the PRODUCT_* number GetProductInfo
//                                       reports; default PRODUCT_PROFESSIONAL
//                                       on a 6.1 or later workstation,
//                                       PRODUCT_BUSINESS on a 6.0 one,
//                                       PRODUCT_STANDARD_SERVER on servers
//   windows.arch=x64|x86|ia64           default x64
//   windows.serverr2=1, windows.mediacenter=1, windows.starter=1,
//   windows.tabletpc=1                  the system metrics of those names;
//                                       default 0
//
// The locale keys of the same file are described in locale.h. A value that
// does not parse is ignored with a diagnostic line, and its default holds.
#pragma once

#include "platform/types.h"

#include <string>

#ifndef ERROR_OLD_WIN_VERSION
#define ERROR_OLD_WIN_VERSION 1150L
#endif

typedef ULONGLONG DWORDLONG;

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

#define VER_SUITE_SMALLBUSINESS 0x00000001
#define VER_SUITE_ENTERPRISE 0x00000002
#define VER_SUITE_BACKOFFICE 0x00000004
#define VER_SUITE_TERMINAL 0x00000010
#define VER_SUITE_SMALLBUSINESS_RESTRICTED 0x00000020
#define VER_SUITE_EMBEDDEDNT 0x00000040
#define VER_SUITE_DATACENTER 0x00000080
#define VER_SUITE_SINGLEUSERTS 0x00000100
#define VER_SUITE_PERSONAL 0x00000200
#define VER_SUITE_BLADE 0x00000400
#define VER_SUITE_STORAGE_SERVER 0x00002000
#define VER_SUITE_COMPUTE_SERVER 0x00004000

// Members of the version record a VerifyVersionInfoW call compares.
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080

// Conditions, three bits per member in the condition mask.
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7
#define VER_CONDITION_MASK 7
#define VER_NUM_BITS_PER_CONDITION_MASK 3

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

#define PROCESSOR_INTEL_386 386
#define PROCESSOR_INTEL_486 486
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_INTEL_IA64 2200
#define PROCESSOR_AMD_X8664 8664

#define SM_CLEANBOOT 67
#define SM_TABLETPC 86
#define SM_MEDIACENTER 87
#define SM_STARTER 88
#define SM_SERVERR2 89

#define PRODUCT_UNDEFINED 0x00000000
#define PRODUCT_ULTIMATE 0x00000001
#define PRODUCT_HOME_BASIC 0x00000002
#define PRODUCT_HOME_PREMIUM 0x00000003
#define PRODUCT_ENTERPRISE 0x00000004
#define PRODUCT_BUSINESS 0x00000006
#define PRODUCT_STANDARD_SERVER 0x00000007
#define PRODUCT_DATACENTER_SERVER 0x00000008
#define PRODUCT_SMALLBUSINESS_SERVER 0x00000009
#define PRODUCT_ENTERPRISE_SERVER 0x0000000A
#define PRODUCT_STARTER 0x0000000B
#define PRODUCT_DATACENTER_SERVER_CORE 0x0000000C
#define PRODUCT_STANDARD_SERVER_CORE 0x0000000D
#define PRODUCT_ENTERPRISE_SERVER_CORE 0x0000000E
#define PRODUCT_ENTERPRISE_SERVER_IA64 0x0000000F
#define PRODUCT_WEB_SERVER 0x00000011
#define PRODUCT_CLUSTER_SERVER 0x00000012
#define PRODUCT_SMALLBUSINESS_SERVER_PREMIUM 0x00000019
#define PRODUCT_PROFESSIONAL 0x00000030

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

typedef struct _SYSTEM_INFO {
  // Windows code reads wProcessorArchitecture directly, so the union and
  // its structure are anonymous as in the documented layout.
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// Fills an OSVERSIONINFOW or an OSVERSIONINFOEXW, told apart by
// dwOSVersionInfoSize; any other size fails with ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExW(LPOSVERSIONINFOW versionInformation);

// Adds the condition for the members named by typeMask to the condition
// mask. A condition of 0 leaves the mask as it is.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);

// Compares the members named by typeMask with the emulated version. Major,
// minor, service-pack major and minor are compared as one version, in that
// order, under the condition of the highest of them named (it supersedes
// the others); build, platform, product type and suite each alone. Not
// satisfied: FALSE with ERROR_OLD_WIN_VERSION. An empty type mask, an empty
// condition mask or a named member without a condition: FALSE with
// ERROR_BAD_ARGUMENTS.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW versionInformation, DWORD typeMask, DWORDLONG conditionMask);

// The processor facts of the emulated architecture, with the machine's real
// processor count and page size. The programs run as native processes of
// the emulated system, so both functions give the same record.
void GetSystemInfo(LPSYSTEM_INFO systemInfo);
void GetNativeSystemInfo(LPSYSTEM_INFO systemInfo);

// SM_SERVERR2, SM_MEDIACENTER, SM_STARTER and SM_TABLETPC from system.conf
// (0 by default); SM_CLEANBOOT 0, since Linux has no safe mode. The layer has no display, so every other metric fails
// (0) with ERROR_NOT_SUPPORTED and a diagnostic line.
int GetSystemMetrics(int index);

// The edition's PRODUCT_* number (system.conf's windows.product or the
// default of the emulated version). Windows before 6.0 has no such entry
// point, so there the call fails with ERROR_CALL_NOT_IMPLEMENTED, as a
// caller's fallback for the absent function would. A null result pointer
// fails with ERROR_INVALID_PARAMETER.
BOOL GetProductInfo(DWORD osMajorVersion, DWORD osMinorVersion, DWORD spMajorVersion, DWORD spMinorVersion,
                    PDWORD returnedProductType);

namespace platform {

constexpr const char* kSystemConfFile = "system.conf";

// The value of a key of the machine root's system.conf, read at this call.
// False (and `value` untouched) when the file or the key is absent.
bool ReadSystemSetting(const std::string& key, std::string& value);

// The Linux release this layer runs on, for descriptive texts only:
// /etc/os-release's PRETTY_NAME and the kernel's name and release
// ("Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"). The empty text
// when neither can be read.
std::string LinuxReleaseDescription();

}  // namespace platform
