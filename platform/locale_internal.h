// What the locale functions and the collation share: the table's specific
// locales and the setting the user's locale is read from.
#pragma once

#include "platform/types.h"

namespace platform {
namespace locale {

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

// The table's specific locale (or alternate sort) of an LCID; null when
// the table has none.
const LocaleRow* FindSpecific(LCID lcid);

// The text the user's locale is read from: the first of the variables that
// is set, empty when none is. The locale follows from this text alone.
const char* UserLocaleSetting();

// The locale a setting (a POSIX locale name) stands for.
LCID LocaleOfSetting(const char* setting);

}  // namespace locale
}  // namespace platform
