#include "platform/exports.h"

#include "platform/datetime.h"
#include "platform/locale.h"
#include "platform/security.h"
#include "platform/system.h"
#include "platform/version.h"
#include "platform/volumes.h"

#include <cstring>
#include <cwctype>

namespace {

const wchar_t* const kSystemModules[] = {
    L"kernel32", L"advapi32", L"shell32", L"ntdll", L"shlwapi", L"psapi", L"ws2_32", L"vssapi",
};

}  // namespace

// The shadow-copy creators (vss.h, a floor above this table): only their
// addresses are handed out here, so their interface types stay opaque.
struct IVssBackupComponents;
struct IVssExamineWriterMetadata;
HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** backupComponents);
HRESULT CreateVssExamineWriterMetadataInternal(WCHAR* xml, IVssExamineWriterMetadata** metadata);

namespace {

struct Export {
  const wchar_t* module;
  const char* name;
  FARPROC address;
};

// Through void (*)(), the type that stands for any function, as the
// generic address that GetProcAddress hands out; callers cast it back to
// the entry point's real type before calling.
template <typename Function>
FARPROC AddressOf(Function* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// Only the entry points that the system looks up at run time because older
// Windows lacks them, and that the layer implements. Everything the system
// imports directly is linked, not looked up, so it has no row here.
const Export kExports[] = {
    {L"kernel32", "GetNativeSystemInfo", AddressOf(&GetNativeSystemInfo)},
    {L"kernel32", "GetProductInfo", AddressOf(&GetProductInfo)},
    {L"kernel32", "TzSpecificLocalTimeToSystemTime", AddressOf(&TzSpecificLocalTimeToSystemTime)},
    {L"kernel32", "GetUserGeoID", AddressOf(&GetUserGeoID)},
    {L"kernel32", "GetGeoInfoW", AddressOf(&GetGeoInfoW)},
    {L"kernel32", "SetThreadPreferredUILanguages", AddressOf(&SetThreadPreferredUILanguages)},
    {L"kernel32", "GetUserPreferredUILanguages", AddressOf(&GetUserPreferredUILanguages)},
    {L"kernel32", "GetSystemPreferredUILanguages", AddressOf(&GetSystemPreferredUILanguages)},
    {L"kernel32", "GetUserDefaultLocaleName", AddressOf(&GetUserDefaultLocaleName)},
    {L"kernel32", "GetSystemDefaultLocaleName", AddressOf(&GetSystemDefaultLocaleName)},
    {L"advapi32", "CreateWellKnownSid", AddressOf(&CreateWellKnownSid)},
    {L"kernel32", "GetVolumePathNamesForVolumeNameW", AddressOf(&GetVolumePathNamesForVolumeNameW)},
    {L"ntdll", "NtOpenSymbolicLinkObject", AddressOf(&NtOpenSymbolicLinkObject)},
    {L"ntdll", "NtQuerySymbolicLinkObject", AddressOf(&NtQuerySymbolicLinkObject)},
    {L"ntdll", "NtClose", AddressOf(&NtClose)},
    {L"psapi", "EnumPageFilesW", AddressOf(&EnumPageFilesW)},
    {L"vssapi", "CreateVssBackupComponentsInternal", AddressOf(&CreateVssBackupComponentsInternal)},
    {L"vssapi", "CreateVssExamineWriterMetadataInternal", AddressOf(&CreateVssExamineWriterMetadataInternal)},
};

// The module's base name in lower case: "KERNEL32.DLL" and "kernel32" are
// both "kernel32". Empty for a name that cannot be a module's (null, a
// path, another extension).
std::wstring BaseName(const wchar_t* moduleName) {
  if (!moduleName) return std::wstring();
  std::wstring name;
  for (const wchar_t* c = moduleName; *c != L'\0'; ++c) {
    if (*c == L'\\' || *c == L'/') return std::wstring();
    name += static_cast<wchar_t>(std::towlower(*c));
  }
  const std::wstring extension = L".dll";
  if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
    name.erase(name.size() - extension.size());
  return name;
}

}  // namespace

namespace platform {

bool IsSystemModule(const wchar_t* moduleName) {
  const std::wstring name = BaseName(moduleName);
  for (const wchar_t* module : kSystemModules)
    if (name == module) return true;
  return false;
}

FARPROC FindSystemExport(const wchar_t* moduleName, const char* procName) {
  if (!procName) return nullptr;
  const std::wstring name = BaseName(moduleName);
  for (const auto& entry : kExports)
    if (name == entry.module && std::strcmp(procName, entry.name) == 0) return entry.address;
  return nullptr;
}

}  // namespace platform
