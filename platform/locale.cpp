/*
 * Answers the Windows locale, UI language and geography calls on Linux from constant tables, the
 * POSIX locale variables and stored system settings. A POSIX name such as de_DE.UTF-8 becomes a
 * Windows name, which is then resolved to an LCID of the tables, with en-US as the last resort for
 * the defaults. The functions then look up the row of that LCID and copy one of its texts out
 * under the size rules of the Windows calls. Date and time patterns take another path: they are
 * translated from the strftime formats of the C library's locale. The mutable state kept here is
 * each thread's list of preferred UI languages.
 */
#include "platform/locale.h"

#include "platform/buffers_internal.h"
#include "platform/errors.h"
#include "platform/locale_internal.h"
#include "platform/unicode.h"
#include "platform/version.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::locale::FindSpecific;
using platform::locale::LocaleOfSetting;
using platform::locale::LocaleRow;
using platform::locale::UserLocaleSetting;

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
  // Can differ from the language of the main row: LCID 0x0014 reports "no" here while its main
  // locale 0x0414 says "nb".
  const wchar_t* language;
  // Must be the LCID of a row in kLocales. Resolved LCIDs are passed to FindSpecific and the
  // result is used without a null check, so a main without a row would crash the default-locale
  // and UI language functions.
  LCID main;
};

// The order matters where two rows share a language, because ResolveName takes the first match.
// zh-Hans stands before zh-Hant, so a Chinese name with an unknown region ends at 0x0804 (zh-CN).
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

// The fallback for unknown or missing settings. It has to stay a row of kLocales, since callers
// dereference what FindSpecific returns for it.
constexpr LCID kEnglishUnitedStates = 0x0409;

// Nations of the geographical-location table, by their Windows ids.
struct NationRow {
  GEOID id;
  // Compared exactly, in upper case, with the country field of the user's locale row in
  // GetUserGeoID. Some nations, such as CL and EG, have no locale row and are reached by id alone.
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

// Compares character by character until one text ends. The final test requires both to end
// together, so "de" does not equal "de-DE".
bool EqualNoCase(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != L'\0'; ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return i == a.size() && b[i] == L'\0';
}

// A null result tells the caller that the LCID is not neutral and should be looked up with
// FindSpecific instead.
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
  // Full names are tried first, so that an exact match wins over the looser rules below: "es-ES"
  // gives 0x0C0A and "es-ES_tradnl" gives 0x040A.
  for (const auto& row : kLocales)
    if (EqualNoCase(name, row.name)) return row.lcid;
  for (const auto& row : kAlternateSorts)
    if (EqualNoCase(name, row.name)) return row.lcid;
  for (const auto& row : kNeutrals)
    if (EqualNoCase(name, row.name)) return row.main;

  const size_t dash = name.find(L'-');
  // Without a dash, find gives npos and substr returns the whole name, so a bare language passes
  // through here too.
  const std::wstring language = name.substr(0, dash);
  if (dash != std::wstring::npos) {
    const size_t next = name.find(L'-', dash + 1);
    // The length of the part after the first dash; four letters mean a script. In "zh-Hant-TW" the
    // dashes are at 2 and 7, giving 7 - 2 - 1 = 4. In "sr-Cyrl" there is no second dash, so the
    // size 7 stands in for it, again giving 4. A region such as "DE" gives 2 and skips both
    // branches.
    const size_t scriptLength = (next == std::wstring::npos ? name.size() : next) - dash - 1;
    if (scriptLength == 4 && next != std::wstring::npos) {
      // next points at the second dash, so the tail keeps its own separator: "zh" + "-TW" is
      // "zh-TW".
      const std::wstring withoutScript = language + name.substr(next);
      for (const auto& row : kLocales)
        if (EqualNoCase(withoutScript, row.name)) return row.lcid;
    } else if (scriptLength == 4) {
      // The added dash makes the comparison cover the whole script part. "sr-Cyrl-" is matched
      // against the first eight characters of each name and meets sr-Cyrl-CS (0x0C1A) before
      // sr-Cyrl-RS (0x281A).
      const std::wstring prefix = name + L"-";
      for (const auto& row : kLocales)
        if (EqualNoCase(prefix, std::wstring(row.name).substr(0, prefix.size()).c_str())) return row.lcid;
    }
  }
  // The last resort ignores script and region: "es-CL" is in no table, so its language "es" leads
  // to 0x0C0A. The main locale's language is tested as well, so "nb" with an unknown region
  // already matches the row for "no".
  for (const auto& row : kNeutrals) {
    const LocaleRow* main = FindSpecific(row.main);
    if (EqualNoCase(language, row.language) || (main && EqualNoCase(language, main->language))) return row.main;
  }
  return 0;
}

std::wstring Widen(const std::string& text) {
  // Locale names are ASCII; anything else cannot name a locale of the table.
  std::wstring wide;
  // The loop variable is unsigned on purpose. With a signed char, bytes from 0x80 up would be
  // negative and pass the ASCII test.
  for (const unsigned char c : text) wide += c < 0x80 ? static_cast<wchar_t>(c) : L'?';
  return wide;
}

// A POSIX locale name (de_DE.UTF-8@euro) as a Windows locale name (de-DE).
std::wstring PosixToWindowsName(const std::string& posix) {
  std::string text = posix;
  std::string modifier;
  // The modifier is cut off before the codeset, so a dot is then searched for in the language,
  // region and codeset alone. A name with a modifier but no codeset, like sr_RS@latin, works the
  // same way.
  const size_t at = text.find('@');
  if (at != std::string::npos) {
    modifier = text.substr(at + 1);
    text.erase(at);
  }
  const size_t dot = text.find('.');
  if (dot != std::string::npos) text.erase(dot);
  // Tested after the codeset is gone, so C.UTF-8 counts as C. An empty setting ends here too,
  // which lets callers pass "" for "nothing is set".
  if (text.empty() || text == "C" || text == "POSIX") return L"en-US";

  std::string language = text;
  std::string region;
  const size_t underscore = text.find('_');
  if (underscore != std::string::npos) {
    language = text.substr(0, underscore);
    region = text.substr(underscore + 1);
  }
  std::string name = language;
  // Just these two modifiers carry a script: sr_RS@latin becomes sr-Latn-RS. Others, such as euro,
  // are dropped, as they do not change which row is meant.
  if (modifier == "latin") name += "-Latn";
  if (modifier == "cyrillic") name += "-Cyrl";
  if (!region.empty()) name += "-" + region;
  return Widen(name);
}

// The first of the variables that is set and not empty; null when none is.
const char* FirstSet(std::initializer_list<const char*> variables) {
  // The order of the list is the precedence. A variable set to the empty string is passed over
  // like an unset one, so LC_ALL="" lets LANG take effect.
  for (const char* variable : variables) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return nullptr;
}

// Turns the 0 of an unknown language into en-US, so the result has a row in the tables and can be
// given to FindSpecific without a check.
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
    // Repeats are found by LCID, not by spelling: "de" and "de_DE" both resolve to 0x0407, and the
    // first position is kept.
    for (const LCID earlier : result) seen = seen || earlier == lcid;
    if (!seen) result.push_back(lcid);
  }
  return result;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes text.size() because start may land just past a final colon. For "de:" the
  // second round starts at 3, finds an empty part and no colon, and ends. Empty parts are skipped,
  // so "de_AT::en" gives two entries.
  while (start <= text.size()) {
    const size_t colon = text.find(':', start);
    const std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!part.empty()) parts.push_back(part);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

// LANGUAGE is a colon-separated list and is consulted before LC_ALL. If it is unset, empty or
// names no known language, the first single variable that is set decides. The returned list holds
// at least one LCID, which the front() call in GetUserDefaultUILanguage relies on.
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

// Reads the stored setting in the same colon-separated form as LANGUAGE. The list is not empty
// even without a usable setting, because en-US then stands in.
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

LCID UserDefaultLocale() { return LocaleOfSetting(UserLocaleSetting()); }

LCID SystemDefaultLocale() {
  std::string value;
  // A setting that was read but is empty still goes through the conversion and also ends at en-US.
  if (!platform::ReadSystemSetting("locale", value)) return kEnglishUnitedStates;
  return ResolveOrDefault(PosixToWindowsName(value));
}

// Copies a text with its NUL as the locale functions do: the size needed
// for size 0, else the characters written, 0 when it does not fit.
int CopyOut(const std::wstring& text, LPWSTR data, int size) {
  const int needed = static_cast<int>(text.size()) + 1;
  // A null pointer is accepted only together with size 0, the query for the length. Sizes count
  // characters, not bytes.
  if (size < 0 || (size > 0 && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (size == 0) return needed;
  // Nothing is written when the text does not fit, not even a shortened form. "de-DE" needs 6
  // characters, so size 5 fails and size 6 succeeds.
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  platform::CopyWithNul(text, data);
  return needed;
}

std::wstring HexLangId(LCID lcid) {
  // Four hexadecimal digits and the NUL fit easily, as a LANGID has 16 bits. Taking the LANGID
  // drops the sort id, so 0x10407 is written as "0407".
  wchar_t text[8];
  std::swprintf(text, 8, L"%04X", static_cast<unsigned>(LANGIDFROMLCID(lcid)));
  return text;
}

// Shared by the user and system queries. Builds the complete double-NUL-terminated list first, so
// the size needed is known before the caller's buffer is touched. extraFlags names the flags that
// one caller accepts beyond the two format flags.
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
    // Names are the default when neither format flag is given. The LCIDs must come from
    // ResolveList or ResolveOrDefault, which return values that have a row, because the pointer is
    // not checked here.
    list += (flags & MUI_LANGUAGE_ID) ? HexLangId(lcid) : std::wstring(FindSpecific(lcid)->name);
    list += L'\0';
  }
  // The extra NUL closes the list. For en-US alone the text is 5 characters, its NUL and this one,
  // so needed is 7.
  list += L'\0';
  const ULONG needed = static_cast<ULONG>(list.size());
  // A null buffer with size 0 asks for the size and succeeds. A null buffer with any other size
  // falls to the branch below and fails, though the size needed is reported there too.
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
  // copy adds no terminator of its own; the NULs are already part of list, and size() counts them.
  list.copy(buffer, list.size());
  *bufferSize = needed;
  *count = static_cast<ULONG>(languages.size());
  return TRUE;
}

// Empty until the thread sets a list. Holds names of specific locales, without repeats and in
// order of preference. The user and system queries above do not read it; GetThreadUILanguages
// hands it to the rest of the program.
thread_local std::vector<std::wstring> t_threadLanguages;

constexpr size_t kMaxThreadLanguages = 5;

const NationRow* FindNation(GEOID id) {
  for (const auto& row : kNations)
    if (row.id == id) return &row;
  return nullptr;
}

// --- Date and time formats ----------------------------------------------------
//
// These come from the Linux locale rather than the table: a date is read by
// people, who expect the order and separators their desktop uses.

// The POSIX form of a table name: de-DE is de_DE.UTF-8, sr-Latn-RS is
// sr_RS.UTF-8@latin.
std::string PosixNameOf(const std::wstring& name) {
  std::vector<std::string> parts;
  std::string part;
  for (const wchar_t c : name) {
    if (c == L'-') {
      parts.push_back(part);
      part.clear();
    } else {
      part += static_cast<char>(c < 0x80 ? c : '?');
    }
  }
  // The last part has no dash after it, so it is added here. The list therefore has at least one
  // entry, which front() and back() below need.
  parts.push_back(part);
  if (parts.size() == 1) return parts[0];
  std::string modifier;
  // Three parts mean language, script and region. The script moves behind the codeset: sr, Latn,
  // RS gives sr_RS.UTF-8@latin.
  if (parts.size() == 3) {
    if (parts[1] == "Latn") modifier = "@latin";
    if (parts[1] == "Cyrl") modifier = "@cyrillic";
  }
  return parts.front() + "_" + parts.back() + ".UTF-8" + modifier;
}

// The locale's LC_TIME category, falling back to C when the machine does
// not have it.
class TimeLocale {
 public:
  explicit TimeLocale(const std::string& name) {
    // An empty name is kept away from newlocale, which would take it as a request for the locale
    // of the environment.
    if (!name.empty()) m_locale = newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(0));
    if (m_locale == static_cast<locale_t>(0)) m_locale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  }
  ~TimeLocale() {
    if (m_locale != static_cast<locale_t>(0)) freelocale(m_locale);
  }
  // The object owns its locale handle, and a copy would make the destructor free the same handle
  // twice.
  TimeLocale(const TimeLocale&) = delete;
  TimeLocale& operator=(const TimeLocale&) = delete;

  // Returns a copy, so the text stays valid after the locale is freed. The constants serve when
  // not even the C locale could be created; an item other than D_FMT then gets the time format.
  std::string Item(nl_item item) const {
    if (m_locale == static_cast<locale_t>(0)) return item == D_FMT ? "%m/%d/%y" : "%H:%M:%S";
    const char* text = nl_langinfo_l(item, m_locale);
    return text ? text : "";
  }

 private:
  locale_t m_locale = static_cast<locale_t>(0);
};

// Letters with a meaning in a Windows date or time pattern; in literal text
// they go inside quotes.
bool IsPatternLetter(wchar_t c) { return std::wcschr(L"dMyghHmstf", c) != nullptr && c != L'\0'; }

// Appends literal text, quoting the runs of pattern letters (and the quote
// itself, written twice inside quotes).
void AppendLiteral(std::wstring& pattern, const std::wstring& literal) {
  bool quoted = false;
  for (const wchar_t c : literal) {
    const bool needsQuote = IsPatternLetter(c) || c == L'\'';
    // A quote is written at each change between plain and quoted text, so neighbouring letters
    // share one pair: "de" becomes 'd'e, since e has no meaning in a pattern. A lone quote becomes
    // four: one opens, two stand for the character and one closes.
    if (needsQuote != quoted) {
      pattern += L'\'';
      quoted = needsQuote;
    }
    pattern += c;
    if (c == L'\'') pattern += L'\'';
  }
  if (quoted) pattern += L'\'';
}

// The Windows pattern of a strftime conversion (after any E or O
// modifier); null for one that has none (a time zone, a week number),
// which is left out.
const wchar_t* PatternOfConversion(char conversion) {
  // The case of the letters carries meaning on both sides and partly swaps: %m is the month (MM),
  // while %M is the minute (mm).
  switch (conversion) {
    case 'd': return L"dd";
    case 'e': return L"d";
    case 'm': return L"MM";
    case 'y': return L"yy";
    case 'Y': return L"yyyy";
    // The century fills the first half of a four-digit year, so "%C%y" comes out as yyyy.
    case 'C': return L"yy";
    case 'b':
    case 'h': return L"MMM";
    case 'B': return L"MMMM";
    case 'a': return L"ddd";
    case 'A': return L"dddd";
    case 'H': return L"HH";
    case 'k': return L"H";
    case 'I': return L"hh";
    case 'l': return L"h";
    case 'M': return L"mm";
    case 'S': return L"ss";
    case 'p':
    case 'P': return L"tt";
    default: return nullptr;
  }
}

// A strftime format as a Windows pattern: "%d.%m.%Y" is "dd.MM.yyyy",
// "%I:%M:%S %p" is "hh:mm:ss tt". The composite conversions are expanded
// first.
std::wstring PatternOfStrftime(const std::string& format) {
  std::wstring pattern;
  std::string literal;
  // Literal text is gathered as bytes and decoded in one go, so a UTF-8 character of several bytes
  // is not split. It must be flushed before a pattern piece is appended, or the text would land
  // behind that piece.
  const auto flushLiteral = [&] {
    AppendLiteral(pattern, platform::DecodeUtf8(literal));
    literal.clear();
  };
  for (size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no conversion letter and is kept as text, which also
    // makes the read of the next character below stay in range.
    if (format[i] != '%' || i + 1 == format.size()) {
      literal += format[i];
      continue;
    }
    char conversion = format[++i];
    // Flags and widths of glibc's extension, then the alternative forms.
    while (i + 1 < format.size() && std::strchr("_-0^#", conversion)) conversion = format[++i];
    while (i + 1 < format.size() && conversion >= '0' && conversion <= '9') conversion = format[++i];
    // Comes after flags and widths, matching the order in which a format has them. "%-d" is read
    // as d, and "%Ey" as y.
    if ((conversion == 'E' || conversion == 'O') && i + 1 < format.size()) conversion = format[++i];
    const char* composite = nullptr;
    switch (conversion) {
      case 'D': composite = "%m/%d/%y"; break;
      case 'F': composite = "%Y-%m-%d"; break;
      case 'T': composite = "%H:%M:%S"; break;
      case 'R': composite = "%H:%M"; break;
      case 'r': composite = "%I:%M:%S %p"; break;
      // These three stand for a character, so they join the literal and continue the outer loop
      // without a flush; the text around them stays one run.
      case '%': literal += '%'; continue;
      case 'n': literal += '\n'; continue;
      case 't': literal += '\t'; continue;
      default: break;
    }
    flushLiteral();
    if (composite) {
      // The recursion goes one level deep, because the composite strings above contain simple
      // conversions and no further composites.
      pattern += PatternOfStrftime(composite);
    } else if (const wchar_t* piece = PatternOfConversion(conversion)) {
      pattern += piece;
    }
  }
  flushLiteral();
  return pattern;
}

// The separator of a time pattern: what stands between the hours and the
// minutes (":" when nothing does).
std::wstring TimeSeparatorOf(const std::wstring& pattern) {
  // Skips the whole run of hour letters, then takes what lies before the first m. In "HH:mm:ss"
  // hours moves from 0 to 2 and minutes is 3, so the separator is ":". In "HHmm" both are 2,
  // nothing lies between, and ":" is returned.
  size_t hours = pattern.find_first_of(L"Hh");
  if (hours == std::wstring::npos) return L":";
  while (hours < pattern.size() && (pattern[hours] == L'H' || pattern[hours] == L'h')) ++hours;
  const size_t minutes = pattern.find(L'm', hours);
  if (minutes == std::wstring::npos || minutes == hours) return L":";
  std::wstring separator = pattern.substr(hours, minutes - hours);
  // Quotes belong to the pattern, not to the separator: for "HH'h'mm" the text between is 'h' in
  // quotes, and the result is a bare h.
  separator.erase(std::remove(separator.begin(), separator.end(), L'\''), separator.end());
  return separator.empty() ? L":" : separator;
}

// The name of the POSIX locale whose formats the LCID stands for.
std::string TimeLocaleName(bool userDefault, const LocaleRow& row) {
  if (userDefault) {
    const char* value = FirstSet({"LC_ALL", "LC_TIME", "LANG"});
    return value ? value : "C";
  }
  if (row.lcid == LOCALE_INVARIANT) return "C";
  return PosixNameOf(row.name);
}

// The date or time item of a locale.
std::wstring DateTimeItem(LCTYPE item, bool userDefault, const LocaleRow& row) {
  const TimeLocale locale(TimeLocaleName(userDefault, row));
  // The date is settled here; the code below deals with the time format, from which both the full
  // pattern and the separator are taken.
  if (item == LOCALE_SSHORTDATE) return PatternOfStrftime(locale.Item(D_FMT));
  std::string timeFormat = locale.Item(T_FMT);
  // A locale without a 24-hour format (some have only T_FMT_AMPM).
  if (timeFormat.empty()) timeFormat = locale.Item(T_FMT_AMPM);
  if (timeFormat.empty()) timeFormat = "%H:%M:%S";
  const std::wstring pattern = PatternOfStrftime(timeFormat);
  return item == LOCALE_STIMEFORMAT ? pattern : TimeSeparatorOf(pattern);
}

}  // namespace

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
  // Remembered before locale is replaced by a real LCID below. DateTimeItem needs it to choose
  // between the environment's formats and those of the row, even when both mean the same locale.
  const bool userDefault =
      locale == LOCALE_NEUTRAL || locale == LOCALE_USER_DEFAULT || locale == LOCALE_CUSTOM_DEFAULT;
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
  // Declared outside the switch because text points into it for the date and time items, and it
  // has to live until CopyOut has run.
  std::wstring made;
  // The two option bits are removed so that they do not hide the item; they have no effect on the
  // answer.
  const LCTYPE item = type & ~(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP);
  switch (item) {
    case LOCALE_SISO639LANGNAME: text = neutral ? neutral->language : row->language; break;
    case LOCALE_SISO3166CTRYNAME: text = row->country; break;
    case LOCALE_SDECIMAL: text = row->decimal; break;
    case LOCALE_SNAME: text = name; break;
    case LOCALE_SENGLANGUAGE: text = row->englishLanguage; break;
    case LOCALE_SENGCOUNTRY: text = row->englishCountry; break;
    case LOCALE_SSHORTDATE:
    case LOCALE_STIMEFORMAT:
    case LOCALE_STIME:
      made = DateTimeItem(item, userDefault, *row);
      text = made.c_str();
      break;
    default: {
      char what[64];
      std::snprintf(what, sizeof what, "locale information type 0x%X", static_cast<unsigned>(type));
      platform::FailUnsupported("GetLocaleInfoW", what, ERROR_NOT_SUPPORTED);
      return 0;
    }
  }
  // Sizes, the length query and the errors for a bad buffer are handled in CopyOut for all items
  // alike.
  return CopyOut(text, data, size);
}

BOOL EnumSystemLocalesW(LOCALE_ENUMPROCW callback, DWORD flags) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The table serves as both the installed and the supported set. One of the two may be asked for,
  // not both; LCID_ALTERNATE_SORTS may be added or stand alone.
  const DWORD sets = flags & (LCID_INSTALLED | LCID_SUPPORTED);
  if ((flags & ~(LCID_INSTALLED | LCID_SUPPORTED | LCID_ALTERNATE_SORTS)) != 0 ||
      sets == (LCID_INSTALLED | LCID_SUPPORTED) || flags == 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  // Passes the LCID as eight hexadecimal digits, so 0x0407 is "00000407". The text lives on this
  // stack frame, and a callback that wants to keep it must copy it. A FALSE from the callback ends
  // the enumeration, which still counts as success.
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
  // The pointer needs no check, because UserDefaultLocale yields an LCID that has a row, with
  // en-US as its fallback.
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
  // The machine settings flag is accepted here without changing the list. The user query passes 0
  // for extra flags, so the same bit fails there as an invalid parameter.
  return ReportUILanguages(SystemUILanguages(), flags, kMachineLanguageSettings, languageCount, languages,
                           bufferSize);
}

// Replaces the calling thread's list. The new list is built aside and stored at the end, so a
// failing call leaves the old one in place. Without a format flag the entries are read as names.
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
  // A null or empty list is a reset and succeeds, unlike a list in which no entry is known, which
  // fails further down.
  if (!languages || languages[0] == L'\0') {
    t_threadLanguages.clear();
    if (languageCount) *languageCount = 0;
    return TRUE;
  }
  std::vector<std::wstring> chosen;
  // Each step jumps over one entry and its NUL; an empty entry ends the list, so the caller's text
  // must end in two NULs.
  for (const wchar_t* entry = languages; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const LocaleRow* row = nullptr;
    if (flags & MUI_LANGUAGE_ID) {
      wchar_t* end = nullptr;
      const unsigned long id = std::wcstoul(entry, &end, 16);
      // An id must be four characters and be read to its end: "0409" is taken, while "409" and
      // "040G" are skipped. A neutral id is replaced by its main locale, so "0009" is stored as
      // en-US.
      if (std::wcslen(entry) == 4 && *end == L'\0') {
        const NeutralRow* neutral = FindNeutral(id);
        row = FindSpecific(neutral ? neutral->main : id);
      }
    } else {
      const LCID lcid = ResolveName(entry);
      if (lcid) row = FindSpecific(lcid);
    }
    // Unknown entries are passed over without an error as long as at least one other entry is
    // known.
    if (!row) continue;
    bool seen = false;
    for (const auto& earlier : chosen) seen = seen || earlier == row->name;
    // Entries beyond the fifth distinct locale are dropped silently. The count given back is the
    // number stored, which can be smaller than the number passed in.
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

// Derives the nation from the user's locale: with LANG=de_AT.UTF-8 and no variable ahead of it,
// the country is AT and the result 14.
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
    // The nation id is given as decimal text, so 94 is "94" and needs 3 characters with its NUL.
    case GEO_NATION: return CopyOut(std::to_wstring(nation->id), data, size);
    default: {
      char what[64];
      std::snprintf(what, sizeof what, "geographical information type %u", static_cast<unsigned>(type));
      platform::FailUnsupported("GetGeoInfoW", what, ERROR_NOT_SUPPORTED);
      return 0;
    }
  }
}

namespace platform {
namespace locale {

// Searches the ordinary locales, then the alternate sorts. Neutral LCIDs and the invariant one are
// not found here, so callers that accept them must handle them first.
const LocaleRow* FindSpecific(LCID lcid) {
  for (const auto& row : kLocales)
    if (row.lcid == lcid) return &row;
  for (const auto& row : kAlternateSorts)
    if (row.lcid == lcid) return &row;
  return nullptr;
}

// LC_NUMERIC stands between LC_ALL and LANG, so the user's default LCID follows the number format,
// while DateTimeItem follows LC_TIME. The pointer may lead into the environment and can become
// invalid when the environment is changed.
const char* UserLocaleSetting() {
  const char* value = FirstSet({"LC_ALL", "LC_NUMERIC", "LANG"});
  return value ? value : "";
}

// An empty setting, as UserLocaleSetting returns when nothing is set, gives en-US.
LCID LocaleOfSetting(const char* setting) { return ResolveOrDefault(PosixToWindowsName(setting)); }

}  // namespace locale

// Returns a copy of the calling thread's own list, which is empty when the thread has set none or
// has reset it.
std::vector<std::wstring> GetThreadUILanguages() { return t_threadLanguages; }

}  // namespace platform
