// Locales, user-interface languages and geographical locations.
//
// The layer keeps its own table of Windows locale identifiers (LCIDs) with
// their names, ISO 639 language and ISO 3166 country codes, English names
// and decimal separators; the Linux locale database plays no part, so a
// locale means the same on every machine.
//
// Where the preferences come from, read at each call (tests change them):
// - the user's UI languages: LANGUAGE (a colon-separated list), else the
//   first of LC_ALL, LC_MESSAGES and LANG that is set and not empty;
// - the user's default locale (formats: decimal separator ...): the first of
//   LC_ALL, LC_NUMERIC and LANG that is set and not empty;
// - the system's UI languages and default locale: system.conf in the machine
//   root (see version.h for the file), keys
//     uilanguage=NAME[:NAME...]   the system preferred UI languages
//     locale=NAME                 the system default locale
//   both en-US when absent.
// A POSIX locale name maps onto a Windows name by dropping the code set and
// the modifier and turning "_" into "-" (de_DE.UTF-8@euro is de-DE); the
// modifiers @latin and @cyrillic become the scripts Latn and Cyrl
// (sr_RS@latin is sr-Latn-RS). "C", "POSIX" and the empty name are en-US.
// A name the table does not know stands for its language's main locale when
// the table knows the language (de-XY is de-DE), and for en-US otherwise;
// in a list of UI languages, names of unknown languages are dropped (and an
// empty list is en-US), since Windows lists only languages it has.
//
// The user's geographical location is the nation of the user's default
// locale's country.
//
// Text comparison (CompareStringW) is in collation.h, which this header
// brings along.
#pragma once

#include "platform/collation.h"
#include "platform/langid.h"
#include "platform/types.h"

#include <string>
#include <vector>

typedef DWORD LCTYPE;
typedef LONG GEOID;
typedef DWORD GEOTYPE;
typedef DWORD GEOCLASS;
typedef WCHAR* PZZWSTR;
typedef const WCHAR* PCZZWSTR;
typedef BOOL (*LOCALE_ENUMPROCW)(LPWSTR localeText);

#define MAKELCID(language, sort) \
  ((static_cast<DWORD>(static_cast<WORD>(sort)) << 16) | static_cast<DWORD>(static_cast<WORD>(language)))
#define SORTIDFROMLCID(lcid) static_cast<WORD>((static_cast<DWORD>(lcid) >> 16) & 0xF)

#define SORT_DEFAULT 0x0

#define LOCALE_NEUTRAL 0x0000
#define LOCALE_INVARIANT 0x007F
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_CUSTOM_DEFAULT 0x0C00
#define LOCALE_CUSTOM_UNSPECIFIED 0x1000
#define LOCALE_NAME_MAX_LENGTH 85

#define LOCALE_NOUSEROVERRIDE 0x80000000
#define LOCALE_USE_CP_ACP 0x40000000
#define LOCALE_RETURN_NUMBER 0x20000000
#define LOCALE_SDECIMAL 0x0000000E
#define LOCALE_STIME 0x0000001E
#define LOCALE_SSHORTDATE 0x0000001F
#define LOCALE_SISO639LANGNAME 0x00000059
#define LOCALE_SISO3166CTRYNAME 0x0000005A
#define LOCALE_SNAME 0x0000005C
#define LOCALE_SENGLANGUAGE 0x00001001
#define LOCALE_SENGCOUNTRY 0x00001002
#define LOCALE_STIMEFORMAT 0x00001003

#define LCID_INSTALLED 0x00000001
#define LCID_SUPPORTED 0x00000002
#define LCID_ALTERNATE_SORTS 0x00000004

#define MUI_LANGUAGE_ID 0x4
#define MUI_LANGUAGE_NAME 0x8
#define MUI_RESET_FILTERS 0x001
#define MUI_CONSOLE_FILTER 0x100
#define MUI_COMPLEX_SCRIPT_FILTER 0x200

#define GEOID_NOT_AVAILABLE (-1)
#define GEOCLASS_REGION 14
#define GEOCLASS_NATION 16
#define GEO_NATION 0x0001
#define GEO_ISO2 0x0004

// One item of a locale's information. LOCALE_USER_DEFAULT (and
// LOCALE_NEUTRAL, LOCALE_CUSTOM_DEFAULT) and LOCALE_SYSTEM_DEFAULT stand for
// the defaults. Items: LOCALE_SISO639LANGNAME,
// LOCALE_SISO3166CTRYNAME, LOCALE_SDECIMAL, LOCALE_SNAME,
// LOCALE_SENGLANGUAGE and LOCALE_SENGCOUNTRY (LOCALE_NOUSEROVERRIDE and
// LOCALE_USE_CP_ACP are accepted and change nothing).
// The date and time items LOCALE_SSHORTDATE, LOCALE_STIMEFORMAT (Windows
// patterns: "dd.MM.yyyy", "hh:mm:ss tt") and LOCALE_STIME (the separator
// between hours and minutes) are the one exception to the table: they are
// the Linux locale's own formats (nl_langinfo D_FMT and T_FMT) in Windows
// pattern form, so the windows show dates as the user's desktop does. The
// user's default takes the locale of LC_ALL, LC_TIME or LANG, any other
// LCID the locale of its name (de-DE is de_DE.UTF-8); a locale the machine
// does not have answers with the C locale's formats. Returns the characters
// written with the NUL; with size 0, the size needed (the buffer is not
// touched). An unknown locale or a bad buffer: 0 with
// ERROR_INVALID_PARAMETER; a buffer too small: 0 with
// ERROR_INSUFFICIENT_BUFFER; another item: 0 with ERROR_NOT_SUPPORTED.
// A neutral LCID (language only) answers for its language's main locale,
// but its name is the language alone.
int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size);

// Calls `callback` with each specific locale of the table as eight
// hexadecimal digits ("00000409"), until it returns FALSE. LCID_INSTALLED
// and LCID_SUPPORTED list the same (every locale of the table is there);
// LCID_ALTERNATE_SORTS lists the locales with another sort order.
BOOL EnumSystemLocalesW(LOCALE_ENUMPROCW callback, DWORD flags);

LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();

// The default locale's name (LOCALE_SNAME); the characters written with the
// NUL, or 0 with ERROR_INSUFFICIENT_BUFFER / ERROR_INVALID_PARAMETER.
int GetUserDefaultLocaleName(LPWSTR localeName, int size);
int GetSystemDefaultLocaleName(LPWSTR localeName, int size);

// The preferred UI languages in order, as names (MUI_LANGUAGE_NAME, the
// default) or four hexadecimal digits (MUI_LANGUAGE_ID), each followed by a
// NUL and the list by one more. With a null buffer and *bufferSize 0 only
// the size is reported. A buffer too small: FALSE with
// ERROR_INSUFFICIENT_BUFFER; both format flags or other flags: FALSE with
// ERROR_INVALID_PARAMETER.
BOOL GetUserPreferredUILanguages(DWORD flags, PULONG languageCount, PZZWSTR languages, PULONG bufferSize);
BOOL GetSystemPreferredUILanguages(DWORD flags, PULONG languageCount, PZZWSTR languages, PULONG bufferSize);

// Sets the calling thread's preferred UI languages (at most five, in
// order; names the table does not know are skipped). A null or empty list
// clears them. The filter flags have no meaning here and fail with
// ERROR_NOT_SUPPORTED.
BOOL SetThreadPreferredUILanguages(DWORD flags, PCZZWSTR languages, PULONG languageCount);

// The nation of the user's default locale (GEOCLASS_NATION), or
// GEOID_NOT_AVAILABLE when the table has no nation for its country or the
// class is another.
GEOID GetUserGeoID(GEOCLASS geoClass);

// GEO_ISO2 (the two-letter code) or GEO_NATION (the id in decimal) of a nation, sized like
// GetLocaleInfoW. An unknown location: 0 with ERROR_INVALID_PARAMETER;
// another type: 0 with ERROR_NOT_SUPPORTED.
int GetGeoInfoW(GEOID location, GEOTYPE type, LPWSTR data, int size, LANGID language);

namespace platform {

// The calling thread's preferred UI languages as SetThreadPreferredUILanguages
// set them (names, in order; empty when none are set), for the layer's
// resource lookup.
std::vector<std::wstring> GetThreadUILanguages();

}  // namespace platform
