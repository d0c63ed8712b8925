/*
 * Reports the Windows version, edition and processor architecture as numeric values or readable
 * text, and parses version resources into trees of nodes. The platform half starts from
 * ReadVersion and NativeArchitecture: GetPlatformInfo turns their results into an array of
 * numbers, which GetPlatformKeyName and FormatPlatformValue name and print by index, while
 * GetOsDescription builds one sentence from them. The resource half runs from LoadFromFile through
 * ParseBuffer and Parse to ParseBlock, which calls itself for child blocks. There the stream
 * position and the `consumed` counts have to move together, since padding and block ends are
 * worked out from the counts.
 */
#include "common/foundation/PlatformInfo.h"

#include "common/foundation/CompatApi.h"
#include "common/foundation/StreamRead.h"
#include "platform/resources.h"
#include "platform/unicode.h"
#include "platform/version.h"

#include <wx/mstream.h>

#include <cstdint>

namespace {

// Suite and edition bits of the edition code built from the version record
// where the product type can't be asked.
constexpr DWORD kSuiteTerminal = 0x10;
constexpr DWORD kSuiteSingleUserTs = 0x100;
constexpr DWORD kSuitePersonal = 0x200;
// Shares its value with kSuiteSingleUserTs. EditionCode clears that suite bit before it sets this
// one, so in a finished code 0x100 means R2.
constexpr DWORD kEditionServerR2 = 0x100;
constexpr DWORD kEditionMediaCenter = 0x8000;
constexpr DWORD kEditionStarter = 0x10000;
constexpr DWORD kEditionTabletPc = 0x20000;
constexpr DWORD kEditionNotServerNotPersonal = 0x40000;
constexpr DWORD kEditionServer = 0x80000000u;
constexpr DWORD kEditionWorkstation = 0x40000000u;
// Contains the kEditionServer bit (0x80000000 plus 0x20000000), so a test for kEditionServer also
// matches a domain controller.
constexpr DWORD kEditionDomainController = 0xA0000000u;

// Real version resources nest four deep (root, StringFileInfo, a language
// table, a string); anything far deeper is a damaged or hostile resource,
// refused before it can exhaust the stack.
constexpr int kMaxVersionInfoDepth = 16;

// Clears the record before the call, so no field is left uninitialised when it fails. The size has
// to be set first: it tells GetVersionExW that this is the extended structure, with the suite
// mask, product type and service pack numbers.
bool ReadVersion(OSVERSIONINFOEXW& version) {
  version = OSVERSIONINFOEXW();
  version.dwOSVersionInfoSize = sizeof version;
  return GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version)) != FALSE;
}

// The record starts zeroed, and 0 is PROCESSOR_ARCHITECTURE_INTEL, so a call that filled in
// nothing would read as x86.
WORD NativeArchitecture() {
  SYSTEM_INFO info = SYSTEM_INFO();
  CompatGetNativeSystemInfo(&info);
  return info.wProcessorArchitecture;
}

// Returns the product type where the system can give one, otherwise a bit code put together from
// the suite mask, system metrics and product type. For example, a workstation with suite mask
// 0x0100 and none of the metrics set gives 0x40040000, and with mask 0x0300 (personal) 0x40000200.
DWORD EditionCode(const OSVERSIONINFOEXW& version) {
  DWORD productType = 0;
  if (CompatGetProductInfo(version.dwMajorVersion, version.dwMinorVersion, version.wServicePackMajor,
                           version.wServicePackMinor, &productType)) {
    // The servers know the Itanium enterprise server as the enterprise server.
    return productType == PRODUCT_ENTERPRISE_SERVER_IA64 ? PRODUCT_ENTERPRISE_SERVER : productType;
  }
  DWORD code = version.wSuiteMask & ~(kSuiteTerminal | kSuiteSingleUserTs);
  // The terminal bit is derived, not copied: it is set exactly when the single-user bit is absent.
  // Masks 0x0000 and 0x0010 both give 0x10, masks 0x0100 and 0x0110 both give 0.
  if (!(version.wSuiteMask & kSuiteSingleUserTs)) code |= kSuiteTerminal;
  if (GetSystemMetrics(SM_SERVERR2)) code |= kEditionServerR2;
  if (GetSystemMetrics(SM_MEDIACENTER)) code |= kEditionMediaCenter;
  if (GetSystemMetrics(SM_STARTER)) code |= kEditionStarter;
  if (GetSystemMetrics(SM_TABLETPC)) code |= kEditionTabletPc;
  switch (version.wProductType) {
    case VER_NT_SERVER: code |= kEditionServer; break;
    case VER_NT_WORKSTATION: code |= kEditionWorkstation; break;
    case VER_NT_DOMAIN_CONTROLLER: code |= kEditionDomainController; break;
    default: break;
  }
  // Has to follow the switch, which sets the server bit. Domain controllers are covered too, as
  // their value includes that bit.
  if (!(code & kEditionServer) && !(code & kSuitePersonal)) code |= kEditionNotServerNotPersonal;
  return code;
}

// A type outside the table, such as 5 or 16, gives an empty text and not null, so the result can
// be appended unchecked. Types 10 and 15 stay apart here because GetOsDescription passes the type
// as reported, without the merging that EditionCode does.
const wchar_t* VistaEditionText(DWORD productType) {
  static const struct {
    DWORD type;
    const wchar_t* text;
  } kEditions[] = {
      {1, L"Ultimate Edition"},
      {2, L"Home Basic Edition"},
      {3, L"Home Premium Edition"},
      {4, L"Enterprise Edition"},
      {6, L"Business Edition"},
      {7, L"Standard Edition"},
      {8, L"Datacenter Edition"},
      {9, L"Small Business Server"},
      {10, L"Enterprise Edition"},
      {11, L"Starter Edition"},
      {12, L"Datacenter Edition (core installation)"},
      {13, L"Standard Edition (core installation)"},
      {14, L"Enterprise Edition (core installation)"},
      {15, L"Enterprise Edition for Itanium-based Systems"},
      {17, L"Web Server Edition"},
      {18, L"Cluster Server Edition"},
      {25, L"Small Business Server Premium Edition"},
  };
  for (const auto& edition : kEditions)
    if (edition.type == productType) return edition.text;
  return L"";
}

// The first matching suite bit decides, so a mask with both the datacenter and the enterprise bit
// is named Datacenter. With no match, x64 and x86 fall back to Standard, while Itanium gives an
// empty text.
wxString Server2003Edition(const OSVERSIONINFOEXW& version, WORD architecture) {
  const WORD suite = version.wSuiteMask;
  if (architecture == PROCESSOR_ARCHITECTURE_IA64) {
    if (suite & VER_SUITE_DATACENTER) return "Datacenter Edition for Itanium-based Systems";
    if (suite & VER_SUITE_ENTERPRISE) return "Enterprise Edition for Itanium-based Systems";
    return wxString();
  }
  if (architecture == PROCESSOR_ARCHITECTURE_AMD64) {
    if (suite & VER_SUITE_DATACENTER) return "Datacenter x64 Edition";
    if (suite & VER_SUITE_ENTERPRISE) return "Enterprise x64 Edition";
    return "Standard x64 Edition";
  }
  if (suite & VER_SUITE_COMPUTE_SERVER) return "Compute Cluster Edition";
  if (suite & VER_SUITE_DATACENTER) return "Datacenter Edition";
  if (suite & VER_SUITE_ENTERPRISE) return "Enterprise Edition";
  if (suite & VER_SUITE_BLADE) return "Web Edition";
  return "Standard Edition";
}

// --- Version resources -----------------------------------------------------

// Reads up to `count` bytes (fewer only at the end of the stream).
bool ReadExactly(wxInputStream& stream, void* buffer, size_t count) { return ReadUpTo(stream, buffer, count) == count; }

// Reads a little-endian 16-bit value byte by byte, so `bytes` needs no alignment: 0x34 0x12 gives
// 0x1234.
unsigned Word(const unsigned char* bytes) { return bytes[0] | (static_cast<unsigned>(bytes[1]) << 8); }

// The padding to the next 4-byte boundary of the block's own count.
bool SkipPadding(wxInputStream& stream, size_t& consumed) {
  // Three bytes are enough, as the outer % 4 turns a full step of 4 into 0: a count of 38 skips 2,
  // 37 skips 3 and 40 skips none.
  unsigned char padding[3];
  const size_t count = (4 - consumed % 4) % 4;
  if (!ReadExactly(stream, padding, count)) return false;
  consumed += count;
  return true;
}

// Little-endian UTF-16 code units as text, up to the first NUL; a lone
// surrogate becomes U+FFFD.
wxString DecodeUtf16(const unsigned char* bytes, size_t units) {
  return wxString(
      platform::DecodeUtf16Le(bytes, platform::Utf16LeLength(bytes, units), platform::LoneSurrogate::kReplace));
}

}  // namespace

// Also false when the version can't be read. The basic structure is enough here, as only the
// platform and the version numbers are compared.
bool IsWindows2000() {
  OSVERSIONINFOW version = OSVERSIONINFOW();
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExW(&version)) return false;
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 5 &&
         version.dwMinorVersion == 0;
}

bool IsVistaOrLater() {
  OSVERSIONINFOEXW required = OSVERSIONINFOEXW();
  required.dwOSVersionInfoSize = sizeof required;
  required.dwMajorVersion = 6;
  required.dwMinorVersion = 0;
  required.wServicePackMajor = 0;
  ULONGLONG conditions = 0;
  // Each call adds one field's condition to the mask so far, so the result has to be passed on.
  // The fields with a condition here are the same three that VerifyVersionInfoW is asked to test
  // below.
  conditions = VerSetConditionMask(conditions, VER_MAJORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_MINORVERSION, VER_GREATER_EQUAL);
  conditions = VerSetConditionMask(conditions, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  // Major, minor and service pack are compared in that order of weight, so 5.2 with a service pack
  // is still below 6.0, and 10.0 is above it.
  return VerifyVersionInfoW(&required, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, conditions) !=
         FALSE;
}

// Domain controllers count as servers, since everything but a workstation does. A version that
// can't be read gives false.
bool IsServerOs() {
  OSVERSIONINFOEXW version;
  if (!ReadVersion(version)) return false;
  return version.wProductType != VER_NT_WORKSTATION;
}

// `count` is the caller's room in values, not bytes. A null `info` or too little room stores the
// needed count and returns false, so a caller can ask for the size first; a null `count` returns
// false with nothing written.
bool GetPlatformInfo(PlatformInfo* info, DWORD* count) {
  if (!count) return false;
  if (*count < kPlatformInfoCount || !info) {
    *count = kPlatformInfoCount;
    return false;
  }
  *count = kPlatformInfoCount;

  DWORD* values = info->values;
  values[kPlatformInfoPlatform] = 0;  // Windows
  // These numbers are indexes into kArchitectures in FormatPlatformValue, so the two have to
  // change together. An architecture not listed here is reported as 0, which prints as x86.
  switch (NativeArchitecture()) {
    case PROCESSOR_ARCHITECTURE_AMD64: values[kPlatformInfoArch] = 1; break;
    case PROCESSOR_ARCHITECTURE_IA64: values[kPlatformInfoArch] = 2; break;
    default: values[kPlatformInfoArch] = 0; break;
  }
  OSVERSIONINFOEXW version;
  // A failed read doesn't fail the call: the version values become 0, and EditionCode gets a
  // record whose product type matches none of its cases.
  if (!ReadVersion(version)) version = OSVERSIONINFOEXW();  // all zero
  values[kPlatformInfoOs1] = version.dwMajorVersion;
  values[kPlatformInfoOs2] = version.dwMinorVersion;
  values[kPlatformInfoOs3] = version.dwBuildNumber;
  values[kPlatformInfoOs4] = version.wServicePackMajor;
  values[kPlatformInfoOs5] = version.wServicePackMinor;
  values[kPlatformInfoOs6] = EditionCode(version);
  return true;
}

// The table is read by position, so its order has to follow the kPlatformInfo indexes. An index
// outside it still gets a name: 9 gives "os9".
wxString GetPlatformKeyName(int index) {
  static const char* const kKeys[kPlatformInfoCount] = {"platform", "arch", "os1", "os2", "os3", "os4", "os5", "os6"};
  if (index >= 0 && index < kPlatformInfoCount) return kKeys[index];
  return wxString::Format("os%d", index);
}

// A platform or architecture number beyond its table is printed as a plain number, like the
// version values: architecture 1 gives "x64", 7 gives "7".
wxString FormatPlatformValue(int index, DWORD value) {
  static const char* const kPlatforms[] = {"win", "mac", "linux"};
  static const char* const kArchitectures[] = {"x86", "x64", "IA64", "PowerPC"};
  if (index == kPlatformInfoPlatform && value < 3) return kPlatforms[value];
  if (index == kPlatformInfoArch && value < 4) return kArchitectures[value];
  return wxString::Format("%u", static_cast<unsigned>(value));
}

wxString GetOsDescription() {
  OSVERSIONINFOEXW version;
  if (!ReadVersion(version)) return wxString();
  const WORD architecture = NativeArchitecture();
  const bool workstation = version.wProductType == VER_NT_WORKSTATION;
  const DWORD major = version.dwMajorVersion;
  const DWORD minor = version.dwMinorVersion;

  wxString description;
  if (major == 6 && minor == 0) {
    description = workstation ? "Windows Vista " : "Windows Server 2008 ";
    DWORD productType = 0;
    if (CompatGetProductInfo(6, 0, 0, 0, &productType)) description += VistaEditionText(productType);
    if (architecture == PROCESSOR_ARCHITECTURE_AMD64)
      description += ", 64-bit";
    else if (architecture == PROCESSOR_ARCHITECTURE_INTEL)
      description += ", 32-bit";
  } else if (major == 5 && minor == 2) {
    // Version 5.2 covers several products, so the order of the tests matters: R2 is settled before
    // the suite mask is looked at. The storage server test compares the whole mask, so one further
    // suite bit makes it fail.
    if (GetSystemMetrics(SM_SERVERR2))
      description = "Windows Server 2003 R2 ";
    else if (version.wSuiteMask == VER_SUITE_STORAGE_SERVER)
      description = "Windows Storage Server 2003 ";
    else if (workstation && architecture == PROCESSOR_ARCHITECTURE_AMD64)
      description = "Windows XP Professional x64 Edition";
    else
      description = "Windows Server 2003 ";
    // Skipped for a workstation, whose text above already names its edition.
    if (!workstation) description += Server2003Edition(version, architecture);
  } else if (major == 5 && minor == 1) {
    description = "Windows XP ";
    description += (version.wSuiteMask & VER_SUITE_PERSONAL) ? "Home Edition" : "Professional";
  } else if (major == 5 && minor == 0) {
    description = "Windows 2000 ";
    if (workstation)
      description += "Professional";
    else if (version.wSuiteMask & VER_SUITE_DATACENTER)
      description += "Datacenter Server";
    else if (version.wSuiteMask & VER_SUITE_ENTERPRISE)
      description += "Advanced Server";
    else
      description += "Server";
  } else {
    // Versions without a name here, such as 6.1, show their raw numbers. A 6.1 workstation with
    // suite mask 0x0100 gives "Windows 6.1 00000002 0001 0100": platform, product type, suite
    // mask.
    description = wxString::Format("Windows %d.%d %08x %04x %04x", static_cast<int>(major), static_cast<int>(minor),
                                   static_cast<unsigned>(version.dwPlatformId),
                                   static_cast<unsigned>(version.wProductType),
                                   static_cast<unsigned>(version.wSuiteMask));
  }
  // Empty when no service pack is installed. With one the text ends like "Windows XP Professional
  // Service Pack 2 (build 2600)".
  const wxString servicePack(version.szCSDVersion);
  if (!servicePack.empty()) description << " " << servicePack;
  description << wxString::Format(" (build %d)", static_cast<int>(version.dwBuildNumber));

  const std::string host = platform::LinuxReleaseDescription();
  if (!host.empty()) description << " [host: " << wxString::FromUTF8(host.c_str()) << "]";
  return description;
}

// --- VersionInfoNode ---------------------------------------------------------

VersionInfoNode::VersionInfoNode(const wxString& key, const wxString& textValue)
    : m_key(key), m_isText(true), m_textValue(textValue), m_binaryValue(1024) {}

// Asks for the size first, then for the data; a size of 0 means there is no version information to
// read.
bool VersionInfoNode::LoadFromFile(const wxString& path) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.wc_str(), &handle);
  if (size == 0) return false;
  MemoryBuffer buffer(size);
  if (!GetFileVersionInfoW(path.wc_str(), handle, size, buffer.GetWriteBuf(size))) return false;
  // Records how much was written through the raw pointer; ParseBuffer goes by this length and
  // refuses an empty buffer.
  buffer.SetDataLen(size);
  return ParseBuffer(buffer);
}

// Only the root block has to be well formed. Its `consumed` count is dropped, so bytes behind the
// block are ignored.
bool VersionInfoNode::ParseBuffer(const MemoryBuffer& buffer) {
  if (buffer.GetDataLen() == 0) return false;
  wxMemoryInputStream stream(buffer.GetData(), buffer.GetDataLen());
  size_t consumed = 0;
  return Parse(stream, consumed);
}

bool VersionInfoNode::Parse(wxInputStream& stream, size_t& consumed) { return ParseBlock(stream, consumed, 0); }

// Parses one block and, through itself, its children. Everything is collected in locals and stored
// in the members only at the end, so a failure at any depth leaves this node as it was, though the
// stream and `consumed` have moved on. The root has depth 0, so depths 0 to 15 are accepted.
bool VersionInfoNode::ParseBlock(wxInputStream& stream, size_t& consumed, int depth) {
  consumed = 0;
  if (depth >= kMaxVersionInfoDepth) return false;

  // Header: block length, value length, type (0 binary, else text).
  unsigned char header[6];
  if (!ReadExactly(stream, header, sizeof header)) return false;
  consumed = sizeof header;
  // The block length counts the whole block, these six header bytes included.
  const size_t blockLength = Word(header);
  const size_t valueLength = Word(header + 2);
  const bool isText = Word(header + 4) != 0;

  // The key: NUL-terminated UTF-16 inside the block. Read the rest of the
  // block ahead, then return what follows the key to the stream.
  const size_t rest = blockLength > consumed ? blockLength - consumed : 0;
  std::vector<unsigned char> ahead(rest);
  if (ReadUpTo(stream, ahead.data(), rest) < rest) return false;
  size_t keyUnits = 0;
  bool terminated = false;
  // The condition keeps both bytes of a unit inside the block. A block length of 6 or less leaves
  // nothing to search, so it ends as an unterminated key.
  for (; 2 * keyUnits + 1 < rest; ++keyUnits) {
    if (Word(ahead.data() + 2 * keyUnits) == 0) {
      terminated = true;
      break;
    }
  }
  if (!terminated) return false;
  const size_t keyBytes = 2 * (keyUnits + 1);
  // Puts the stream right behind the key's NUL, where `consumed` will point. For the key
  // "VS_VERSION_INFO", 15 units and the NUL take 32 bytes, so `consumed` becomes 6 + 32 = 38.
  if (rest > keyBytes && stream.Ungetch(ahead.data() + keyBytes, rest - keyBytes) != rest - keyBytes) return false;
  consumed += keyBytes;
  const wxString key = DecodeUtf16(ahead.data(), keyUnits);

  // The value: UTF-16 characters for a text block, bytes for a binary one.
  wxString textValue;
  MemoryBuffer binaryValue(1024);
  if (valueLength != 0) {
    if (!SkipPadding(stream, consumed)) return false;
    // The length field counts UTF-16 units for text but bytes for binary data. After a count of
    // 38, two bytes of padding and a 52-byte binary value bring `consumed` to 92.
    const size_t valueBytes = isText ? 2 * valueLength : valueLength;
    // Checked before the allocation and the read, so a value can't reach past its own block.
    if (consumed + valueBytes > blockLength) return false;
    std::vector<unsigned char> value(valueBytes);
    if (!ReadExactly(stream, value.data(), valueBytes)) return false;
    consumed += valueBytes;
    if (isText)
      textValue = DecodeUtf16(value.data(), valueLength);
    else
      binaryValue.AppendData(value.data(), valueBytes);
  }

  std::vector<std::unique_ptr<VersionInfoNode>> children;
  while (consumed < blockLength) {
    // The padding before a child belongs to this block's count, not to the child's. The loop
    // always advances, as a child that parses has consumed at least 8 bytes: its header and the
    // key's NUL.
    if (!SkipPadding(stream, consumed)) return false;
    // The key given here is a placeholder that a successful ParseBlock replaces.
    auto child = std::make_unique<VersionInfoNode>("VS_VERSION_INFO", wxString());
    size_t childConsumed = 0;
    if (!child->ParseBlock(stream, childConsumed, depth + 1)) return false;
    consumed += childConsumed;
    children.push_back(std::move(child));
  }
  // A child's length is not checked against its parent beforehand, so one that runs past the
  // parent's end shows up here as a count that is too large.
  if (consumed != blockLength) return false;

  m_key = key;
  m_isText = isText;
  m_textValue = textValue;
  m_binaryValue = binaryValue;
  m_children = std::move(children);
  return true;
}
