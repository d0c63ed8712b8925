// Branding module access: loading oem.dll, its texts and its typed values.
#include "common/foundation/OemResources.h"

#include "common/foundation/LocaleNames.h"
#include "platform/errors.h"
#include "platform/locale.h"
#include "platform/resources.h"
#include "platform/unicode.h"

#include <memory>

namespace {

constexpr UINT kStringsPerBlock = 16;
// The empty locale name: the invariant language.
constexpr const wchar_t* kInvariantLocaleName = L"";

std::unique_ptr<OemResources> g_oemResources;

// Filled once by LoadBrandingSettings. Copies, not pointers into the
// module: they can never dangle.
struct BrandingState {
  bool loaded = false;
  int64_t version = -1;
  std::wstring prefix;
  std::wstring serverNameText;
};
BrandingState g_branding;

uint32_t ReadLittleEndian(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t value = 0;
  for (size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// UTF-16 units as wide characters, up to the first NUL: surrogate pairs
// join, a lone surrogate becomes U+FFFD.
std::wstring FromUtf16(const uint8_t* units, size_t count) {
  return platform::DecodeUtf16Le(units, platform::Utf16LeLength(units, count), platform::LoneSurrogate::kReplace);
}

// The Windows path of the file that holds this code: the program, or the
// library the common code is linked into.
wxString ContainingModulePath() {
  static const char anchor = 0;
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&anchor), &module)) {
    return wxString();
  }
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return wxString();
    if (length < buffer.size()) return wxString(buffer.data(), length);
    buffer.resize(buffer.size() * 2);  // cut: try again with room for it
  }
}

struct LanguageSearch {
  WORD wanted;
  bool found;
};

BOOL FindExactLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  LanguageSearch* search = reinterpret_cast<LanguageSearch*>(param);
  if (language != search->wanted) return TRUE;
  search->found = true;
  return FALSE;
}

struct BlockList {
  std::vector<WORD> blocks;
};

BOOL CollectBlock(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  // String tables are numbered; a block under a text name is no string block.
  if (IS_INTRESOURCE(name)) {
    reinterpret_cast<BlockList*>(param)->blocks.push_back(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)));
  }
  return TRUE;
}

BOOL CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
  return TRUE;
}

}  // namespace

// --- OemResources ----------------------------------------------------------------

OemResources::OemResources(bool useOwnModule) { Load(useOwnModule, ContainingModulePath()); }

OemResources::OemResources(bool useOwnModule, const wxString& containingModulePath) {
  Load(useOwnModule, containingModulePath);
}

OemResources::~OemResources() { Free(); }

void OemResources::Load(bool useOwnModule, const wxString& containingModulePath) {
  if (containingModulePath.empty()) return;
  if (useOwnModule) {
    m_modulePath = containingModulePath;
  } else {
    const int separator = containingModulePath.Find(L'\\', true);
    m_modulePath = (separator == wxNOT_FOUND ? wxString() : containingModulePath.Left(separator)) + L"\\oem.dll";
  }
  m_module = LoadLibraryExW(m_modulePath.wc_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!m_module) return;
  DecodeStringTables();
  if (useOwnModule) {
    // The program's own file must carry the branding itself: at least the
    // prefix from which every name is formed.
    const wchar_t* prefix = GetString(kOemProductPrefix, nullptr);
    if (prefix == nullptr || *prefix == L'\0') {
      Free();
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
  }
}

void OemResources::Free() {
  m_blocks.clear();
  m_stringLanguages.clear();
  if (m_module) FreeLibrary(m_module);
  m_module = nullptr;
}

void OemResources::DecodeStringTables() {
  BlockList list;
  if (!EnumResourceNamesW(m_module, MAKEINTRESOURCEW(kOemStringTableType), &CollectBlock,
                          reinterpret_cast<LONG_PTR>(&list))) {
    return;  // no string tables at all
  }
  for (const WORD block : list.blocks) {
    std::vector<WORD> languages;
    EnumResourceLanguagesW(m_module, MAKEINTRESOURCEW(kOemStringTableType), MAKEINTRESOURCEW(block), &CollectLanguage,
                           reinterpret_cast<LONG_PTR>(&languages));
    for (const WORD language : languages) {
      DWORD size = 0;
      const void* data = LoadResourceData(block, MAKEINTRESOURCEW(kOemStringTableType), &size, language);
      if (data == nullptr) continue;
      m_stringLanguages.insert(language);
      // Each entry: a 16-bit length, then that many units. An entry that
      // would run past the block's end, and all after it, count as absent.
      std::vector<StringEntry> entries(kStringsPerBlock);
      const uint8_t* bytes = static_cast<const uint8_t*>(data);
      size_t offset = 0;
      for (StringEntry& entry : entries) {
        if (size - offset < 2) break;
        const size_t length = ReadLittleEndian(bytes + offset, 2);
        offset += 2;
        if (length > (size - offset) / 2) break;
        entry.present = length != 0;
        entry.text = FromUtf16(bytes + offset, length);
        offset += 2 * length;
      }
      m_blocks[data] = std::move(entries);
    }
  }
}

const void* OemResources::LoadResourceData(UINT id, LPCWSTR type, DWORD* size, LANGID language) const {
  if (!m_module || id > 0xFFFF) return nullptr;
  const LPCWSTR name = MAKEINTRESOURCEW(id);
  if (PRIMARYLANGID(language) == LANG_CROATIAN) {
    // Serbian, Croatian and Bosnian share the primary language; a lookup
    // would fall back from one to another, which readers of one must not get.
    LanguageSearch search{language, false};
    EnumResourceLanguagesW(m_module, type, name, &FindExactLanguage, reinterpret_cast<LONG_PTR>(&search));
    if (!search.found) return nullptr;
  }
  const HRSRC resource = FindResourceExW(m_module, type, name, language);
  if (!resource) return nullptr;
  const HGLOBAL loaded = LoadResource(m_module, resource);
  if (!loaded) return nullptr;
  const void* data = LockResource(loaded);
  if (!data) return nullptr;
  if (size) *size = SizeofResource(m_module, resource);
  return data;
}

const wchar_t* OemResources::GetString(UINT id, const wxArrayString* languages) const {
  if (!m_module) return nullptr;
  std::vector<LANGID> tried;
  if (languages) {
    for (const wxString& tag : *languages) tried.push_back(LANGIDFROMLCID(LocaleNameToLcid(tag)));
  } else if (!m_languageIds.empty()) {
    tried = m_languageIds;
  } else {
    tried.push_back(LANGIDFROMLCID(LocaleNameToLcid(kInvariantLocaleName)));
  }
  const UINT block = id / kStringsPerBlock + 1;
  for (const LANGID language : tried) {
    const void* data = LoadResourceData(block, MAKEINTRESOURCEW(kOemStringTableType), nullptr, language);
    if (data == nullptr) continue;
    const auto found = m_blocks.find(data);
    if (found == m_blocks.end()) continue;
    const StringEntry& entry = found->second[id % kStringsPerBlock];
    if (entry.present) return entry.text.c_str();
  }
  return L"";
}

std::set<wxString> OemResources::GetStringLanguages() const {
  std::set<wxString> names{wxString()};
  for (const LANGID language : m_stringLanguages) names.insert(LcidToLocaleName(language));
  return names;
}

// --- The process-wide instance -------------------------------------------------------

OemResources* GetOemResources() { return g_oemResources.get(); }

namespace {

void Install(std::unique_ptr<OemResources> resources) {
  if (resources->GetModule() == nullptr) {
    // Keep the reason of the failed load for the caller's message.
    const DWORD error = GetLastError();
    resources.reset();
    SetLastError(error);
    return;
  }
  g_oemResources = std::move(resources);
}

}  // namespace

void LoadOemResources(bool useOwnModule) {
  if (!g_oemResources) Install(std::make_unique<OemResources>(useOwnModule));
}

void LoadOemResources(bool useOwnModule, const wxString& containingModulePath) {
  if (!g_oemResources) Install(std::make_unique<OemResources>(useOwnModule, containingModulePath));
}

void UnloadOemResources() {
  g_oemResources.reset();
  g_branding = BrandingState();
}

bool IsOemModuleLoaded() { return g_oemResources && g_oemResources->GetModule() != nullptr; }

wxString GetOemModulePath() { return g_oemResources ? g_oemResources->GetModulePath() : wxString(); }

const void* LoadOemResource(UINT id, LPCWSTR type, DWORD* size, LANGID language) {
  return g_oemResources ? g_oemResources->LoadResourceData(id, type, size, language) : nullptr;
}

const wchar_t* GetOemString(UINT id, const wxArrayString* languages) {
  return g_oemResources ? g_oemResources->GetString(id, languages) : nullptr;
}

namespace {

// The bytes of a typed value in language 0, when it has exactly `size`.
const void* TypedValue(UINT id, WORD type, DWORD size) {
  DWORD actual = 0;
  const void* data = LoadOemResource(id, MAKEINTRESOURCEW(type), &actual, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  return data != nullptr && actual == size ? data : nullptr;
}

}  // namespace

bool GetOemBool(UINT id) {
  const void* data = TypedValue(id, kOemFlagType, 2);
  return data != nullptr && ReadLittleEndian(data, 2) != 0;
}

int32_t GetOemInt32(UINT id) {
  const void* data = TypedValue(id, kOemInt32Type, 4);
  return data ? static_cast<int32_t>(ReadLittleEndian(data, 4)) : -1;
}

int64_t GetOemInt64(UINT id) {
  const void* data = TypedValue(id, kOemInt64Type, 8);
  if (!data) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const uint64_t value = ReadLittleEndian(bytes, 4) | (static_cast<uint64_t>(ReadLittleEndian(bytes + 4, 4)) << 32);
  return static_cast<int64_t>(value);
}

MemoryBuffer GetOemData(UINT id, LPCWSTR type) {
  DWORD size = 0;
  const void* data = LoadOemResource(id, type, &size, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
  MemoryBuffer buffer(data ? size : 0);
  if (data && size > 0) buffer.AppendData(data, size);
  return buffer;
}

bool GetOemGuid(UINT id, GUID* guid) {
  const MemoryBuffer data = GetOemData(id, MAKEINTRESOURCEW(kOemGuidType));
  if (data.GetDataLen() != 16 || guid == nullptr) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data.GetData());
  guid->Data1 = ReadLittleEndian(bytes, 4);
  guid->Data2 = static_cast<uint16_t>(ReadLittleEndian(bytes + 4, 2));
  guid->Data3 = static_cast<uint16_t>(ReadLittleEndian(bytes + 6, 2));
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return true;
}

wxString GetOemGuidString(UINT id, bool withBraces) {
  GUID guid;
  return GetOemGuid(id, &guid) ? GuidToString(guid, withBraces) : wxString();
}

std::set<wxString> GetOemStringLanguages() {
  return g_oemResources ? g_oemResources->GetStringLanguages() : std::set<wxString>{wxString()};
}

// --- Branding state read at start --------------------------------------------------------

void LoadBrandingSettings(int64_t version) {
  if (g_branding.loaded) return;
  g_branding.loaded = true;
  g_branding.version = version == -1 ? GetOemInt64(kOemProductVersion) : version;
  const wchar_t* prefix = GetOemString(kOemProductPrefix);
  const wchar_t* serverNameText = GetOemString(kOemServerNameText);
  g_branding.prefix = prefix ? prefix : L"";
  g_branding.serverNameText = serverNameText ? serverNameText : L"";
}

int64_t GetProductVersion() { return g_branding.version; }

const wchar_t* GetOemCodeName() { return g_branding.prefix.c_str(); }

const wchar_t* GetOemServerNameText() { return g_branding.serverNameText.c_str(); }

wxString FormatProductVersion(const wxString& separator, bool useLocaleSeparator) {
  wxString between = separator;
  if (between.empty() && useLocaleSeparator) {
    // Room for three characters and the NUL: a longer separator fails the
    // call, and the invariant "." stands in rather than no separator at all.
    wchar_t decimal[4] = {};
    between = GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, decimal, 4) > 0 ? wxString(decimal) : wxString(".");
  }
  const uint64_t version = static_cast<uint64_t>(GetProductVersion());
  const auto part = [&](int shift) { return static_cast<unsigned short>((version >> shift) & 0xFFFF); };
  return wxString::Format("%hu%s%hu%s%hu%s%hu", part(48), between, part(32), between, part(16), between, part(0));
}
