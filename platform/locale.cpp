#include "platform/locale.h"

#include "platform/errors.h"
#include "platform/version.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <iterator>
#include <locale.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <wctype.h>

namespace {

// A specific locale: a language in a country (and, for a few, a sort).
struct LocaleRow {
  LCID lcid;
  const wchar_t* name;  // LOCALE_SNAME
  const wchar_t* language;  // ISO 639
  const wchar_t* country;  // ISO 3166
  const wchar_t* englishLanguage;
  const wchar_t* englishCountry;
  const wchar_t* decimal;
};

// Ascending by LCID, which is the order the enumeration gives.
const LocaleRow kLocales[] = {
    {0x0401, L"ar-SA", L"ar", L"SA", L"Arabic", L"Saudi Arabia", L"."},
    {0x0402, L"bg-BG", L"bg", L"BG", L"Bulgarian", L"Bulgaria", L","},
    {0x0403, L"ca-ES", L"ca", L"ES", L"Catalan", L"Spain", L","},
    {0x0404, L"zh-TW", L"zh", L"TW", L"Chinese", L"Taiwan", L"."},
    {0x0405, L"cs-CZ", L"cs", L"CZ", L"Czech", L"Czech Republic", L","},
    {0x0406, L"da-DK", L"da", L"DK", L"Danish", L"Denmark", L","},
    {0x0407, L"de-DE", L"de", L"DE", L"German", L"Germany", L","},
    {0x0408, L"el-GR", L"el", L"GR", L"Greek", L"Greece", L","},
    {0x0409, L"en-US", L"en", L"US", L"English", L"United States", L"."},
    {0x040A, L"es-ES_tradnl", L"es", L"ES", L"Spanish", L"Spain", L","},
    {0x040B, L"fi-FI", L"fi", L"FI", L"Finnish", L"Finland", L","},
    {0x040C, L"fr-FR", L"fr", L"FR", L"French", L"France", L","},
    {0x040D, L"he-IL", L"he", L"IL", L"Hebrew", L"Israel", L"."},
    {0x040E, L"hu-HU", L"hu", L"HU", L"Hungarian", L"Hungary", L","},
    {0x040F, L"is-IS", L"is", L"IS", L"Icelandic", L"Iceland", L","},
    {0x0410, L"it-IT", L"it", L"IT", L"Italian", L"Italy", L","},
    {0x0411, L"ja-JP", L"ja", L"JP", L"Japanese", L"Japan", L"."},
    {0x0412, L"ko-KR", L"ko", L"KR", L"Korean", L"Korea", L"."},
    {0x0413, L"nl-NL", L"nl", L"NL", L"Dutch", L"Netherlands", L","},
    {0x0414, L"nb-NO", L"nb", L"NO", L"Norwegian (Bokm\u00e5l)", L"Norway", L","},
    {0x0415, L"pl-PL", L"pl", L"PL", L"Polish", L"Poland", L","},
    {0x0416, L"pt-BR", L"pt", L"BR", L"Portuguese", L"Brazil", L","},
    {0x0418, L"ro-RO", L"ro", L"RO", L"Romanian", L"Romania", L","},
    {0x0419, L"ru-RU", L"ru", L"RU", L"Russian", L"Russia", L","},
    {0x041A, L"hr-HR", L"hr", L"HR", L"Croatian", L"Croatia", L","},
    {0x041B, L"sk-SK", L"sk", L"SK", L"Slovak", L"Slovakia", L","},
    {0x041D, L"sv-SE", L"sv", L"SE", L"Swedish", L"Sweden", L","},
    {0x041E, L"th-TH", L"th", L"TH", L"Thai", L"Thailand", L"."},
    {0x041F, L"tr-TR", L"tr", L"TR", L"Turkish", L"Turkey", L","},
    {0x0421, L"id-ID", L"id", L"ID", L"Indonesian", L"Indonesia", L","},
    {0x0422, L"uk-UA", L"uk", L"UA", L"Ukrainian", L"Ukraine", L","},
    {0x0423, L"be-BY", L"be", L"BY", L"Belarusian", L"Belarus", L","},
    {0x0424, L"sl-SI", L"sl", L"SI", L"Slovenian", L"Slovenia", L","},
    {0x0425, L"et-EE", L"et", L"EE", L"Estonian", L"Estonia", L","},
    {0x0426, L"lv-LV", L"lv", L"LV", L"Latvian", L"Latvia", L","},
    {0x0427, L"lt-LT", L"lt", L"LT", L"Lithuanian", L"Lithuania", L","},
    {0x042A, L"vi-VN", L"vi", L"VN", L"Vietnamese", L"Vietnam", L","},
    {0x0439, L"hi-IN", L"hi", L"IN", L"Hindi", L"India", L"."},
    {0x043E, L"ms-MY", L"ms", L"MY", L"Malay", L"Malaysia", L"."},
    {0x0804, L"zh-CN", L"zh", L"CN", L"Chinese", L"People's Republic of China", L"."},
    {0x0807, L"de-CH", L"de", L"CH", L"German", L"Switzerland", L"."},
    {0x0809, L"en-GB", L"en", L"GB", L"English", L"United Kingdom", L"."},
    {0x080A, L"es-MX", L"es", L"MX", L"Spanish", L"Mexico", L"."},
    {0x080C, L"fr-BE", L"fr", L"BE", L"French", L"Belgium", L","},
    {0x0810, L"it-CH", L"it", L"CH", L"Italian", L"Switzerland", L"."},
    {0x0813, L"nl-BE", L"nl", L"BE", L"Dutch", L"Belgium", L","},
    {0x0814, L"nn-NO", L"nn", L"NO", L"Norwegian (Nynorsk)", L"Norway", L","},
    {0x0816, L"pt-PT", L"pt", L"PT", L"Portuguese", L"Portugal", L","},
    {0x081A, L"sr-Latn-CS", L"sr", L"CS", L"Serbian", L"Serbia and Montenegro (Former)", L","},
    {0x081D, L"sv-FI", L"sv", L"FI", L"Swedish", L"Finland", L","},
    {0x0C04, L"zh-HK", L"zh", L"HK", L"Chinese", L"Hong Kong S.A.R.", L"."},
    {0x0C07, L"de-AT", L"de", L"AT", L"German", L"Austria", L","},
    {0x0C09, L"en-AU", L"en", L"AU", L"English", L"Australia", L"."},
    {0x0C0A, L"es-ES", L"es", L"ES", L"Spanish", L"Spain", L","},
    {0x0C0C, L"fr-CA", L"fr", L"CA", L"French", L"Canada", L","},
    {0x0C1A, L"sr-Cyrl-CS", L"sr", L"CS", L"Serbian", L"Serbia and Montenegro (Former)", L","},
    {0x1004, L"zh-SG", L"zh", L"SG", L"Chinese", L"Singapore", L"."},
    {0x1007, L"de-LU", L"de", L"LU", L"German", L"Luxembourg", L","},
    {0x1009, L"en-CA", L"en", L"CA", L"English", L"Canada", L"."},
    {0x100C, L"fr-CH", L"fr", L"CH", L"French", L"Switzerland", L"."},
    {0x101A, L"hr-BA", L"hr", L"BA", L"Croatian", L"Bosnia and Herzegovina", L","},
    {0x1404, L"zh-MO", L"zh", L"MO", L"Chinese", L"Macao S.A.R.", L"."},
    {0x1407, L"de-LI", L"de", L"LI", L"German", L"Liechtenstein", L"."},
    {0x1409, L"en-NZ", L"en", L"NZ", L"English", L"New Zealand", L"."},
    {0x140C, L"fr-LU", L"fr", L"LU", L"French", L"Luxembourg", L","},
    {0x141A, L"bs-Latn-BA", L"bs", L"BA", L"Bosnian", L"Bosnia and Herzegovina", L","},
    {0x1809, L"en-IE", L"en", L"IE", L"English", L"Ireland", L"."},
    {0x1C09, L"en-ZA", L"en", L"ZA", L"English", L"South Africa", L"."},
    {0x241A, L"sr-Latn-RS", L"sr", L"RS", L"Serbian", L"Serbia", L","},
    {0x281A, L"sr-Cyrl-RS", L"sr", L"RS", L"Serbian", L"Serbia", L","},
    {0x2C0A, L"es-AR", L"es", L"AR", L"Spanish", L"Argentina", L","},
    {0x4009, L"en-IN", L"en", L"IN", L"English", L"India", L"."},
};

// Locales that differ from a locale above only in their sort order
// (the sort id in bits 16-19 of the LCID).
const LocaleRow kAlternateSorts[] = {
    {0x10407, L"de-DE_phoneb", L"de", L"DE", L"German", L"Germany", L","},
};

// A neutral locale: a language alone. Its facts other than the name and the
// ISO 639 code are those of the language's main locale (Norwegian alone is
// "no", its main locale's language "nb").
struct NeutralRow {
  LCID lcid;
  const wchar_t* name;
  const wchar_t* language;
  LCID main;
};

const NeutralRow kNeutrals[] = {
    {0x0001, L"ar", L"ar", 0x0401},
    {0x0002, L"bg", L"bg", 0x0402},
    {0x0003, L"ca", L"ca", 0x0403},
    {0x0004, L"zh-Hans", L"zh", 0x0804},
    {0x0005, L"cs", L"cs", 0x0405},
    {0x0006, L"da", L"da", 0x0406},
    {0x0007, L"de", L"de", 0x0407},
    {0x0008, L"el", L"el", 0x0408},
    {0x0009, L"en", L"en", 0x0409},
    {0x000A, L"es", L"es", 0x0C0A},
    {0x000B, L"fi", L"fi", 0x040B},
    {0x000C, L"fr", L"fr", 0x040C},
    {0x000D, L"he", L"he", 0x040D},
    {0x000E, L"hu", L"hu", 0x040E},
    {0x000F, L"is", L"is", 0x040F},
    {0x0010, L"it", L"it", 0x0410},
    {0x0011, L"ja", L"ja", 0x0411},
    {0x0012, L"ko", L"ko", 0x0412},
    {0x0013, L"nl", L"nl", 0x0413},
    {0x0014, L"no", L"no", 0x0414},
    {0x0015, L"pl", L"pl", 0x0415},
    {0x0016, L"pt", L"pt", 0x0416},
    {0x0018, L"ro", L"ro", 0x0418},
    {0x0019, L"ru", L"ru", 0x0419},
    {0x001A, L"hr", L"hr", 0x041A},
    {0x001B, L"sk", L"sk", 0x041B},
    {0x001D, L"sv", L"sv", 0x041D},
    {0x001E, L"th", L"th", 0x041E},
    {0x001F, L"tr", L"tr", 0x041F},
    {0x0021, L"id", L"id", 0x0421},
    {0x0022, L"uk", L"uk", 0x0422},
    {0x0023, L"be", L"be", 0x0423},
    {0x0024, L"sl", L"sl", 0x0424},
    {0x0025, L"et", L"et", 0x0425},
    {0x0026, L"lv", L"lv", 0x0426},
    {0x0027, L"lt", L"lt", 0x0427},
    {0x002A, L"vi", L"vi", 0x042A},
    {0x0039, L"hi", L"hi", 0x0439},
    {0x003E, L"ms", L"ms", 0x043E},
    {0x7814, L"nn", L"nn", 0x0814},
    {0x781A, L"bs", L"bs", 0x141A},
    {0x7C04, L"zh-Hant", L"zh", 0x0404},
    {0x7C14, L"nb", L"nb", 0x0414},
    {0x7C1A, L"sr", L"sr", 0x081A},
};

// The invariant locale: culture-independent facts; its name is empty.
const LocaleRow kInvariant = {LOCALE_INVARIANT, L"", L"iv", L"IV", L"Invariant Language", L"Invariant Country", L"."};

constexpr LCID kEnglishUnitedStates = 0x0409;

// Nations of the geographical-location table, by their Windows ids.
struct NationRow {
  GEOID id;
  const wchar_t* iso2;
};

const NationRow kNations[] = {
    {11, L"AR"},  {12, L"AU"},  {14, L"AT"},  {21, L"BE"},  {25, L"BA"},  {29, L"BY"},  {32, L"BR"},
    {35, L"BG"},  {39, L"CA"},  {45, L"CN"},  {46, L"CL"},  {51, L"CO"},  {61, L"DK"},  {67, L"EG"},
    {68, L"IE"},  {70, L"EE"},  {75, L"CZ"},  {77, L"FI"},  {84, L"FR"},  {94, L"DE"},  {98, L"GR"},
    {104, L"HK"}, {108, L"HR"}, {109, L"HU"}, {110, L"IS"}, {111, L"ID"}, {113, L"IN"}, {117, L"IL"},
    {118, L"IT"}, {122, L"JP"}, {134, L"KR"}, {140, L"LV"}, {141, L"LT"}, {143, L"SK"}, {145, L"LI"},
    {147, L"LU"}, {151, L"MO"}, {166, L"MX"}, {167, L"MY"}, {176, L"NL"}, {177, L"NO"}, {183, L"NZ"},
    {191, L"PL"}, {193, L"PT"}, {200, L"RO"}, {203, L"RU"}, {205, L"SA"}, {209, L"ZA"}, {212, L"SI"},
    {215, L"SG"}, {217, L"ES"}, {221, L"SE"}, {223, L"CH"}, {227, L"TH"}, {235, L"TR"}, {237, L"TW"},
    {241, L"UA"}, {242, L"GB"}, {244, L"US"}, {251, L"VN"}, {269, L"CS"}, {271, L"RS"},
};

bool EqualNoCase(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != L'\0'; ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return i == a.size() && b[i] == L'\0';
}

const LocaleRow* FindSpecific(LCID lcid) {
  for (const auto& row : kLocales)
    if (row.lcid == lcid) return &row;
  for (const auto& row : kAlternateSorts)
    if (row.lcid == lcid) return &row;
  return nullptr;
}

const NeutralRow* FindNeutral(LCID lcid) {
  for (const auto& row : kNeutrals)
    if (row.lcid == lcid) return &row;
  return nullptr;
}

// The specific locale a name stands for: the table's name (any case); the
// main locale of a neutral name (de, zh-Hant); the name without its script
// (zh-Hant-TW is zh-TW), or the first locale of a language and script
// (sr-Cyrl); else the main locale of its language. 0 when the language is
// unknown.
LCID ResolveName(const std::wstring& name) {
  for (const auto& row : kLocales)
    if (EqualNoCase(name, row.name)) return row.lcid;
  for (const auto& row : kAlternateSorts)
    if (EqualNoCase(name, row.name)) return row.lcid;
  for (const auto& row : kNeutrals)
    if (EqualNoCase(name, row.name)) return row.main;

  const size_t dash = name.find(L'-');
  const std::wstring language = name.substr(0, dash);
  if (dash != std::wstring::npos) {
    const size_t next = name.find(L'-', dash + 1);
    const size_t scriptLength = (next == std::wstring::npos ? name.size() : next) - dash - 1;
    if (scriptLength == 4 && next != std::wstring::npos) {
      const std::wstring withoutScript = language + name.substr(next);
      for (const auto& row : kLocales)
        if (EqualNoCase(withoutScript, row.name)) return row.lcid;
    } else if (scriptLength == 4) {
      const std::wstring prefix = name + L"-";
      for (const auto& row : kLocales)
        if (EqualNoCase(prefix, std::wstring(row.name).substr(0, prefix.size()).c_str())) return row.lcid;
    }
  }
  for (const auto& row : kNeutrals) {
    const LocaleRow* main = FindSpecific(row.main);
    if (EqualNoCase(language, row.language) || (main && EqualNoCase(language, main->language))) return row.main;
  }
  return 0;
}

std::wstring Widen(const std::string& text) {
  // Locale names are ASCII; anything else cannot name a locale of the table.
  std::wstring wide;
  for (const unsigned char c : text) wide += c < 0x80 ? static_cast<wchar_t>(c) : L'?';
  return wide;
}

// A POSIX locale name (de_DE.UTF-8@euro) as a Windows locale name (de-DE).
std::wstring PosixToWindowsName(const std::string& posix) {
  std::string text = posix;
  std::string modifier;
  const size_t at = text.find('@');
  if (at != std::string::npos) {
    modifier = text.substr(at + 1);
    text.erase(at);
  }
  const size_t dot = text.find('.');
  if (dot != std::string::npos) text.erase(dot);
  if (text.empty() || text == "C" || text == "POSIX") return L"en-US";

  std::string language = text;
  std::string region;
  const size_t underscore = text.find('_');
  if (underscore != std::string::npos) {
    language = text.substr(0, underscore);
    region = text.substr(underscore + 1);
  }
  std::string name = language;
  if (modifier == "latin") name += "-Latn";
  if (modifier == "cyrillic") name += "-Cyrl";
  if (!region.empty()) name += "-" + region;
  return Widen(name);
}

// The first of the variables that is set and not empty; null when none is.
const char* FirstSet(std::initializer_list<const char*> variables) {
  for (const char* variable : variables) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return nullptr;
}

LCID ResolveOrDefault(const std::wstring& name) {
  const LCID lcid = ResolveName(name);
  return lcid ? lcid : kEnglishUnitedStates;
}

// A preference list as the table's locales, in order and without repeats.
// Names of unknown languages are dropped.
std::vector<LCID> ResolveList(const std::vector<std::wstring>& names) {
  std::vector<LCID> result;
  for (const auto& name : names) {
    const LCID lcid = ResolveName(name);
    if (lcid == 0) continue;
    bool seen = false;
    for (const LCID earlier : result) seen = seen || earlier == lcid;
    if (!seen) result.push_back(lcid);
  }
  return result;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t colon = text.find(':', start);
    const std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!part.empty()) parts.push_back(part);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

std::vector<LCID> UserUILanguages() {
  if (const char* list = std::getenv("LANGUAGE")) {
    std::vector<std::wstring> names;
    for (const auto& part : SplitList(list)) names.push_back(PosixToWindowsName(part));
    const std::vector<LCID> languages = ResolveList(names);
    if (!languages.empty()) return languages;
  }
  const char* single = FirstSet({"LC_ALL", "LC_MESSAGES", "LANG"});
  return {ResolveOrDefault(PosixToWindowsName(single ? single : ""))};
}

std::vector<LCID> SystemUILanguages() {
  std::string value;
  if (platform::ReadSystemSetting("uilanguage", value)) {
    std::vector<std::wstring> names;
    for (const auto& part : SplitList(value)) names.push_back(PosixToWindowsName(part));
    const std::vector<LCID> languages = ResolveList(names);
    if (!languages.empty()) return languages;
  }
  return {kEnglishUnitedStates};
}

// The text the user's locale is read from: the first of the variables that
// is set, empty when none is. The locale follows from this text alone.
const char* UserLocaleSetting() {
  const char* value = FirstSet({"LC_ALL", "LC_NUMERIC", "LANG"});
  return value ? value : "";
}

LCID LocaleOfSetting(const char* setting) { return ResolveOrDefault(PosixToWindowsName(setting)); }

LCID UserDefaultLocale() { return LocaleOfSetting(UserLocaleSetting()); }

LCID SystemDefaultLocale() {
  std::string value;
  if (!platform::ReadSystemSetting("locale", value)) return kEnglishUnitedStates;
  return ResolveOrDefault(PosixToWindowsName(value));
}

// Copies a text with its NUL as the locale functions do: the size needed
// for size 0, else the characters written, 0 when it does not fit.
int CopyOut(const std::wstring& text, LPWSTR data, int size) {
  const int needed = static_cast<int>(text.size()) + 1;
  if (size < 0 || (size > 0 && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size == 0) return needed;
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  text.copy(data, text.size());
  data[text.size()] = L'\0';
  return needed;
}

std::wstring HexLangId(LCID lcid) {
  wchar_t text[8];
  std::swprintf(text, 8, L"%04X", static_cast<unsigned>(LANGIDFROMLCID(lcid)));
  return text;
}

BOOL ReportUILanguages(const std::vector<LCID>& languages, DWORD flags, DWORD extraFlags, PULONG count,
                       PZZWSTR buffer, PULONG bufferSize) {
  if ((flags & ~(MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME | extraFlags)) != 0 ||
      (flags & (MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME)) == (MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME) || !count ||
      !bufferSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring list;
  for (const LCID lcid : languages) {
    list += (flags & MUI_LANGUAGE_ID) ? HexLangId(lcid) : std::wstring(FindSpecific(lcid)->name);
    list += L'\0';
  }
  list += L'\0';
  const ULONG needed = static_cast<ULONG>(list.size());
  if (!buffer && *bufferSize == 0) {
    *bufferSize = needed;
    *count = static_cast<ULONG>(languages.size());
    return TRUE;
  }
  if (!buffer || *bufferSize < needed) {
    *bufferSize = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  list.copy(buffer, list.size());
  *bufferSize = needed;
  *count = static_cast<ULONG>(languages.size());
  return TRUE;
}

thread_local std::vector<std::wstring> t_threadLanguages;

constexpr size_t kMaxThreadLanguages = 5;

const NationRow* FindNation(GEOID id) {
  for (const auto& row : kNations)
    if (row.id == id) return &row;
  return nullptr;
}

}  // namespace

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
  if (locale == LOCALE_NEUTRAL || locale == LOCALE_USER_DEFAULT || locale == LOCALE_CUSTOM_DEFAULT)
    locale = UserDefaultLocale();
  else if (locale == LOCALE_SYSTEM_DEFAULT)
    locale = SystemDefaultLocale();

  const LocaleRow* row = nullptr;
  const NeutralRow* neutral = nullptr;
  const wchar_t* name = nullptr;
  if (locale == LOCALE_INVARIANT) {
    row = &kInvariant;
  } else if ((neutral = FindNeutral(locale)) != nullptr) {
    row = FindSpecific(neutral->main);
    name = neutral->name;
  } else {
    row = FindSpecific(locale);
  }
  if (!row) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!name) name = row->name;

  const wchar_t* text = nullptr;
  switch (type & ~(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP)) {
    case LOCALE_SISO639LANGNAME: text = neutral ? neutral->language : row->language; break;
    case LOCALE_SISO3166CTRYNAME: text = row->country; break;
    case LOCALE_SDECIMAL: text = row->decimal; break;
    case LOCALE_SNAME: text = name; break;
    case LOCALE_SENGLANGUAGE: text = row->englishLanguage; break;
    case LOCALE_SENGCOUNTRY: text = row->englishCountry; break;
    default: {
      char what[64];
      std::snprintf(what, sizeof what, "locale information type 0x%X", static_cast<unsigned>(type));
      platform::FailUnsupported("GetLocaleInfoW", what, ERROR_NOT_SUPPORTED);
      return 0;
    }
  }
  return CopyOut(text, data, size);
}

BOOL EnumSystemLocalesW(LOCALE_ENUMPROCW callback, DWORD flags) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD sets = flags & (LCID_INSTALLED | LCID_SUPPORTED);
  if ((flags & ~(LCID_INSTALLED | LCID_SUPPORTED | LCID_ALTERNATE_SORTS)) != 0 ||
      sets == (LCID_INSTALLED | LCID_SUPPORTED) || flags == 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  auto report = [callback](LCID lcid) {
    wchar_t text[16];
    std::swprintf(text, 16, L"%08X", static_cast<unsigned>(lcid));
    return callback(text) != FALSE;
  };
  if (sets != 0) {
    for (const auto& row : kLocales)
      if (!report(row.lcid)) return TRUE;
  }
  if (flags & LCID_ALTERNATE_SORTS) {
    for (const auto& row : kAlternateSorts)
      if (!report(row.lcid)) return TRUE;
  }
  return TRUE;
}

LCID GetUserDefaultLCID() { return UserDefaultLocale(); }

LCID GetSystemDefaultLCID() { return SystemDefaultLocale(); }

LANGID GetUserDefaultUILanguage() { return LANGIDFROMLCID(UserUILanguages().front()); }

LANGID GetSystemDefaultUILanguage() { return LANGIDFROMLCID(SystemUILanguages().front()); }

int GetUserDefaultLocaleName(LPWSTR localeName, int size) {
  return CopyOut(FindSpecific(UserDefaultLocale())->name, localeName, size);
}

int GetSystemDefaultLocaleName(LPWSTR localeName, int size) {
  return CopyOut(FindSpecific(SystemDefaultLocale())->name, localeName, size);
}

BOOL GetUserPreferredUILanguages(DWORD flags, PULONG languageCount, PZZWSTR languages, PULONG bufferSize) {
  return ReportUILanguages(UserUILanguages(), flags, 0, languageCount, languages, bufferSize);
}

BOOL GetSystemPreferredUILanguages(DWORD flags, PULONG languageCount, PZZWSTR languages, PULONG bufferSize) {
  // The stored list and the validated one are the same here.
  constexpr DWORD kMachineLanguageSettings = 0x400;
  return ReportUILanguages(SystemUILanguages(), flags, kMachineLanguageSettings, languageCount, languages,
                           bufferSize);
}

BOOL SetThreadPreferredUILanguages(DWORD flags, PCZZWSTR languages, PULONG languageCount) {
  if (flags & (MUI_RESET_FILTERS | MUI_CONSOLE_FILTER | MUI_COMPLEX_SCRIPT_FILTER)) {
    platform::FailUnsupported("SetThreadPreferredUILanguages", "language filtering", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if ((flags & ~(MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME)) != 0 ||
      (flags & (MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME)) == (MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!languages || languages[0] == L'\0') {
    t_threadLanguages.clear();
    if (languageCount) *languageCount = 0;
    return TRUE;
  }
  std::vector<std::wstring> chosen;
  for (const wchar_t* entry = languages; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const LocaleRow* row = nullptr;
    if (flags & MUI_LANGUAGE_ID) {
      wchar_t* end = nullptr;
      const unsigned long id = std::wcstoul(entry, &end, 16);
      if (std::wcslen(entry) == 4 && *end == L'\0') {
        const NeutralRow* neutral = FindNeutral(id);
        row = FindSpecific(neutral ? neutral->main : id);
      }
    } else {
      const LCID lcid = ResolveName(entry);
      if (lcid) row = FindSpecific(lcid);
    }
    if (!row) continue;
    bool seen = false;
    for (const auto& earlier : chosen) seen = seen || earlier == row->name;
    if (!seen && chosen.size() < kMaxThreadLanguages) chosen.push_back(row->name);
  }
  if (chosen.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_threadLanguages = chosen;
  if (languageCount) *languageCount = static_cast<ULONG>(chosen.size());
  return TRUE;
}

GEOID GetUserGeoID(GEOCLASS geoClass) {
  if (geoClass != GEOCLASS_NATION) return GEOID_NOT_AVAILABLE;
  const std::wstring country = FindSpecific(UserDefaultLocale())->country;
  for (const auto& nation : kNations)
    if (country == nation.iso2) return nation.id;
  return GEOID_NOT_AVAILABLE;
}

int GetGeoInfoW(GEOID location, GEOTYPE type, LPWSTR data, int size, LANGID) {
  const NationRow* nation = FindNation(location);
  if (!nation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  switch (type) {
    case GEO_ISO2: return CopyOut(nation->iso2, data, size);
    case GEO_NATION: return CopyOut(std::to_wstring(nation->id), data, size);
    default: {
      char what[64];
      std::snprintf(what, sizeof what, "geographical information type %u", static_cast<unsigned>(type));
      platform::FailUnsupported("GetGeoInfoW", what, ERROR_NOT_SUPPORTED);
      return 0;
    }
  }
}

// --- Collation -----------------------------------------------------------------
//
// CompareStringW turns each text into a sort key and compares the keys. A key
// is a list of collation elements, each with a primary weight (which symbol,
// digit or letter) and a secondary one (its accents), and the list of the
// hyphens and apostrophes with their places among the elements, which the
// word sort weighs only when everything else is equal. Primaries are
// compared first, then secondaries, then those marks; case plays no part,
// since the text is lower-cased first.
//
// Case maps and letter classes come from the C library's C.UTF-8 locale,
// held apart from the process's own locale, so that a comparison gives the
// same answer in every program whatever its environment.

namespace {

// A lower-case letter that is a base letter with one or two combining marks,
// from Unicode's canonical decompositions (Latin, Greek, and the Cyrillic
// io), the marks in their canonical order. Sorted by letter.
struct Decomposition {
  wchar_t letter;
  wchar_t base;
  wchar_t mark;
  wchar_t secondMark;  // 0: none
};

constexpr Decomposition kDecompositions[] = {
    {0x00E0, L'a', 0x300, 0x000}, {0x00E1, L'a', 0x301, 0x000}, {0x00E2, L'a', 0x302, 0x000},
    {0x00E3, L'a', 0x303, 0x000}, {0x00E4, L'a', 0x308, 0x000}, {0x00E5, L'a', 0x30A, 0x000},
    {0x00E7, L'c', 0x327, 0x000}, {0x00E8, L'e', 0x300, 0x000}, {0x00E9, L'e', 0x301, 0x000},
    {0x00EA, L'e', 0x302, 0x000}, {0x00EB, L'e', 0x308, 0x000}, {0x00EC, L'i', 0x300, 0x000},
    {0x00ED, L'i', 0x301, 0x000}, {0x00EE, L'i', 0x302, 0x000}, {0x00EF, L'i', 0x308, 0x000},
    {0x00F1, L'n', 0x303, 0x000}, {0x00F2, L'o', 0x300, 0x000}, {0x00F3, L'o', 0x301, 0x000},
    {0x00F4, L'o', 0x302, 0x000}, {0x00F5, L'o', 0x303, 0x000}, {0x00F6, L'o', 0x308, 0x000},
    {0x00F9, L'u', 0x300, 0x000}, {0x00FA, L'u', 0x301, 0x000}, {0x00FB, L'u', 0x302, 0x000},
    {0x00FC, L'u', 0x308, 0x000}, {0x00FD, L'y', 0x301, 0x000}, {0x00FF, L'y', 0x308, 0x000},
    {0x0101, L'a', 0x304, 0x000}, {0x0103, L'a', 0x306, 0x000}, {0x0105, L'a', 0x328, 0x000},
    {0x0107, L'c', 0x301, 0x000}, {0x0109, L'c', 0x302, 0x000}, {0x010B, L'c', 0x307, 0x000},
    {0x010D, L'c', 0x30C, 0x000}, {0x010F, L'd', 0x30C, 0x000}, {0x0113, L'e', 0x304, 0x000},
    {0x0115, L'e', 0x306, 0x000}, {0x0117, L'e', 0x307, 0x000}, {0x0119, L'e', 0x328, 0x000},
    {0x011B, L'e', 0x30C, 0x000}, {0x011D, L'g', 0x302, 0x000}, {0x011F, L'g', 0x306, 0x000},
    {0x0121, L'g', 0x307, 0x000}, {0x0123, L'g', 0x327, 0x000}, {0x0125, L'h', 0x302, 0x000},
    {0x0129, L'i', 0x303, 0x000}, {0x012B, L'i', 0x304, 0x000}, {0x012D, L'i', 0x306, 0x000},
    {0x012F, L'i', 0x328, 0x000}, {0x0135, L'j', 0x302, 0x000}, {0x0137, L'k', 0x327, 0x000},
    {0x013A, L'l', 0x301, 0x000}, {0x013C, L'l', 0x327, 0x000}, {0x013E, L'l', 0x30C, 0x000},
    {0x0144, L'n', 0x301, 0x000}, {0x0146, L'n', 0x327, 0x000}, {0x0148, L'n', 0x30C, 0x000},
    {0x014D, L'o', 0x304, 0x000}, {0x014F, L'o', 0x306, 0x000}, {0x0151, L'o', 0x30B, 0x000},
    {0x0155, L'r', 0x301, 0x000}, {0x0157, L'r', 0x327, 0x000}, {0x0159, L'r', 0x30C, 0x000},
    {0x015B, L's', 0x301, 0x000}, {0x015D, L's', 0x302, 0x000}, {0x015F, L's', 0x327, 0x000},
    {0x0161, L's', 0x30C, 0x000}, {0x0163, L't', 0x327, 0x000}, {0x0165, L't', 0x30C, 0x000},
    {0x0169, L'u', 0x303, 0x000}, {0x016B, L'u', 0x304, 0x000}, {0x016D, L'u', 0x306, 0x000},
    {0x016F, L'u', 0x30A, 0x000}, {0x0171, L'u', 0x30B, 0x000}, {0x0173, L'u', 0x328, 0x000},
    {0x0175, L'w', 0x302, 0x000}, {0x0177, L'y', 0x302, 0x000}, {0x017A, L'z', 0x301, 0x000},
    {0x017C, L'z', 0x307, 0x000}, {0x017E, L'z', 0x30C, 0x000}, {0x01A1, L'o', 0x31B, 0x000},
    {0x01B0, L'u', 0x31B, 0x000}, {0x01CE, L'a', 0x30C, 0x000}, {0x01D0, L'i', 0x30C, 0x000},
    {0x01D2, L'o', 0x30C, 0x000}, {0x01D4, L'u', 0x30C, 0x000}, {0x01D6, L'u', 0x308, 0x304},
    {0x01D8, L'u', 0x308, 0x301}, {0x01DA, L'u', 0x308, 0x30C}, {0x01DC, L'u', 0x308, 0x300},
    {0x01DF, L'a', 0x308, 0x304}, {0x01E1, L'a', 0x307, 0x304}, {0x01E7, L'g', 0x30C, 0x000},
    {0x01E9, L'k', 0x30C, 0x000}, {0x01EB, L'o', 0x328, 0x000}, {0x01ED, L'o', 0x328, 0x304},
    {0x01F0, L'j', 0x30C, 0x000}, {0x01F5, L'g', 0x301, 0x000}, {0x01F9, L'n', 0x300, 0x000},
    {0x01FB, L'a', 0x30A, 0x301}, {0x0201, L'a', 0x30F, 0x000}, {0x0203, L'a', 0x311, 0x000},
    {0x0205, L'e', 0x30F, 0x000}, {0x0207, L'e', 0x311, 0x000}, {0x0209, L'i', 0x30F, 0x000},
    {0x020B, L'i', 0x311, 0x000}, {0x020D, L'o', 0x30F, 0x000}, {0x020F, L'o', 0x311, 0x000},
    {0x0211, L'r', 0x30F, 0x000}, {0x0213, L'r', 0x311, 0x000}, {0x0215, L'u', 0x30F, 0x000},
    {0x0217, L'u', 0x311, 0x000}, {0x0219, L's', 0x326, 0x000}, {0x021B, L't', 0x326, 0x000},
    {0x021F, L'h', 0x30C, 0x000}, {0x0227, L'a', 0x307, 0x000}, {0x0229, L'e', 0x327, 0x000},
    {0x022B, L'o', 0x308, 0x304}, {0x022D, L'o', 0x303, 0x304}, {0x022F, L'o', 0x307, 0x000},
    {0x0231, L'o', 0x307, 0x304}, {0x0233, L'y', 0x304, 0x000}, {0x0390, 0x03B9, 0x308, 0x301},
    {0x03AC, 0x03B1, 0x301, 0x000}, {0x03AD, 0x03B5, 0x301, 0x000}, {0x03AE, 0x03B7, 0x301, 0x000},
    {0x03AF, 0x03B9, 0x301, 0x000}, {0x03B0, 0x03C5, 0x308, 0x301}, {0x03CA, 0x03B9, 0x308, 0x000},
    {0x03CB, 0x03C5, 0x308, 0x000}, {0x03CC, 0x03BF, 0x301, 0x000}, {0x03CD, 0x03C5, 0x301, 0x000},
    {0x03CE, 0x03C9, 0x301, 0x000}, {0x0451, 0x0435, 0x308, 0x000}, {0x1E01, L'a', 0x325, 0x000},
    {0x1E03, L'b', 0x307, 0x000}, {0x1E05, L'b', 0x323, 0x000}, {0x1E07, L'b', 0x331, 0x000},
    {0x1E09, L'c', 0x327, 0x301}, {0x1E0B, L'd', 0x307, 0x000}, {0x1E0D, L'd', 0x323, 0x000},
    {0x1E0F, L'd', 0x331, 0x000}, {0x1E11, L'd', 0x327, 0x000}, {0x1E13, L'd', 0x32D, 0x000},
    {0x1E15, L'e', 0x304, 0x300}, {0x1E17, L'e', 0x304, 0x301}, {0x1E19, L'e', 0x32D, 0x000},
    {0x1E1B, L'e', 0x330, 0x000}, {0x1E1D, L'e', 0x327, 0x306}, {0x1E1F, L'f', 0x307, 0x000},
    {0x1E21, L'g', 0x304, 0x000}, {0x1E23, L'h', 0x307, 0x000}, {0x1E25, L'h', 0x323, 0x000},
    {0x1E27, L'h', 0x308, 0x000}, {0x1E29, L'h', 0x327, 0x000}, {0x1E2B, L'h', 0x32E, 0x000},
    {0x1E2D, L'i', 0x330, 0x000}, {0x1E2F, L'i', 0x308, 0x301}, {0x1E31, L'k', 0x301, 0x000},
    {0x1E33, L'k', 0x323, 0x000}, {0x1E35, L'k', 0x331, 0x000}, {0x1E37, L'l', 0x323, 0x000},
    {0x1E39, L'l', 0x323, 0x304}, {0x1E3B, L'l', 0x331, 0x000}, {0x1E3D, L'l', 0x32D, 0x000},
    {0x1E3F, L'm', 0x301, 0x000}, {0x1E41, L'm', 0x307, 0x000}, {0x1E43, L'm', 0x323, 0x000},
    {0x1E45, L'n', 0x307, 0x000}, {0x1E47, L'n', 0x323, 0x000}, {0x1E49, L'n', 0x331, 0x000},
    {0x1E4B, L'n', 0x32D, 0x000}, {0x1E4D, L'o', 0x303, 0x301}, {0x1E4F, L'o', 0x303, 0x308},
    {0x1E51, L'o', 0x304, 0x300}, {0x1E53, L'o', 0x304, 0x301}, {0x1E55, L'p', 0x301, 0x000},
    {0x1E57, L'p', 0x307, 0x000}, {0x1E59, L'r', 0x307, 0x000}, {0x1E5B, L'r', 0x323, 0x000},
    {0x1E5D, L'r', 0x323, 0x304}, {0x1E5F, L'r', 0x331, 0x000}, {0x1E61, L's', 0x307, 0x000},
    {0x1E63, L's', 0x323, 0x000}, {0x1E65, L's', 0x301, 0x307}, {0x1E67, L's', 0x30C, 0x307},
    {0x1E69, L's', 0x323, 0x307}, {0x1E6B, L't', 0x307, 0x000}, {0x1E6D, L't', 0x323, 0x000},
    {0x1E6F, L't', 0x331, 0x000}, {0x1E71, L't', 0x32D, 0x000}, {0x1E73, L'u', 0x324, 0x000},
    {0x1E75, L'u', 0x330, 0x000}, {0x1E77, L'u', 0x32D, 0x000}, {0x1E79, L'u', 0x303, 0x301},
    {0x1E7B, L'u', 0x304, 0x308}, {0x1E7D, L'v', 0x303, 0x000}, {0x1E7F, L'v', 0x323, 0x000},
    {0x1E81, L'w', 0x300, 0x000}, {0x1E83, L'w', 0x301, 0x000}, {0x1E85, L'w', 0x308, 0x000},
    {0x1E87, L'w', 0x307, 0x000}, {0x1E89, L'w', 0x323, 0x000}, {0x1E8B, L'x', 0x307, 0x000},
    {0x1E8D, L'x', 0x308, 0x000}, {0x1E8F, L'y', 0x307, 0x000}, {0x1E91, L'z', 0x302, 0x000},
    {0x1E93, L'z', 0x323, 0x000}, {0x1E95, L'z', 0x331, 0x000}, {0x1E96, L'h', 0x331, 0x000},
    {0x1E97, L't', 0x308, 0x000}, {0x1E98, L'w', 0x30A, 0x000}, {0x1E99, L'y', 0x30A, 0x000},
    {0x1EA1, L'a', 0x323, 0x000}, {0x1EA3, L'a', 0x309, 0x000}, {0x1EA5, L'a', 0x302, 0x301},
    {0x1EA7, L'a', 0x302, 0x300}, {0x1EA9, L'a', 0x302, 0x309}, {0x1EAB, L'a', 0x302, 0x303},
    {0x1EAD, L'a', 0x323, 0x302}, {0x1EAF, L'a', 0x306, 0x301}, {0x1EB1, L'a', 0x306, 0x300},
    {0x1EB3, L'a', 0x306, 0x309}, {0x1EB5, L'a', 0x306, 0x303}, {0x1EB7, L'a', 0x323, 0x306},
    {0x1EB9, L'e', 0x323, 0x000}, {0x1EBB, L'e', 0x309, 0x000}, {0x1EBD, L'e', 0x303, 0x000},
    {0x1EBF, L'e', 0x302, 0x301}, {0x1EC1, L'e', 0x302, 0x300}, {0x1EC3, L'e', 0x302, 0x309},
    {0x1EC5, L'e', 0x302, 0x303}, {0x1EC7, L'e', 0x323, 0x302}, {0x1EC9, L'i', 0x309, 0x000},
    {0x1ECB, L'i', 0x323, 0x000}, {0x1ECD, L'o', 0x323, 0x000}, {0x1ECF, L'o', 0x309, 0x000},
    {0x1ED1, L'o', 0x302, 0x301}, {0x1ED3, L'o', 0x302, 0x300}, {0x1ED5, L'o', 0x302, 0x309},
    {0x1ED7, L'o', 0x302, 0x303}, {0x1ED9, L'o', 0x323, 0x302}, {0x1EDB, L'o', 0x31B, 0x301},
    {0x1EDD, L'o', 0x31B, 0x300}, {0x1EDF, L'o', 0x31B, 0x309}, {0x1EE1, L'o', 0x31B, 0x303},
    {0x1EE3, L'o', 0x31B, 0x323}, {0x1EE5, L'u', 0x323, 0x000}, {0x1EE7, L'u', 0x309, 0x000},
    {0x1EE9, L'u', 0x31B, 0x301}, {0x1EEB, L'u', 0x31B, 0x300}, {0x1EED, L'u', 0x31B, 0x309},
    {0x1EEF, L'u', 0x31B, 0x303}, {0x1EF1, L'u', 0x31B, 0x323}, {0x1EF3, L'y', 0x300, 0x000},
    {0x1EF5, L'y', 0x323, 0x000}, {0x1EF7, L'y', 0x309, 0x000}, {0x1EF9, L'y', 0x303, 0x000},
};

constexpr bool DecompositionsAreSorted() {
  for (size_t i = 1; i < sizeof kDecompositions / sizeof kDecompositions[0]; ++i)
    if (kDecompositions[i - 1].letter >= kDecompositions[i].letter) return false;
  return true;
}
static_assert(DecompositionsAreSorted(), "FindDecomposition searches the table by halves");

// Primary weights, by group: symbols (whitespace and punctuation among them)
// before digits before Latin letters before the letters of other scripts.
// Each letter leaves kPlaces - 1 primaries free behind it for the letters an
// alphabet puts after it (Swedish puts three after z).
constexpr uint32_t kSymbolPrimaries = 0x100;  // + code point; the ASCII symbols come first
constexpr uint32_t kDigitPrimaries = 0x200000;
constexpr uint32_t kLatinPrimaries = 0x300000;
constexpr uint32_t kLetterPrimaries = 0x400000;
constexpr uint32_t kPlaces = 32;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// The ASCII symbols in the order of the Windows sort: whitespace, then
// punctuation, then the mathematical signs. Hyphen and apostrophe are not
// among them: the word sort weighs them apart.
constexpr const wchar_t kAsciiSymbolOrder[] = L"\t\n\v\f\r !\"#$%&()*,./:;?@[\\]^_`{|}~+<=>";

// Secondary weights: a combining mark weighs its offset in the block of
// combining diacritical marks (1 to 0x70); the differences below are no
// such mark. An element's secondary weight is its marks in order, seven bits
// each.
constexpr uint32_t kStrokeWeight = 0x71;
constexpr uint32_t kEthWeight = 0x72;
constexpr uint32_t kMiddleDotWeight = 0x73;
constexpr uint32_t kLongSWeight = 0x74;
constexpr uint32_t kFinalFormWeight = 0x75;
constexpr uint32_t kMarkBits = 7;
constexpr uint32_t kMaxMarks = 4;
constexpr wchar_t kFirstCombiningMark = 0x0300;
constexpr wchar_t kLastCombiningMark = 0x036F;

// A letter that sorts as a base letter with a difference no combining mark
// describes.
struct MarkedLetter {
  wchar_t letter;
  wchar_t base;
  uint32_t weight;
};

const MarkedLetter kMarkedLetters[] = {
    {0x00F0, L'd', kEthWeight},         // eth
    {0x00F8, L'o', kStrokeWeight},      // o with stroke
    {0x0111, L'd', kStrokeWeight},      // d with stroke
    {0x0127, L'h', kStrokeWeight},      // h with stroke
    {0x0140, L'l', kMiddleDotWeight},   // l with middle dot
    {0x0142, L'l', kStrokeWeight},      // l with stroke
    {0x0167, L't', kStrokeWeight},      // t with stroke
    {0x017F, L's', kLongSWeight},       // long s
    {0x0180, L'b', kStrokeWeight},      // b with stroke
    {0x03C2, 0x03C3, kFinalFormWeight}, // final sigma
};

// A letter that sorts as two: the ligatures and the sharp s.
struct Expansion {
  wchar_t letter;
  const wchar_t* letters;
};

const Expansion kExpansions[] = {
    {0x00DF, L"ss"},  // sharp s
    {0x00E6, L"ae"},  // ae
    {0x0133, L"ij"},  // ij
    {0x0153, L"oe"},  // oe
};

// A letter (or a run of letters sorted as one, like Czech "ch") that an
// alphabet places after one of its letters: `place` 1, 2 ... behind it, or 0
// for the letter's own place. `variant` is a second-level difference from
// the others of the same place (Swedish sorts ae among the a with
// diaeresis). Letters are lower-case and composed.
struct TailoredLetter {
  const wchar_t* letters;
  wchar_t after;
  uint32_t place;
  uint32_t variant;
};

// Every locale's: dotless i after i, thorn after z.
const TailoredLetter kRootLetters[] = {
    {L"\u0131", L'i', 1, 0},
    {L"\u00FE", L'z', 16, 0},
};

// Danish and Norwegian: ae, o with stroke, a with ring after z.
const TailoredLetter kDanishNorwegian[] = {
    {L"\u00E6", L'z', 1, 0}, {L"\u00E4", L'z', 1, 1}, {L"\u00F8", L'z', 2, 0},
    {L"\u00F6", L'z', 2, 1}, {L"\u00E5", L'z', 3, 0},
};
// Swedish and Finnish: a with ring, a with diaeresis, o with diaeresis after z.
const TailoredLetter kSwedishFinnish[] = {
    {L"\u00E5", L'z', 1, 0}, {L"\u00E4", L'z', 2, 0}, {L"\u00E6", L'z', 2, 1},
    {L"\u00F6", L'z', 3, 0}, {L"\u00F8", L'z', 3, 1},
};
const TailoredLetter kIcelandic[] = {
    {L"\u00E1", L'a', 1, 0}, {L"\u00F0", L'd', 1, 0}, {L"\u00E9", L'e', 1, 0}, {L"\u00ED", L'i', 1, 0},
    {L"\u00F3", L'o', 1, 0}, {L"\u00FA", L'u', 1, 0}, {L"\u00FD", L'y', 1, 0}, {L"\u00FE", L'z', 1, 0},
    {L"\u00E6", L'z', 2, 0}, {L"\u00F6", L'z', 3, 0},
};
const TailoredLetter kSpanish[] = {
    {L"\u00F1", L'n', 1, 0},
};
// Turkish: dotless i between h and i.
const TailoredLetter kTurkish[] = {
    {L"\u00E7", L'c', 1, 0}, {L"\u011F", L'g', 1, 0}, {L"\u0131", L'h', 1, 0},
    {L"\u00F6", L'o', 1, 0}, {L"\u015F", L's', 1, 0}, {L"\u00FC", L'u', 1, 0},
};
const TailoredLetter kPolish[] = {
    {L"\u0105", L'a', 1, 0}, {L"\u0107", L'c', 1, 0}, {L"\u0119", L'e', 1, 0},
    {L"\u0142", L'l', 1, 0}, {L"\u0144", L'n', 1, 0}, {L"\u00F3", L'o', 1, 0},
    {L"\u015B", L's', 1, 0}, {L"\u017A", L'z', 1, 0}, {L"\u017C", L'z', 2, 0},
};
const TailoredLetter kCzech[] = {
    {L"\u010D", L'c', 1, 0}, {L"ch", L'h', 1, 0}, {L"\u0159", L'r', 1, 0},
    {L"\u0161", L's', 1, 0}, {L"\u017E", L'z', 1, 0},
};
const TailoredLetter kSlovak[] = {
    {L"\u00E4", L'a', 1, 0}, {L"\u010D", L'c', 1, 0}, {L"ch", L'h', 1, 0},
    {L"\u00F4", L'o', 1, 0}, {L"\u0161", L's', 1, 0}, {L"\u017E", L'z', 1, 0},
};
// Croatian, Bosnian and Serbian in Latin script.
const TailoredLetter kCroatian[] = {
    {L"\u010D", L'c', 1, 0}, {L"\u0107", L'c', 2, 0}, {L"d\u017E", L'd', 1, 0}, {L"\u0111", L'd', 2, 0},
    {L"lj", L'l', 1, 0},     {L"nj", L'n', 1, 0},     {L"\u0161", L's', 1, 0},  {L"\u017E", L'z', 1, 0},
};
const TailoredLetter kSlovenian[] = {
    {L"\u010D", L'c', 1, 0}, {L"\u0161", L's', 1, 0}, {L"\u017E", L'z', 1, 0},
};
const TailoredLetter kRomanian[] = {
    {L"\u0103", L'a', 1, 0}, {L"\u00E2", L'a', 2, 0}, {L"\u00EE", L'i', 1, 0}, {L"\u0219", L's', 1, 0},
    {L"\u015F", L's', 1, 1}, {L"\u021B", L't', 1, 0}, {L"\u0163", L't', 1, 1},
};
const TailoredLetter kHungarian[] = {
    {L"cs", L'c', 1, 0},     {L"dz", L'd', 1, 0}, {L"dzs", L'd', 2, 0},     {L"gy", L'g', 1, 0},
    {L"ly", L'l', 1, 0},     {L"ny", L'n', 1, 0}, {L"\u00F6", L'o', 1, 0},  {L"\u0151", L'o', 1, 1},
    {L"sz", L's', 1, 0},     {L"ty", L't', 1, 0}, {L"\u00FC", L'u', 1, 0},  {L"\u0171", L'u', 1, 1},
    {L"zs", L'z', 1, 0},
};
const TailoredLetter kLatvian[] = {
    {L"\u010D", L'c', 1, 0}, {L"\u0123", L'g', 1, 0}, {L"\u0137", L'k', 1, 0}, {L"\u013C", L'l', 1, 0},
    {L"\u0146", L'n', 1, 0}, {L"\u0161", L's', 1, 0}, {L"\u017E", L'z', 1, 0},
};
// Lithuanian: y is a variant of i.
const TailoredLetter kLithuanian[] = {
    {L"y", L'i', 0, 1}, {L"\u010D", L'c', 1, 0}, {L"\u0161", L's', 1, 0}, {L"\u017E", L'z', 1, 0},
};
// Estonian: z and z with caron after s with caron; four vowels, x and y after w.
const TailoredLetter kEstonian[] = {
    {L"\u0161", L's', 1, 0}, {L"z", L's', 2, 0},      {L"\u017E", L's', 3, 0}, {L"\u00F5", L'w', 1, 0},
    {L"\u00E4", L'w', 2, 0}, {L"\u00F6", L'w', 3, 0}, {L"\u00FC", L'w', 4, 0}, {L"x", L'w', 5, 0},
    {L"y", L'w', 6, 0},
};
// Vietnamese: the letters with breve, circumflex and horn; the tone marks
// stay second-level differences.
const TailoredLetter kVietnamese[] = {
    {L"\u0103", L'a', 1, 0}, {L"\u00E2", L'a', 2, 0}, {L"\u0111", L'd', 1, 0}, {L"\u00EA", L'e', 1, 0},
    {L"\u00F4", L'o', 1, 0}, {L"\u01A1", L'o', 2, 0}, {L"\u01B0", L'u', 1, 0},
};
const TailoredLetter kUkrainian[] = {
    {L"\u0491", 0x0433, 1, 0}, {L"\u0454", 0x0435, 1, 0}, {L"\u0456", 0x0438, 1, 0}, {L"\u0457", 0x0438, 2, 0},
};
const TailoredLetter kBelarusian[] = {
    {L"\u0451", 0x0435, 1, 0}, {L"\u0456", 0x0438, 1, 0}, {L"\u045E", 0x0443, 1, 0},
};
const TailoredLetter kSerbianCyrillic[] = {
    {L"\u0452", 0x0434, 1, 0}, {L"\u0458", 0x0438, 1, 0}, {L"\u0459", 0x043B, 1, 0},
    {L"\u045A", 0x043D, 1, 0}, {L"\u045B", 0x0442, 1, 0}, {L"\u045F", 0x0447, 1, 0},
};

struct TailoredLetters {
  const TailoredLetter* letters = nullptr;
  size_t count = 0;
};

// The alphabets, by the start of the locale's name (a name that is the key
// or begins with the key and "-"). The first match counts.
struct LanguageTailoring {
  const wchar_t* namePrefix;
  TailoredLetters letters;
};

template <size_t N>
constexpr TailoredLetters Letters(const TailoredLetter (&letters)[N]) {
  return {letters, N};
}

const LanguageTailoring kTailorings[] = {
    {L"da", Letters(kDanishNorwegian)}, {L"nb", Letters(kDanishNorwegian)}, {L"nn", Letters(kDanishNorwegian)},
    {L"sv", Letters(kSwedishFinnish)},  {L"fi", Letters(kSwedishFinnish)},  {L"is", Letters(kIcelandic)},
    {L"es", Letters(kSpanish)},         {L"tr", Letters(kTurkish)},         {L"pl", Letters(kPolish)},
    {L"cs", Letters(kCzech)},           {L"sk", Letters(kSlovak)},          {L"hr", Letters(kCroatian)},
    {L"bs", Letters(kCroatian)},        {L"sr-Latn", Letters(kCroatian)},   {L"sr-Cyrl", Letters(kSerbianCyrillic)},
    {L"sl", Letters(kSlovenian)},       {L"ro", Letters(kRomanian)},        {L"hu", Letters(kHungarian)},
    {L"lv", Letters(kLatvian)},         {L"lt", Letters(kLithuanian)},      {L"et", Letters(kEstonian)},
    {L"vi", Letters(kVietnamese)},      {L"uk", Letters(kUkrainian)},       {L"be", Letters(kBelarusian)},
};

bool NameHasPrefix(const wchar_t* name, const wchar_t* prefix) {
  const size_t length = std::wcslen(prefix);
  return std::wcsncmp(name, prefix, length) == 0 && (name[length] == L'\0' || name[length] == L'-');
}

// The C.UTF-8 locale for case maps and letter classes, made once; null when
// the C library has none (then only ASCII letters change case, and every
// character past ASCII that is no symbol of Latin-1 counts as a letter).
locale_t CollationCType() {
  static const locale_t ctype = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!made) made = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return made;
  }();
  return ctype;
}

const Decomposition* FindDecomposition(wchar_t letter) {
  const auto found = std::lower_bound(std::begin(kDecompositions), std::end(kDecompositions), letter,
                                      [](const Decomposition& d, wchar_t c) { return d.letter < c; });
  return found != std::end(kDecompositions) && found->letter == letter ? found : nullptr;
}

// The letter that a letter and a following combining mark make, or 0. The
// pairs come from the decompositions: one mark on a base letter, or the
// second mark on the letter that the base and the first mark make.
wchar_t Compose(wchar_t letter, wchar_t mark) {
  struct Pair {
    wchar_t letter;
    wchar_t mark;
    wchar_t composed;
    bool operator<(const Pair& other) const {
      return letter != other.letter ? letter < other.letter : mark < other.mark;
    }
  };
  static const std::vector<Pair> pairs = [] {
    std::vector<Pair> made;
    for (const Decomposition& d : kDecompositions)
      if (d.secondMark == 0) made.push_back({d.base, d.mark, d.letter});
    std::sort(made.begin(), made.end());
    std::vector<Pair> second;
    for (const Decomposition& d : kDecompositions) {
      if (d.secondMark == 0) continue;
      const Pair key{d.base, d.mark, 0};
      const auto first = std::lower_bound(made.begin(), made.end(), key);
      if (first != made.end() && first->letter == d.base && first->mark == d.mark)
        second.push_back({first->composed, d.secondMark, d.letter});
    }
    made.insert(made.end(), second.begin(), second.end());
    std::sort(made.begin(), made.end());
    return made;
  }();
  const Pair key{letter, mark, 0};
  const auto found = std::lower_bound(pairs.begin(), pairs.end(), key);
  return found != pairs.end() && found->letter == letter && found->mark == mark ? found->composed : 0;
}

bool IsCombiningMark(wchar_t c) { return c >= kFirstCombiningMark && c <= kLastCombiningMark; }

// Characters the sort passes over: control characters other than
// whitespace, the soft hyphen, the zero-width characters and the byte-order
// mark.
bool IsIgnorable(wchar_t c) {
  if (c < 0x20) return c < L'\t' || c > L'\r';
  return (c >= 0x7F && c <= 0x9F) || c == 0x00AD || (c >= 0x200B && c <= 0x200F) || c == 0x2060 || c == 0xFEFF;
}

bool IsSpace(wchar_t c) {
  return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The word sort's marks: weighed after everything else.
bool IsWordSortMark(wchar_t c) { return c == L'-' || c == L'\''; }

uint32_t AddMark(uint32_t secondary, uint32_t weight) {
  if (secondary >= (1u << (kMarkBits * (kMaxMarks - 1)))) return secondary;  // more marks than a letter takes
  return (secondary << kMarkBits) | weight;
}

uint32_t MarkWeight(wchar_t mark) { return static_cast<uint32_t>(mark - kFirstCombiningMark) + 1; }

struct CollationElement {
  uint32_t primary;
  uint32_t secondary;
};

struct SortKey {
  std::vector<CollationElement> elements;
  // The word sort's marks: the number of elements before each, and the mark.
  std::vector<std::pair<size_t, wchar_t>> marks;
};

// The sort of one locale: its alphabet and its case map.
class Collator {
 public:
  explicit Collator(const LocaleRow& locale) : m_turkish(NameHasPrefix(locale.name, L"tr")) {
    for (const LanguageTailoring& tailoring : kTailorings) {
      if (NameHasPrefix(locale.name, tailoring.namePrefix)) {
        m_letters = tailoring.letters;
        break;
      }
    }
  }

  // The text's sort key in `key`; `prepared` is working space. Both are
  // cleared first, so that a caller can keep them from one text to the next
  // and reuse what they have allocated.
  void Key(const wchar_t* text, size_t length, std::wstring& prepared, SortKey& key) const {
    Prepare(text, length, prepared);
    key.elements.clear();
    key.marks.clear();
    for (size_t i = 0; i < prepared.size();) i += AddElements(prepared, i, key);
  }

 private:
  wchar_t Lower(wchar_t c) const {
    if (m_turkish && c == L'I') return 0x0131;  // dotless i
    if (m_turkish && c == 0x0130) return L'i';  // capital I with dot above
    if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    const locale_t ctype = CollationCType();
    return ctype ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), ctype)) : c;
  }

  static bool IsLetter(wchar_t c) {
    const locale_t ctype = CollationCType();
    if (ctype) return iswalpha_l(static_cast<wint_t>(c), ctype) != 0;
    return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  }

  // The text lower-cased, without the characters the sort ignores, each
  // letter with its combining marks composed where a composed letter
  // exists, so that both forms of a letter sort alike.
  void Prepare(const wchar_t* text, size_t length, std::wstring& prepared) const {
    prepared.clear();
    prepared.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      const wchar_t c = text[i];
      if (IsIgnorable(c)) continue;
      if (IsCombiningMark(c) && !prepared.empty()) {
        const wchar_t composed = Compose(prepared.back(), c);
        if (composed != 0) {
          prepared.back() = composed;
          continue;
        }
      }
      prepared += Lower(c);
    }
  }

  // The tailored letter (the longest of the alphabet, then the root's) that
  // starts at the position, or null.
  const TailoredLetter* MatchTailored(const std::wstring& text, size_t at) const {
    const TailoredLetter* best = nullptr;
    size_t bestLength = 0;
    auto consider = [&](const TailoredLetters& letters) {
      for (size_t i = 0; i < letters.count; ++i) {
        const TailoredLetter& letter = letters.letters[i];
        const size_t length = std::wcslen(letter.letters);
        if (length > bestLength && text.compare(at, length, letter.letters) == 0) {
          best = &letter;
          bestLength = length;
        }
      }
    };
    consider(m_letters);
    if (!best) consider(Letters(kRootLetters));
    return best;
  }

  const TailoredLetter* TailoredSingle(wchar_t c) const {
    const wchar_t text[2] = {c, L'\0'};
    const TailoredLetter* found = MatchTailored(text, 0);
    return found && found->letters[1] == L'\0' ? found : nullptr;
  }

  static uint32_t PlainLetterPrimary(wchar_t base) {
    if (base >= L'a' && base <= L'z') return kLatinPrimaries + static_cast<uint32_t>(base - L'a') * kPlaces;
    return kLetterPrimaries + static_cast<uint32_t>(base) * kPlaces;
  }

  static CollationElement TailoredElement(const TailoredLetter& letter) {
    return {PlainLetterPrimary(letter.after) + letter.place, letter.variant};
  }

  // A base letter's element: its place in the alphabet.
  CollationElement BaseLetterElement(wchar_t base) const {
    if (const TailoredLetter* tailored = TailoredSingle(base)) return TailoredElement(*tailored);
    return {PlainLetterPrimary(base), 0};
  }

  // A letter's element, the tailored letters aside: a letter with marks
  // weighs its base letter with the marks second; with two marks, the letter
  // of the base and one of them when the alphabet places that one (the
  // Vietnamese letter with circumflex and dot below sorts under the one with
  // circumflex), with the other mark second.
  CollationElement LetterElement(wchar_t c) const {
    if (const Decomposition* d = FindDecomposition(c)) {
      if (d->secondMark != 0) {
        const std::pair<wchar_t, wchar_t> splits[] = {{d->mark, d->secondMark}, {d->secondMark, d->mark}};
        for (const auto& split : splits) {
          const wchar_t part = Compose(d->base, split.first);
          const TailoredLetter* tailored = part ? TailoredSingle(part) : nullptr;
          if (!tailored) continue;
          CollationElement element = TailoredElement(*tailored);
          element.secondary = AddMark(element.secondary, MarkWeight(split.second));
          return element;
        }
      }
      CollationElement element = BaseLetterElement(d->base);
      element.secondary = AddMark(element.secondary, MarkWeight(d->mark));
      if (d->secondMark != 0) element.secondary = AddMark(element.secondary, MarkWeight(d->secondMark));
      return element;
    }
    for (const MarkedLetter& marked : kMarkedLetters) {
      if (marked.letter != c) continue;
      CollationElement element = BaseLetterElement(marked.base);
      element.secondary = AddMark(element.secondary, marked.weight);
      return element;
    }
    return BaseLetterElement(c);
  }

  static uint32_t SymbolPrimary(wchar_t c) {
    if (IsSpace(c)) c = L' ';
    for (size_t i = 0; kAsciiSymbolOrder[i] != L'\0'; ++i)
      if (kAsciiSymbolOrder[i] == c) return static_cast<uint32_t>(i) + 1;
    const uint32_t code = static_cast<uint32_t>(c);
    return kSymbolPrimaries + (code > kMaxCodePoint ? kMaxCodePoint + 1 : code);
  }

  // Adds the elements of the character at the position; the number of
  // characters used.
  size_t AddElements(const std::wstring& text, size_t at, SortKey& key) const {
    const wchar_t c = text[at];
    if (IsCombiningMark(c)) {
      if (!key.elements.empty()) key.elements.back().secondary = AddMark(key.elements.back().secondary, MarkWeight(c));
      return 1;
    }
    if (IsWordSortMark(c)) {
      key.marks.emplace_back(key.elements.size(), c);
      return 1;
    }
    if (const TailoredLetter* tailored = MatchTailored(text, at)) {
      key.elements.push_back(TailoredElement(*tailored));
      return std::wcslen(tailored->letters);
    }
    for (const Expansion& expansion : kExpansions) {
      if (expansion.letter != c) continue;
      for (const wchar_t* letter = expansion.letters; *letter != L'\0'; ++letter)
        key.elements.push_back(LetterElement(*letter));
      return 1;
    }
    if (c >= L'0' && c <= L'9') {
      key.elements.push_back({kDigitPrimaries + static_cast<uint32_t>(c - L'0'), 0});
    } else if ((c >= L'a' && c <= L'z') || FindDecomposition(c) || (c >= 0x80 && IsLetter(c))) {
      key.elements.push_back(LetterElement(c));
    } else {
      key.elements.push_back({SymbolPrimary(c), 0});
    }
    return 1;
  }

  TailoredLetters m_letters;
  bool m_turkish;
};

int CompareWeights(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// -1, 0 or 1: primaries, then secondaries, then the word sort's marks.
int CompareKeys(const SortKey& a, const SortKey& b) {
  const size_t common = std::min(a.elements.size(), b.elements.size());
  for (size_t i = 0; i < common; ++i)
    if (const int order = CompareWeights(a.elements[i].primary, b.elements[i].primary)) return order;
  if (a.elements.size() != b.elements.size()) return a.elements.size() < b.elements.size() ? -1 : 1;
  for (size_t i = 0; i < common; ++i)
    if (const int order = CompareWeights(a.elements[i].secondary, b.elements[i].secondary)) return order;
  if (a.marks != b.marks) return a.marks < b.marks ? -1 : 1;
  return 0;
}

// The flags Windows knows for CompareStringW: the NORM_ and LINGUISTIC_
// flags, SORT_DIGITSASNUMBERS, SORT_STRINGSORT and NORM_LINGUISTIC_CASING.
constexpr DWORD kKnownCompareFlags = 0x00000001 | 0x00000002 | 0x00000004 | 0x00000008 | 0x00000010 | 0x00000020 |
                                     0x00001000 | 0x00010000 | 0x00020000 | 0x08000000;

size_t TextLength(LPCWSTR text, int count) { return count < 0 ? std::wcslen(text) : static_cast<size_t>(count); }

// What the comparisons of one thread keep between calls: the collator of the
// user's locale with the setting it was resolved from, and the buffers of
// the two keys. Each call still reads the setting, so that a change of the
// environment counts from the next comparison on; only a changed setting is
// resolved and its collator built again. Kept per thread, so that threads
// comparing at the same time share nothing and take no lock.
struct UserCollation {
  std::string setting;
  std::optional<Collator> collator;
  std::wstring prepared;
  SortKey first;
  SortKey second;
};

const Collator& UserCollator(UserCollation& collation) {
  const char* setting = UserLocaleSetting();
  if (!collation.collator || collation.setting != setting) {
    collation.collator.emplace(*FindSpecific(LocaleOfSetting(setting)));
    collation.setting = setting;
  }
  return *collation.collator;
}

}  // namespace

int CompareStringW(LCID locale, DWORD flags, LPCWSTR string1, int count1, LPCWSTR string2, int count2) {
  if ((flags & ~kKnownCompareFlags) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (!string1 || !string2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (locale != LOCALE_USER_DEFAULT) {
    char what[64];
    std::snprintf(what, sizeof what, "locale 0x%X", static_cast<unsigned>(locale));
    platform::FailUnsupported("CompareStringW", what, ERROR_NOT_SUPPORTED);
    return 0;
  }
  if (flags != NORM_IGNORECASE) {
    char what[64];
    std::snprintf(what, sizeof what, "comparison flags 0x%X", static_cast<unsigned>(flags));
    platform::FailUnsupported("CompareStringW", what, ERROR_NOT_SUPPORTED);
    return 0;
  }
  thread_local UserCollation collation;
  const Collator& collator = UserCollator(collation);
  collator.Key(string1, TextLength(string1, count1), collation.prepared, collation.first);
  collator.Key(string2, TextLength(string2, count2), collation.prepared, collation.second);
  const int order = CompareKeys(collation.first, collation.second);
  return order < 0 ? CSTR_LESS_THAN : (order > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL);
}


namespace platform {

std::vector<std::wstring> GetThreadUILanguages() { return t_threadLanguages; }

}  // namespace platform
