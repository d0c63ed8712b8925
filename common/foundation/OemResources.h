// Access to the branding module oem.dll: the texts and typed values by which
// the programs name themselves and talk to users.
//
// The module is a resource-only library beside the programs, loaded once per
// process as a data file into one process-wide OemResources instance (null
// while no module is loaded). Resource types read here:
//   6  (string table) texts, 16 per block: block id / 16 + 1, index id % 16;
//      each entry a 16-bit length and that many UTF-16 units, read up to
//      the length or to a NUL inside it, whichever comes first
//   50 a 16-bit flag (non-zero = true)
//   53 a 32-bit value
//   54 a 64-bit value
//   55 a GUID (16 bytes)
// All values are little-endian. Typed values are read in language 0.
//
// The instance is made before the program starts its threads and deleted
// after they end; in between it is only read, so nothing here locks. Every
// text of every string table is converted from UTF-16 to wide characters
// once, when the module loads, and kept by the instance: the text pointers
// handed out stay valid until UnloadOemResources, as pointers into the
// module would.
//
// No getter logs or throws: a missing module, resource, language or a
// resource of the wrong size gives the empty text, false, -1 or an empty
// buffer. A -1 from GetOemInt32 or GetOemInt64 can't be told from a stored -1.
#pragma once

#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "platform/types.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// Resource types of the branding module.
constexpr WORD kOemStringTableType = 6;
constexpr WORD kOemFlagType = 50;
constexpr WORD kOemInt32Type = 53;
constexpr WORD kOemInt64Type = 54;
constexpr WORD kOemGuidType = 55;

// Resource numbers the common library reads.
constexpr UINT kOemProductName = 1001;            // crash-report insert; namespace folder name
constexpr UINT kOemProductNameInMessages = 1002;  // crash-report insert
constexpr UINT kOemProductPrefix = 1004;          // every system-visible name is formed from it
constexpr UINT kOemWebAddress = 1006;             // web-address template
constexpr UINT kOemNamespaceDisplayName = 1027;   // insert: the product name
constexpr UINT kOemCrashReportMessage = 1186;
constexpr UINT kOemProductKeyName = 1847;  // registry key of the settings; insert: the prefix
constexpr UINT kOemPartnerId = 6000;       // 32-bit
constexpr UINT kOemProductVersion = 7002;  // 64-bit
constexpr UINT kOemNamespaceClassId = 13003;  // GUID
constexpr UINT kOemServerNameText = 20254;

class OemResources {
 public:
  // Loads the branding module of the program: with useOwnModule, the file
  // that holds this code itself, accepted only when it has a non-empty
  // string 1004; otherwise "oem.dll" in that file's directory, unchecked.
  // GetModule() is null when the load failed (the last error tells why).
  explicit OemResources(bool useOwnModule);
  // The same, with the path of the file that holds this code given.
  OemResources(bool useOwnModule, const wxString& containingModulePath);
  ~OemResources();
  OemResources(const OemResources&) = delete;
  OemResources& operator=(const OemResources&) = delete;

  HMODULE GetModule() const { return m_module; }
  // The path the module was loaded from (set even when the load failed).
  const wxString& GetModulePath() const { return m_modulePath; }

  // The preferred languages as locale names and as language identifiers, in
  // order; empty unless a user-interface program sets a preference. The
  // identifiers are what GetString tries when no list is passed.
  wxArrayString& LanguageTags() { return m_languageTags; }
  std::vector<LANGID>& LanguageIds() { return m_languageIds; }

  // See LoadOemResource and GetOemString below.
  const void* LoadResourceData(UINT id, LPCWSTR type, DWORD* size, LANGID language) const;
  const wchar_t* GetString(UINT id, const wxArrayString* languages) const;
  std::set<wxString> GetStringLanguages() const;

 private:
  void Load(bool useOwnModule, const wxString& containingModulePath);
  void DecodeStringTables();
  void Free();

  HMODULE m_module = nullptr;
  wxString m_modulePath;
  wxArrayString m_languageTags;
  std::vector<LANGID> m_languageIds;

  // One decoded string-table entry. `present` is the entry's length being
  // non-zero: a present entry ends the search through the languages even
  // when its text is empty (it held only a NUL).
  struct StringEntry {
    bool present = false;
    std::wstring text;
  };
  // The 16 entries of every block in every language, keyed by the address
  // of the block's bytes in the loaded module (what a lookup finds).
  std::map<const void*, std::vector<StringEntry>> m_blocks;
  // The languages in which the module has string-table blocks.
  std::set<LANGID> m_stringLanguages;
};

// The process-wide instance, or null.
OemResources* GetOemResources();

// Creates the instance unless one exists; when its module could not be
// loaded the instance is deleted again and none exists.
void LoadOemResources(bool useOwnModule);
// The same, for a program whose file is `containingModulePath`.
void LoadOemResources(bool useOwnModule, const wxString& containingModulePath);

// Deletes the instance (freeing the module) and ends the branding state of
// LoadBrandingSettings: every text pointer handed out is invalid afterwards,
// the prefix and server name text read empty and the version -1 until the
// next LoadBrandingSettings.
void UnloadOemResources();

bool IsOemModuleLoaded();

// The module's path; empty when no instance exists.
wxString GetOemModulePath();

// The bytes of the resource of that number, type and language, and their
// count in *size; null when there is no module or the resource is missing.
// For a language of the family that shares the primary language 0x1A
// (Serbian, Croatian, Bosnian) the resource must exist in exactly that
// language: no other member of the family is taken instead.
const void* LoadOemResource(UINT id, LPCWSTR type, DWORD* size, LANGID language);

// The text of string `id` in the first language that has it (a non-empty
// entry): the languages of the list (locale names) in order when one is
// given, else the instance's language identifiers, else the invariant
// language alone. Null without a module; the empty text when no language
// has it. Valid until UnloadOemResources.
const wchar_t* GetOemString(UINT id, const wxArrayString* languages = nullptr);

// The system message formatter over string `id` (default languages) with
// the inserts as %1, %2 ...; the empty text when the string is missing or
// the formatting fails.
template <typename... Inserts>
wxString FormatOemString(UINT id, const Inserts&... inserts) {
  const wchar_t* pattern = GetOemString(id);
  if (pattern == nullptr || *pattern == L'\0') return wxString();
  return FormatMessageText(pattern, inserts...);
}

// Type 50: true exactly when the resource is 2 bytes and not 0.
bool GetOemBool(UINT id);
// Type 53: the value when the resource is 4 bytes, else -1.
int32_t GetOemInt32(UINT id);
// Type 54: the value when the resource is 8 bytes, else -1.
int64_t GetOemInt64(UINT id);
// The resource's bytes (language 0); an empty buffer when missing.
MemoryBuffer GetOemData(UINT id, LPCWSTR type);
// Type 55: true and the GUID when the resource is exactly 16 bytes.
[[nodiscard]] bool GetOemGuid(UINT id, GUID* guid);
// GetOemGuid as lower-case text, with or without braces; empty when missing.
wxString GetOemGuidString(UINT id, bool withBraces);

// The empty name plus the locale name of every language in which the
// module has a string-table block, each once, in text order.
std::set<wxString> GetOemStringLanguages();

// Reads the product version (the given value, or 64-bit value 7002 for -1),
// the product prefix (string 1004) and the server name text (string 20254)
// into the process-wide branding state, once: later calls do nothing until
// UnloadOemResources.
void LoadBrandingSettings(int64_t version = -1);

// The product version read at start: four 16-bit parts, major in the top
// bits; -1 before LoadBrandingSettings.
int64_t GetProductVersion();
// The product prefix and the server name text read at start; never null,
// the empty text when the module lacks them or none was loaded.
const wchar_t* GetOemCodeName();
const wchar_t* GetOemServerNameText();

// The four parts of the product version, major first, joined by the
// separator. With an empty separator and useLocaleSeparator set, the user's
// decimal separator (at most three characters; "." when the locale gives
// none).
wxString FormatProductVersion(const wxString& separator, bool useLocaleSeparator);
