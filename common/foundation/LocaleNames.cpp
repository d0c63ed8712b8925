/*
 * Converts locale identifiers to names and back, takes names apart, and builds the ordered list of
 * UI languages and the user's region code. Fixed tables override the system: they are asked first
 * when a name or region is looked up, and written last when the name table is built. For the
 * language list, each source's name is expanded into itself and its shorter forms, and repeats are
 * dropped on insertion, so the first source to mention a language decides its place. Shared state
 * is the name table, built under g_tableBuilt and then only read, and the atomic option reader.
 */
#include "common/foundation/LocaleNames.h"

#include "common/foundation/CompatApi.h"
#include "common/foundation/PlatformInfo.h"
#include "platform/locale.h"

#include <atomic>
#include <cwchar>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Identifiers whose names the locale information of older systems cannot
// give (scripts, three-letter languages, neutral script forms).
const struct {
  LCID lcid;
  const wchar_t* name;
} kFixedNames[] = {
    {1028, L"zh-Hant-TW"},  {1044, L"nb-NO"},       {1064, L"tg-Cyrl-TJ"}, {1068, L"az-Latn-AZ"},
    {1070, L"wen-DE"},      {1091, L"uz-Latn-UZ"},  {1104, L"mn-Cyrl-MN"}, {1111, L"kok-IN"},
    {1114, L"syr-SY"},      {1117, L"iu-Cans-CA"},  {1124, L"fil-PH"},     {1128, L"ha-Latn-NG"},
    {1131, L"quz-BO"},      {1132, L"nso-ZA"},      {1146, L"arn-CL"},     {1148, L"moh-CA"},
    {1156, L"gsw-FR"},      {1157, L"sah-RU"},      {1158, L"qut-GT"},     {1164, L"gbz-AF"},
    {2052, L"zh-Hans-CN"},  {2074, L"sr-Latn-CS"},  {2092, L"az-Cyrl-AZ"}, {2094, L"dsb-DE"},
    {2115, L"uz-Cyrl-UZ"},  {2128, L"mn-Mong-CN"},  {2141, L"iu-Latn-CA"}, {2143, L"tmz-Latn-DZ"},
    {2155, L"quz-EC"},      {3076, L"zh-Hant-HK"},  {3098, L"sr-Cyrl-CS"}, {3179, L"quz-PE"},
    {4100, L"zh-Hans-SG"},  {4122, L"hr-BA"},       {4155, L"smj-NO"},     {5124, L"zh-Hant-MO"},
    {5146, L"bs-Latn-BA"},  {5179, L"smj-SE"},      {6170, L"sr-Latn-BA"}, {6203, L"sma-NO"},
    {7194, L"sr-Cyrl-BA"},  {7227, L"sma-SE"},      {8218, L"bs-Cyrl-BA"}, {8251, L"sms-FI"},
    {9275, L"smn-FI"},      {30746, L"bs"},         {31748, L"zh-Hant"},   {31770, L"sr"},
};

// Entries of the name table that replace whatever the enumeration gave.
const struct {
  // Not the exact reverse of kFixedNames: "bs-Latn" gives 5146, and 5146 gives "bs-Latn-BA", so a
  // short name can come back longer after a round trip.
  const wchar_t* name;
  LCID lcid;
} kFixedIdentifiers[] = {
    {L"", 127},           {L"sr-Cyrl", 3098},     {L"sr-Latn", 2074},     {L"zh-Hans", 2052},
    {L"zh-Hant", 31748},  {L"bs", 30746},         {L"sr", 31770},         {L"bs-Cyrl", 8218},
    {L"bs-Cyrl-BA", 8218}, {L"dsb-DE", 2094},     {L"wen-DE", 1070},      {L"hr-BA", 4122},
    {L"bs-Latn", 5146},   {L"bs-Latn-BA", 5146},  {L"sr-Cyrl-BA", 7194},  {L"sr-Latn-BA", 6170},
};

constexpr LCID kUnknownLocale = 4096;  // LOCALE_CUSTOM_UNSPECIFIED

// The regions of the geographical-location ids that have no code of their
// own in the geographical information (islands and territories).
const struct {
  GEOID id;
  const wchar_t* code;
} kFixedRegions[] = {
    {127, L"UM"}, {258, L"UM"}, {305, L"UM"}, {326, L"UM"}, {327, L"UM"}, {329, L"UM"},
    {338, L"UM"}, {21242, L"UM"}, {303, L"SH"}, {348, L"SH"}, {308, L"UK"}, {314, L"IO"},
    {323, L"US"}, {340, L"MP"}, {341, L"MP"}, {346, L"MP"},
};

// Atomic because one thread may install a reader while another builds a language list. Null means
// that no reader is installed.
std::atomic<MuiOptionReader> g_muiReader{nullptr};

// --- Name table --------------------------------------------------------------

typedef std::map<wxString, LCID> NameTable;

std::once_flag g_tableBuilt;
// Set inside the one-time initialisation, which completes before call_once returns in any thread.
// That is why lookups need no lock.
NameTable* g_table = nullptr;
// The locales the enumeration reports, while the table is being built
// (under the one-time initialisation, so by one thread only).
std::vector<LCID>* g_enumerated = nullptr;

// EnumSystemLocalesW passes no context to its callback, so the results go through g_enumerated.
// Each identifier comes as hexadecimal text: "00000409" becomes 1033. Returning TRUE keeps the
// enumeration going even after text that isn't a number.
BOOL CollectLocale(LPWSTR text) {
  wchar_t* end = nullptr;
  const unsigned long lcid = std::wcstoul(text, &end, 16);
  if (end != text && *end == L'\0') g_enumerated->push_back(static_cast<LCID>(lcid));
  return TRUE;
}

void BuildNameTable() {
  // Built once and then only read, until the process ends.
  static NameTable table;
  std::vector<LCID> locales;
  g_enumerated = &locales;
  EnumSystemLocalesW(CollectLocale, LCID_SUPPORTED);
  // The pointer refers to a local vector, so it is reset as soon as the enumeration, its only
  // user, is done.
  g_enumerated = nullptr;

  for (const LCID lcid : locales) {
    const wxString name = LcidToLocaleName(lcid);
    // A later locale of the same name overwrites an earlier one: 1034 and 3082 are both "es-ES",
    // and whichever the system lists last stays.
    table[name] = lcid;
    wxString language, script, region, variant, sort;
    // A name with a script is also entered in two shorter forms: zh-Hant-TW adds "zh-Hant" and
    // "zh-TW". Without the second, the common form "zh-TW" would not be found.
    if (ParseLocaleName(name, language, script, region, variant, sort) && !script.empty()) {
      table[BuildLocaleName(language, script, wxString(), wxString(), wxString())] = lcid;
      table[BuildLocaleName(language, wxString(), region, wxString(), wxString())] = lcid;
    }
    // The low ten bits hold the primary language, so 1031 (0x407) also enters 7 as "de". Plain
    // language names get into the table this way.
    const LCID primary = lcid & 0x3FF;
    table[LcidToLocaleName(primary)] = primary;
  }
  // Has to follow the loop. The loop lets several locales write the same short name, such as
  // "zh-Hant", and a locale without a name writes the empty one; these entries settle both.
  for (const auto& entry : kFixedIdentifiers) table[entry.name] = entry.lcid;
  g_table = &table;
}

// --- Preferences ---------------------------------------------------------------

typedef BOOL (*PreferredLanguagesFunction)(DWORD, PULONG, PZZWSTR, PULONG);
typedef int (*LocaleNameFunction)(LPWSTR, int);

// The preferred UI languages as names, in order; empty when they can't be read.
std::vector<wxString> ReadPreferredLanguages(PreferredLanguagesFunction read) {
  ULONG count = 0;
  ULONG size = 0;
  // With a null buffer the first call only reports the size needed, in characters and with the
  // terminators included.
  if (!read(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
  std::vector<wchar_t> buffer(size);
  // If the list grew between the two calls, the buffer is too small, the call fails and the result
  // is empty.
  if (!read(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) return {};
  std::vector<wxString> names;
  // The list is NUL-separated and ends with an empty entry; never read past
  // the size given, even if the terminator is missing.
  size_t start = 0;
  // For "de\0en\0\0" the NULs at 2 and 5 yield "de" and "en"; the one at 6 equals `start`, an
  // empty entry, and ends the loop. `size` is tested as well because the second call may lower it.
  // Text after the last NUL is not taken.
  for (size_t i = 0; i < buffer.size() && i < size; ++i) {
    if (buffer[i] != L'\0') continue;
    if (i == start) break;
    names.push_back(wxString(buffer.data() + start, i - start));
    start = i + 1;
  }
  return names;
}

wxString ReadLocaleName(LocaleNameFunction read) {
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  if (read(name, LOCALE_NAME_MAX_LENGTH) == 0) return wxString();
  name[LOCALE_NAME_MAX_LENGTH - 1] = L'\0';
  return wxString(name);
}

// A UI language and the default locale: the locale when it has the UI's
// language, and the UI language itself when that differs.
void AddPreference(wxArrayString& list, const wxString& uiLanguage, const wxString& localeName) {
  const wxString preferred = PreferSameLanguageLocale(uiLanguage, localeName);
  AddLocaleWithFallbacks(list, preferred);
  if (preferred != uiLanguage) AddLocaleWithFallbacks(list, uiLanguage);
}

void AddNamedPreferences(wxArrayString& list, PreferredLanguagesFunction readLanguages,
                         LocaleNameFunction readLocale) {
  const std::vector<wxString> languages = ReadPreferredLanguages(readLanguages);
  const wxString locale = AddDefaultScript(ReadLocaleName(readLocale));
  // The one locale is weighed against each language in turn. When no languages could be read,
  // nothing is added, not even the locale.
  for (const wxString& language : languages) AddPreference(list, AddDefaultScript(language), locale);
}

bool IsAsciiUpper(wxUniChar c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLower(wxUniChar c) { return c >= 'a' && c <= 'z'; }
bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

wxString LcidToLocaleName(LCID lcid) {
  if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT) {
    const LCID actual = lcid == LOCALE_USER_DEFAULT ? GetUserDefaultLCID() : GetSystemDefaultLCID();
    // A default that names a default again would never end.
    if (actual == LOCALE_USER_DEFAULT || actual == LOCALE_SYSTEM_DEFAULT) return wxString();
    return LcidToLocaleName(actual);
  }
  // Must precede the system query. 31748 (0x7C04) has sublanguage 31, for which the code below
  // gives a bare language at best, not "zh-Hant".
  for (const auto& entry : kFixedNames)
    if (entry.lcid == lcid) return entry.name;

  // The third element is for the NUL. A three-letter language doesn't fit, so the call fails and
  // the name is empty unless kFixedNames has it.
  wchar_t language[3];  // room for two letters
  if (GetLocaleInfoW(lcid, LOCALE_SISO639LANGNAME, language, 3) == 0) return wxString();
  // Bits 10 to 15 hold the sublanguage; the sort order above them is ignored. 7 has sublanguage 0
  // and gives "de", while 0x10407 has 1 and gives "de-DE".
  const unsigned sublanguage = (lcid >> 10) & 0x3F;
  if (sublanguage < 1 || sublanguage > 29) return wxString(language);
  wchar_t country[LOCALE_NAME_MAX_LENGTH];
  if (GetLocaleInfoW(lcid, LOCALE_SISO3166CTRYNAME, country, LOCALE_NAME_MAX_LENGTH) == 0) return wxString();
  return wxString(language) + "-" + wxString(country);
}

LCID LocaleNameToLcid(const wxString& name) {
  std::call_once(g_tableBuilt, BuildNameTable);
  // Uses find and not the index operator, which would insert missing names and so change a map
  // that other threads are reading.
  const auto found = g_table->find(name);
  return found == g_table->end() ? kUnknownLocale : found->second;
}

bool ParseLocaleName(const wxString& name, wxString& language, wxString& script, wxString& region,
                     wxString& variant, wxString& sort) {
  // The outputs are emptied before `name` is read, so `name` must not be one of them.
  language.clear();
  script.clear();
  region.clear();
  variant.clear();
  sort.clear();

  wxString rest;
  const size_t dash = name.find('-');
  if (dash == wxString::npos) {
    language = name;
  } else {
    language = name.substr(0, dash);
    // The leading "-" stays on, so that every part still to be parsed starts with its separator.
    // Because the sort is looked for in `rest` only, a name without "-" is taken whole as the
    // language, underscore included.
    rest = name.substr(dash);
  }
  const size_t underscore = rest.rfind('_');
  if (underscore != wxString::npos) {
    sort = rest.substr(underscore + 1);
    rest = rest.substr(0, underscore);
  }
  if (rest.empty()) return true;
  if (rest.length() <= 2 || rest[0] != '-') return false;

  // Only the first two letters decide: "Hant" is a script, while "US", "us" and "419" are regions.
  // The length of the script isn't checked, so "Abc" passes.
  if (IsAsciiUpper(rest[1]) && IsAsciiLower(rest[2])) {
    const size_t next = rest.find('-', 1);
    script = rest.substr(1, next == wxString::npos ? wxString::npos : next - 1);
    rest = next == wxString::npos ? wxString() : rest.substr(next);
    if (rest.empty()) return true;
    if (rest.length() < 3 || rest[0] != '-') return false;
  }
  const size_t next = rest.find('-', 1);
  if (next == wxString::npos) {
    region = rest.substr(1);
  } else {
    region = rest.substr(1, next - 1);
    // The variant takes all that follows the region, further dashes included.
    variant = rest.substr(next + 1);
  }
  return true;
}

wxString BuildLocaleName(const wxString& language, const wxString& script, const wxString& region,
                         const wxString& variant, const wxString& sort) {
  wxString name = language;
  if (!script.empty()) name << "-" << script;
  if (!region.empty()) {
    name << "-" << region;
    if (!variant.empty()) name << "-" << variant;
  }
  if (!sort.empty()) name << "_" << sort;
  return name;
}

wxString AddDefaultScript(const wxString& name) {
  wxString language, script, region, variant, sort;
  if (!ParseLocaleName(name, language, script, region, variant, sort) || !script.empty()) return name;
  if (language == "mn" && region == "MN")
    script = "Cyrl";
  else if (language == "zh" && (region == "CN" || region == "SG"))
    script = "Hans";
  else if (language == "zh" && (region == "HK" || region == "MO" || region == "TW"))
    script = "Hant";
  else
    return name;
  // Variant and sort are carried over: zh-CN_stroke becomes zh-Hans-CN_stroke.
  return BuildLocaleName(language, script, region, variant, sort);
}

wxString PreferSameLanguageLocale(const wxString& uiLanguage, const wxString& localeName) {
  // The language is the text before the first "-", whether or not the rest
  // of the name parses.
  wxString uiLang, localeLang, script, region, variant, sort;
  static_cast<void>(ParseLocaleName(uiLanguage, uiLang, script, region, variant, sort));
  static_cast<void>(ParseLocaleName(localeName, localeLang, script, region, variant, sort));
  return localeLang == uiLang ? localeName : uiLanguage;
}

void AddLocaleWithFallbacks(wxArrayString& list, const wxString& name) {
  wxString language, script, region, variant, sort;
  if (!ParseLocaleName(name, language, script, region, variant, sort)) return;
  // The search is case-sensitive, and a name found keeps its earlier and thus stronger position.
  auto add = [&list](const wxString& candidate) {
    if (list.Index(candidate, true) == wxNOT_FOUND) list.Add(candidate);
  };
  add(BuildLocaleName(language, script, region, variant, wxString()));
  // Parts are dropped from the right, and a cleared part stays cleared for the steps after it.
  // en-US-POSIX_x gives en-US-POSIX, en-US and en.
  if (!variant.empty()) {
    variant.clear();
    add(BuildLocaleName(language, script, region, variant, wxString()));
  }
  if (!region.empty()) {
    region.clear();
    add(BuildLocaleName(language, script, region, variant, wxString()));
  }
  if (!script.empty()) {
    script.clear();
    add(BuildLocaleName(language, script, region, variant, wxString()));
  }
}

wxArrayString GetPreferredLanguages(const wxString& forcedLanguage) {
  wxArrayString list;
  // An empty name parses and would list the neutral language first, hence the tests for empty here
  // and for the option below.
  if (!forcedLanguage.empty()) AddLocaleWithFallbacks(list, forcedLanguage);
  // Loaded once into a local, so the test for null and the call use the same pointer even if
  // SetMuiOptionReader runs in between.
  const MuiOptionReader readMui = g_muiReader.load();
  const wxString mui = readMui ? readMui() : wxString();
  if (!mui.empty()) AddLocaleWithFallbacks(list, mui);

  if (IsVistaOrLater()) {
    AddNamedPreferences(list, CompatGetUserPreferredUILanguages, CompatGetUserDefaultLocaleName);
    AddNamedPreferences(list, CompatGetSystemPreferredUILanguages, CompatGetSystemDefaultLocaleName);
  } else {
    // No AddDefaultScript is needed on this path: the Chinese identifiers get their scripts from
    // kFixedNames, as 1028 does with "zh-Hant-TW".
    AddPreference(list, LcidToLocaleName(GetUserDefaultUILanguage()), LcidToLocaleName(GetUserDefaultLCID()));
    AddPreference(list, LcidToLocaleName(GetSystemDefaultUILanguage()), LcidToLocaleName(GetSystemDefaultLCID()));
  }

  list.Add(wxString());  // the neutral language, after every preference
  // These add only what is still absent. After a British user's en-GB and en, the list ends with
  // the neutral language and en-US.
  AddLocaleWithFallbacks(list, "en");
  AddLocaleWithFallbacks(list, "en-US");
  return list;
}

wxString GetUserRegionCode() {
  const GEOID location = CompatGetUserGeoID(GEOCLASS_NATION);
  if (location == GEOID_NOT_AVAILABLE) {
    wchar_t country[LOCALE_NAME_MAX_LENGTH];
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO3166CTRYNAME, country, LOCALE_NAME_MAX_LENGTH) == 0)
      return "US";
    return wxString(country);
  }
  for (const auto& entry : kFixedRegions)
    if (entry.id == location) return entry.code;

  // Room for more than two letters, so a longer answer is seen as such.
  wchar_t code[LOCALE_NAME_MAX_LENGTH];
  const int written = CompatGetGeoInfo(location, GEO_ISO2, code, LOCALE_NAME_MAX_LENGTH, 0);
  // The count includes the NUL, so 3 means exactly two characters. Longer answers, and those with
  // digits, give "XX".
  if (written == 3 && IsAsciiLetter(code[0]) && IsAsciiLetter(code[1])) return wxString(code, 2);
  return "XX";
}

// The reader is called anew for each language list and its answer is not cached, so it must stay
// callable for as long as it is installed.
void SetMuiOptionReader(MuiOptionReader reader) { g_muiReader.store(reader); }
