/*
 * Answers the Windows version, system information and product queries for an emulated system
 * described by system.conf. Each query reads the file again and builds a fresh description:
 * defaults first, then the keys that are present and valid, so an edit shows at the next call and
 * nothing is cached. VerifyVersionInfoW gets its current values through GetVersionExW, so the two
 * agree on what the system is. Page size, processor count and processor identity come from the
 * Linux host, while the reported architecture comes from the configuration.
 */
#include "platform/version.h"

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/root.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

typedef std::map<std::string, std::string> Settings;

// Carriage returns count as blanks, so a file with CRLF line ends reads the same. Text made up of
// blanks gives an empty string; without that check, first would be npos and substr would throw.
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Every key of system.conf, read now; a later line replaces an earlier one.
Settings ReadSystemSettings() {
  Settings settings;
  // When the file can't be opened the loop below reads nothing, and the empty map leaves the
  // callers with their defaults.
  std::ifstream file(platform::MachineRootFile(platform::kSystemConfFile));
  std::string line;
  while (std::getline(file, line)) {
    const std::string text = Trim(line);
    // A '#' is a comment mark only at the start of the trimmed line. In "windows.starter=1 # note"
    // it becomes part of the value, which then fails to parse as a number.
    if (text.empty() || text[0] == '#') continue;
    // The line splits at the first '=', so "a = b=c" stores "b=c" under "a".
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
      platform::ReportDiagnostic(("system.conf: ignoring a line without '=': " + text).c_str());
      continue;
    }
    settings[Trim(text.substr(0, equals))] = Trim(text.substr(equals + 1));
  }
  return settings;
}

void ReportBadValue(const std::string& key, const std::string& value) {
  platform::ReportDiagnostic(("system.conf: ignoring " + key + "=" + value + " (not a valid value)").c_str());
}

// A whole unsigned number: decimal, or hexadecimal after "0x" where `hex`
// allows it (masks and product numbers). A leading zero never means octal.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out, bool hex = false) {
  // strtoul accepts a sign and would turn "-1" into the largest unsigned long, so a leading sign
  // is refused up front.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  const bool isHex = hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoul sets errno on overflow but doesn't clear it on success; a leftover value would make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str() + (isHex ? 2 : 0), &end, isHex ? 16 : 10);
  // A sign behind the prefix, as in "0x-1", gets past the first check and needs its own. Index 2
  // exists because isHex requires more than two characters.
  if (isHex && (text[2] == '-' || text[2] == '+')) return false;
  // The end check rejects trailing characters and also text without digits, where end stays at the
  // first character. The comparison with max runs at full width, before a caller narrows the
  // value.
  if (errno != 0 || *end != '\0' || value > max) return false;
  out = value;
  return true;
}

// Up to `count` dot-separated numbers ("6.1.7601", "2" or "2.1"); at least
// `required` of them.
bool ParseDotted(const std::string& text, size_t required, size_t count, unsigned long* out) {
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An empty part, as in "6..1", fails here. Entries of out may already be written by then, so
    // callers must use the array only after success.
    if (!ParseNumber(part, 0xFFFFFFFFul, out[i])) return false;
    // No further dot means this was the last part. With required 1 and count 2, "2" succeeds and
    // leaves out[1] as the caller set it; with required 3, "6.1" fails.
    if (dot == std::string::npos) return i + 1 >= required;
    start = dot + 1;
  }
  return false;  // more parts than the form has
}

// The emulated system as system.conf describes it, with the Windows 7 SP1
// defaults for every key it leaves out.
struct EmulatedSystem {
  DWORD major = 6;
  DWORD minor = 1;
  DWORD build = 7601;
  WORD spMajor = 1;
  WORD spMinor = 0;
  WORD suiteMask = VER_SUITE_SINGLEUSERTS;
  BYTE productType = VER_NT_WORKSTATION;
  // Kept apart from the number so that a configured product of 0 is still honoured instead of
  // being derived.
  bool productSet = false;
  DWORD product = 0;
  WORD architecture = PROCESSOR_ARCHITECTURE_AMD64;
  int serverR2 = 0;
  int mediaCenter = 0;
  int starter = 0;
  int tabletPc = 0;

  // A configured number wins, then any server type, and only then does the version decide: for a
  // workstation 6.1 gives PRODUCT_PROFESSIONAL, 6.0 gives PRODUCT_BUSINESS and 5.1 gives
  // PRODUCT_UNDEFINED.
  DWORD Product() const {
    if (productSet) return product;
    if (productType != VER_NT_WORKSTATION) return PRODUCT_STANDARD_SERVER;
    if (major > 6 || (major == 6 && minor >= 1)) return PRODUCT_PROFESSIONAL;
    if (major == 6) return PRODUCT_BUSINESS;
    return PRODUCT_UNDEFINED;
  }
};

// A missing key and a bad value both give 0, but the bad value is also reported. The limit of 1
// makes "2" a bad value.
int ReadFlag(const Settings& settings, const char* key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return 0;
  unsigned long value = 0;
  if (!ParseNumber(found->second, 1, value)) {
    ReportBadValue(key, found->second);
    return 0;
  }
  return static_cast<int>(value);
}

// The keys are handled independently: a bad value is reported and leaves its own default in place
// without affecting the rest.
EmulatedSystem LoadEmulatedSystem() {
  EmulatedSystem system;
  const Settings settings = ReadSystemSettings();
  Settings::const_iterator found;

  if ((found = settings.find("windows.version")) != settings.end()) {
    unsigned long parts[3] = {0, 0, 0};
    // The three numbers are taken together or not at all, so "6.2" is reported and the version
    // stays 6.1.7601.
    if (ParseDotted(found->second, 3, 3, parts)) {
      system.major = static_cast<DWORD>(parts[0]);
      system.minor = static_cast<DWORD>(parts[1]);
      system.build = static_cast<DWORD>(parts[2]);
    } else {
      ReportBadValue(found->first, found->second);
    }
  }
  if ((found = settings.find("windows.servicepack")) != settings.end()) {
    unsigned long parts[2] = {0, 0};
    // ParseDotted lets 32-bit numbers through, so the range is checked again before narrowing;
    // 65537 would otherwise turn into 1. A lone "2" means 2.0.
    if (ParseDotted(found->second, 1, 2, parts) && parts[0] <= 0xFFFF && parts[1] <= 0xFFFF) {
      system.spMajor = static_cast<WORD>(parts[0]);
      system.spMinor = static_cast<WORD>(parts[1]);
    } else {
      ReportBadValue(found->first, found->second);
    }
  }
  if ((found = settings.find("windows.producttype")) != settings.end()) {
    // The words are compared exactly, so a different letter case counts as a bad value.
    if (found->second == "workstation")
      system.productType = VER_NT_WORKSTATION;
    else if (found->second == "server")
      system.productType = VER_NT_SERVER;
    else if (found->second == "domaincontroller")
      system.productType = VER_NT_DOMAIN_CONTROLLER;
    else
      ReportBadValue(found->first, found->second);
  }
  if ((found = settings.find("windows.suitemask")) != settings.end()) {
    unsigned long value = 0;
    if (ParseNumber(found->second, 0xFFFF, value, true))
      system.suiteMask = static_cast<WORD>(value);
    else
      ReportBadValue(found->first, found->second);
  }
  if ((found = settings.find("windows.product")) != settings.end()) {
    unsigned long value = 0;
    if (ParseNumber(found->second, 0xFFFFFFFFul, value, true)) {
      system.productSet = true;
      system.product = static_cast<DWORD>(value);
    } else {
      ReportBadValue(found->first, found->second);
    }
  }
  if ((found = settings.find("windows.arch")) != settings.end()) {
    if (found->second == "x64")
      system.architecture = PROCESSOR_ARCHITECTURE_AMD64;
    else if (found->second == "x86")
      system.architecture = PROCESSOR_ARCHITECTURE_INTEL;
    else if (found->second == "ia64")
      system.architecture = PROCESSOR_ARCHITECTURE_IA64;
    else
      ReportBadValue(found->first, found->second);
  }
  system.serverR2 = ReadFlag(settings, "windows.serverr2");
  system.mediaCenter = ReadFlag(settings, "windows.mediacenter");
  system.starter = ReadFlag(settings, "windows.starter");
  system.tabletPc = ReadFlag(settings, "windows.tabletpc");
  return system;
}

// The size is in characters, not bytes. Major 0 gives an empty string, and the minor number does
// not appear in the text.
void FillServicePackText(const EmulatedSystem& system, WCHAR* text, size_t size) {
  if (system.spMajor == 0) {
    text[0] = L'\0';
    return;
  }
  std::swprintf(text, size, L"Service Pack %u", static_cast<unsigned>(system.spMajor));
}

// The condition of one member in a condition mask: three bits per member,
// at the position of the member's bit in the type mask.
BYTE ConditionOf(DWORDLONG conditionMask, DWORD typeBit) {
  // typeBit must have exactly one bit set. VER_MAJORVERSION is bit 1, so its condition sits three
  // bits up in the mask.
  unsigned index = 0;
  while (index < 8 && (typeBit >> index) != 1) ++index;
  return static_cast<BYTE>((conditionMask >> (index * VER_NUM_BITS_PER_CONDITION_MASK)) & VER_CONDITION_MASK);
}

// -1, 0 or 1 as `current` is below, equal to or above `required`.
int Order(DWORD current, DWORD required) { return current < required ? -1 : (current > required ? 1 : 0); }

// Whether an ordering satisfies a numeric condition; false with `valid`
// cleared for a condition that compares no numbers (AND, OR, unknown).
bool Satisfies(int order, BYTE condition, bool& valid) {
  switch (condition) {
    case VER_EQUAL: return order == 0;
    case VER_GREATER: return order > 0;
    case VER_GREATER_EQUAL: return order >= 0;
    case VER_LESS: return order < 0;
    case VER_LESS_EQUAL: return order <= 0;
    // valid is cleared here but not set elsewhere in this function, so one flag can gather the
    // outcome of several calls. The caller must start it as true.
    default: valid = false; return false;
  }
}

// Processor family, model and stepping of the host, for the processor
// level and revision; zeros where /proc/cpuinfo does not say.
void ReadProcessorIdentity(WORD& level, WORD& revision) {
  level = 0;
  revision = 0;
  std::ifstream cpuinfo("/proc/cpuinfo");
  unsigned long family = 0, model = 0, stepping = 0;
  bool haveFamily = false, haveModel = false, haveStepping = false;
  std::string line;
  // A blank line ends the first block. The remaining processors are not read.
  while (std::getline(cpuinfo, line) && !line.empty()) {  // the first processor's block
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (key == "cpu family") haveFamily = ParseNumber(value, 0xFFFF, family);
    // The key has to match whole, which keeps the "model name" line from being taken for the model
    // number.
    if (key == "model") haveModel = ParseNumber(value, 0xFF, model);
    if (key == "stepping") haveStepping = ParseNumber(value, 0xFF, stepping);
  }
  if (haveFamily) level = static_cast<WORD>(family);
  // Model and stepping are each limited to one byte above, so they can't overlap: model 158 with
  // stepping 10 gives 0x9E0A. If either is missing the revision stays 0.
  if (haveModel && haveStepping) revision = static_cast<WORD>((model << 8) | stepping);
}

void FillSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  const EmulatedSystem system = LoadEmulatedSystem();
  // Members not assigned below stay zero, among them the processor level and revision for IA64.
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = system.architecture;

  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, and the cast would make that a huge page size, hence the
  // fallback.
  info->dwPageSize = pageSize > 0 ? static_cast<DWORD>(pageSize) : 4096;
  info->dwAllocationGranularity = 65536;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);

  // A 32-bit system addresses at most 32 processors through its mask.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const DWORD maskBits = system.architecture == PROCESSOR_ARCHITECTURE_INTEL ? 32 : 64;
  DWORD processors = online > 0 ? static_cast<DWORD>(online) : 1;
  if (processors > maskBits) processors = maskBits;
  info->dwNumberOfProcessors = processors;
  // Shifting a 64-bit value by 64 is undefined, so a full mask is written out separately. Four
  // processors give (1 << 4) - 1 = 0xF.
  info->dwActiveProcessorMask = processors >= 64 ? ~DWORD_PTR(0) : ((DWORD_PTR(1) << processors) - 1);

  switch (system.architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      info->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
      info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFEFFFFull);
      break;
    case PROCESSOR_ARCHITECTURE_IA64:
      info->dwProcessorType = PROCESSOR_INTEL_IA64;
      info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x6FBFFFEFFFFull);
      break;
    // Reached for AMD64, the one other architecture that LoadEmulatedSystem can produce. A new
    // architecture there needs its own case here and a look at the 32 or 64 processor limit above.
    default:
      info->dwProcessorType = PROCESSOR_AMD_X8664;
      info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
      break;
  }
  if (system.architecture != PROCESSOR_ARCHITECTURE_IA64)
    ReadProcessorIdentity(info->wProcessorLevel, info->wProcessorRevision);
}

}  // namespace

// The caller's size field selects the layout and must be set before the call. The extended members
// are written only for the larger size, because a caller with the basic structure has no room for
// them.
BOOL GetVersionExW(LPOSVERSIONINFOW versionInformation) {
  if (!versionInformation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = versionInformation->dwOSVersionInfoSize;
  // The size has to match one of the two layouts exactly; a larger buffer is refused as well.
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const EmulatedSystem system = LoadEmulatedSystem();
  versionInformation->dwMajorVersion = system.major;
  versionInformation->dwMinorVersion = system.minor;
  versionInformation->dwBuildNumber = system.build;
  versionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  FillServicePackText(system, versionInformation->szCSDVersion, 128);
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* extended = reinterpret_cast<LPOSVERSIONINFOEXW>(versionInformation);
    extended->wServicePackMajor = system.spMajor;
    extended->wServicePackMinor = system.spMinor;
    extended->wSuiteMask = system.suiteMask;
    extended->wProductType = system.productType;
    extended->wReserved = 0;
  }
  return TRUE;
}

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
  // Keeps the three bits a member has in the mask, so an oversized value can't spill into its
  // neighbour.
  condition &= VER_CONDITION_MASK;
  // A condition of zero adds nothing. Because bits are only added, setting a member twice merges
  // the two: VER_EQUAL (1) and then VER_GREATER (2) leaves 3, which is VER_GREATER_EQUAL.
  if (condition == 0) return conditionMask;
  // Windows adds the bits to what the mask already holds for the member.
  for (unsigned index = 0; index < 8; ++index) {
    if (typeMask & (1u << index))
      conditionMask |= static_cast<ULONGLONG>(condition) << (index * VER_NUM_BITS_PER_CONDITION_MASK);
  }
  return conditionMask;
}

// Gathers two results, whether the request is well formed and whether the system meets it, and
// looks at them only at the end. A caller can thus tell a bad request (ERROR_BAD_ARGUMENTS) from a
// system that doesn't qualify (ERROR_OLD_WIN_VERSION).
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW required, DWORD typeMask, DWORDLONG conditionMask) {
  const DWORD known = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID |
                      VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR | VER_SUITENAME | VER_PRODUCT_TYPE;
  if (!required || typeMask == 0 || conditionMask == 0 || (typeMask & ~known) != 0) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  OSVERSIONINFOEXW current;
  // The size must be set first, since GetVersionExW chooses by it which members to fill. With this
  // size and a non-null pointer neither of its failure paths applies, so the result is not
  // checked.
  current.dwOSVersionInfoSize = sizeof current;
  GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&current));

  bool valid = true;
  bool satisfied = true;

  // The version proper is one number made of its four parts: compare them
  // in order while they are equal, under the condition of the first named.
  const struct {
    DWORD bit;
    DWORD current;
    DWORD required;
  } levels[] = {
      {VER_MAJORVERSION, current.dwMajorVersion, required->dwMajorVersion},
      {VER_MINORVERSION, current.dwMinorVersion, required->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, current.wServicePackMajor, required->wServicePackMajor},
      {VER_SERVICEPACKMINOR, current.wServicePackMinor, required->wServicePackMinor},
  };
  BYTE versionCondition = 0;
  int versionOrder = 0;
  for (const auto& level : levels) {
    if (!(typeMask & level.bit)) continue;
    // Zero stands for "none chosen yet", so a named member without a condition passes the choice
    // on to the next named one.
    if (versionCondition == 0) versionCondition = ConditionOf(conditionMask, level.bit);
    // The first difference decides. Current 6.1 against required 5.2 under VER_GREATER_EQUAL gives
    // 1 at the major number and passes; compared separately, minor 1 against 2 would fail.
    if (versionOrder == 0) versionOrder = Order(level.current, level.required);
  }
  if (typeMask & (VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR))
    satisfied = Satisfies(versionOrder, versionCondition, valid) && satisfied;

  const struct {
    DWORD bit;
    DWORD current;
    DWORD required;
  } singles[] = {
      {VER_BUILDNUMBER, current.dwBuildNumber, required->dwBuildNumber},
      {VER_PLATFORMID, current.dwPlatformId, required->dwPlatformId},
      {VER_PRODUCT_TYPE, current.wProductType, required->wProductType},
  };
  for (const auto& single : singles) {
    if (!(typeMask & single.bit)) continue;
    // Satisfies stands to the left of && so that it runs even after an earlier mismatch; otherwise
    // an unusable condition could go unnoticed and the wrong error would be set.
    satisfied = Satisfies(Order(single.current, single.required), ConditionOf(conditionMask, single.bit), valid) &&
                satisfied;
  }

  if (typeMask & VER_SUITENAME) {
    const WORD wanted = required->wSuiteMask;
    // VER_AND needs all the wanted bits and VER_OR at least one. With wanted 0x0110 and current
    // 0x0100, AND fails and OR passes; with wanted 0, AND passes and OR fails.
    switch (ConditionOf(conditionMask, VER_SUITENAME)) {
      case VER_AND: satisfied = (current.wSuiteMask & wanted) == wanted && satisfied; break;
      case VER_OR: satisfied = (current.wSuiteMask & wanted) != 0 && satisfied; break;
      default: valid = false; break;
    }
  }

  // Checked before the comparison result, which means nothing when a condition could not be
  // applied.
  if (!valid) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  if (!satisfied) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO systemInfo) { FillSystemInfo(systemInfo); }

// Gives the same answer as GetSystemInfo, since both report the configured architecture.
void GetNativeSystemInfo(LPSYSTEM_INFO systemInfo) { FillSystemInfo(systemInfo); }

// The configured flags come back as 0 or 1. An index outside this list is passed to
// FailUnsupported with its number and yields 0, so the return value alone doesn't tell it from a
// flag that is off.
int GetSystemMetrics(int index) {
  const EmulatedSystem system = LoadEmulatedSystem();
  switch (index) {
    case SM_SERVERR2: return system.serverR2;
    case SM_MEDIACENTER: return system.mediaCenter;
    case SM_STARTER: return system.starter;
    case SM_TABLETPC: return system.tabletPc;
    case SM_CLEANBOOT: return 0;
    default: break;
  }
  char what[64];
  std::snprintf(what, sizeof what, "system metric %d", index);
  platform::FailUnsupported("GetSystemMetrics", what, ERROR_NOT_SUPPORTED);
  return 0;
}

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, PDWORD returnedProductType) {
  const EmulatedSystem system = LoadEmulatedSystem();
  // The version test comes before the pointer test, so on a configured 5.x system even a null
  // pointer gives ERROR_CALL_NOT_IMPLEMENTED. The four version arguments are ignored.
  if (system.major < 6) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  if (!returnedProductType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *returnedProductType = system.Product();
  return TRUE;
}

namespace platform {

// Returns the trimmed text without checking it. A key with nothing after the '=' counts as found
// and gives an empty value; for an absent key, value is left untouched.
bool ReadSystemSetting(const std::string& key, std::string& value) {
  const Settings settings = ReadSystemSettings();
  const auto found = settings.find(key);
  if (found == settings.end()) return false;
  value = found->second;
  return true;
}

std::string LinuxReleaseDescription() {
  std::string pretty;
  std::ifstream osRelease("/etc/os-release");
  std::string line;
  while (std::getline(osRelease, line)) {
    // 12 is the length of "PRETTY_NAME=". A shorter line simply compares unequal.
    if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
    pretty = Trim(line.substr(12));
    // Quotes are removed only as a matching pair, and the size check keeps a lone quote from
    // serving as both ends. Escapes inside the quotes are left as they are.
    if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') && pretty.back() == pretty.front())
      pretty = pretty.substr(1, pretty.size() - 2);
    break;
  }
  std::string kernel;
  struct utsname names;
  if (uname(&names) == 0) kernel = std::string(names.sysname) + " " + names.release;
  // Either half may be missing, and the comma appears only when both are there. If neither source
  // can be read the result is empty.
  if (pretty.empty()) return kernel;
  if (kernel.empty()) return pretty;
  return pretty + ", " + kernel;
}

}  // namespace platform
