/*
 * Checks the locale layer from outside: locale facts by LCID, defaults taken from the environment
 * and from system.conf, preferred UI languages, nations, text order, and date and time patterns.
 * Most tests walk a table of cases, put the setting in place with a scoped object, call the
 * function and compare the result. Small helpers turn buffers, double-NUL lists and callback
 * results into strings, so a mismatch prints as readable text. The tests share process-wide state
 * (environment variables, the last error, two globals for the enumeration callback), so a setting
 * has to be in place before the call that reads it.
 */
#include "platform/locale.h"

#include "platform/errors.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::testing::ScopedLocaleEnvironment;
using platform::testing::WriteSystemConf;

// Returns the item without its NUL, or "<error N>" with the last error, so a failed call shows its
// reason in the comparison. An item that is legitimately empty, such as the invariant locale's
// name, returns 1 for its NUL alone and gives an empty string, distinct from an error.
std::wstring LocaleInfo(LCID lcid, LCTYPE type) {
  wchar_t buffer[128];
  // The count returned includes the NUL, hence written - 1 below. The explicit length also checks
  // the count itself: a wrong one would make the string too long or too short.
  const int written = GetLocaleInfoW(lcid, type, buffer, 128);
  if (written == 0) return L"<error " + std::to_wstring(GetLastError()) + L">";
  return std::wstring(buffer, written - 1);
}

// The NUL-separated list of a preferred-languages call, as one text with
// "|" between the entries.
std::wstring JoinList(const wchar_t* list) {
  // Walks from entry to entry by length plus one and stops at an empty entry. The list must
  // therefore end with a second NUL, or the walk runs past the buffer; an empty list gives an
  // empty text.
  std::wstring joined;
  for (const wchar_t* entry = list; *entry != L'\0'; entry += wcslen(entry) + 1) {
    if (!joined.empty()) joined += L'|';
    joined += entry;
  }
  return joined;
}

// Asks for the size with a null buffer and size 0, then calls again with a buffer of exactly that
// size, so the two calls have to agree. The result joins the list and the reported count, such as
// "de-AT|fr-FR #2", which lets one comparison check both.
std::wstring UserLanguages(DWORD flags) {
  ULONG count = 0, size = 0;
  if (!GetUserPreferredUILanguages(flags, &count, nullptr, &size)) return L"<size query failed>";
  std::vector<wchar_t> buffer(size);
  if (!GetUserPreferredUILanguages(flags, &count, buffer.data(), &size)) return L"<failed>";
  return JoinList(buffer.data()) + L" #" + std::to_wstring(count);
}

// LCIDs are written in decimal where the value is familiar: 1033 is 0x0409, 2055 is 0x0807, 31748
// is 0x7C04. 0x10407 is sort 1 in the upper word over German 0x0407, and 1034 and 3082 are two
// separate Spanish locales of one country.
TEST(Locale, GetLocaleInfoAnswersFromTheTable) {
  const struct {
    LCID lcid;
    LCTYPE type;
    const wchar_t* expected;
  } cases[] = {
      {1033, LOCALE_SISO639LANGNAME, L"en"},
      {1033, LOCALE_SISO3166CTRYNAME, L"US"},
      {1033, LOCALE_SDECIMAL, L"."},
      {1033, LOCALE_SENGLANGUAGE, L"English"},
      {1033, LOCALE_SENGCOUNTRY, L"United States"},
      {2057, LOCALE_SNAME, L"en-GB"},
      {1031, LOCALE_SDECIMAL, L","},
      {2055, LOCALE_SDECIMAL, L"."},  // Swiss German writes a point
      {3079, LOCALE_SNAME, L"de-AT"},
      {1036, LOCALE_SISO3166CTRYNAME | LOCALE_NOUSEROVERRIDE, L"FR"},
      {3084, LOCALE_SNAME, L"fr-CA"},
      {3082, LOCALE_SNAME, L"es-ES"},
      {1034, LOCALE_SNAME, L"es-ES_tradnl"},
      {1044, LOCALE_SISO639LANGNAME, L"nb"},
      {2074, LOCALE_SNAME, L"sr-Latn-CS"},
      {3098, LOCALE_SISO3166CTRYNAME, L"CS"},
      {5146, LOCALE_SISO639LANGNAME, L"bs"},
      {2052, LOCALE_SNAME, L"zh-CN"},
      {1028, LOCALE_SISO3166CTRYNAME, L"TW"},
      {0x10407, LOCALE_SNAME, L"de-DE_phoneb"},
      // Neutral locales: the language alone, the main locale's other facts.
      {9, LOCALE_SNAME, L"en"},
      {9, LOCALE_SISO639LANGNAME, L"en"},
      {9, LOCALE_SISO3166CTRYNAME, L"US"},
      {7, LOCALE_SDECIMAL, L","},
      {12, LOCALE_SNAME, L"fr"},
      {0x14, LOCALE_SISO639LANGNAME, L"no"},
      {31748, LOCALE_SNAME, L"zh-Hant"},
      {31748, LOCALE_SISO639LANGNAME, L"zh"},
      {31770, LOCALE_SNAME, L"sr"},
      {LOCALE_INVARIANT, LOCALE_SISO639LANGNAME, L"iv"},
      {LOCALE_INVARIANT, LOCALE_SNAME, L""},
  };
  // The message switches to hexadecimal, so a failing LCID prints as 409 rather than 1033, and the
  // item type after it is in hexadecimal too.
  for (const auto& c : cases) EXPECT_EQ(LocaleInfo(c.lcid, c.type), c.expected) << std::hex << c.lcid << " " << c.type;
}

// Sizes count characters with the NUL: "en-US" is five characters and needs 6. Size 6 therefore
// succeeds as an exact fit, while 5 is the first size that fails.
TEST(Locale, GetLocaleInfoSizesAndErrors) {
  wchar_t buffer[8];
  wmemset(buffer, L'#', 8);

  // Size 0 asks for the size, NUL included, and leaves the buffer alone.
  EXPECT_EQ(GetLocaleInfoW(1033, LOCALE_SNAME, buffer, 0), 6);
  // The buffer was filled with '#' beforehand, so an unchanged first character shows that the size
  // query wrote nothing there.
  EXPECT_EQ(buffer[0], L'#');
  EXPECT_EQ(GetLocaleInfoW(1033, LOCALE_SNAME, nullptr, 0), 6);

  EXPECT_EQ(GetLocaleInfoW(1033, LOCALE_SNAME, buffer, 6), 6);
  EXPECT_EQ(std::wstring(buffer), L"en-US");

  // Each row breaks one thing in an otherwise valid call. "en" needs 3 characters, so size 2 is
  // one short; 0x20409 is a known language with sort 2, which shows that the upper word is looked
  // at and not dropped.
  const struct {
    LCID lcid;
    LCTYPE type;
    wchar_t* data;
    int size;
    DWORD error;
  } failures[] = {
      {1033, LOCALE_SNAME, buffer, 5, ERROR_INSUFFICIENT_BUFFER},
      {1033, LOCALE_SISO639LANGNAME, buffer, 2, ERROR_INSUFFICIENT_BUFFER},
      {0x1234, LOCALE_SNAME, buffer, 8, ERROR_INVALID_PARAMETER},   // no such locale
      {0x20409, LOCALE_SNAME, buffer, 8, ERROR_INVALID_PARAMETER},  // no such sort
      {LOCALE_CUSTOM_UNSPECIFIED, LOCALE_SNAME, buffer, 8, ERROR_INVALID_PARAMETER},
      {1033, LOCALE_SNAME, buffer, -1, ERROR_INVALID_PARAMETER},
      {1033, LOCALE_SNAME, nullptr, 8, ERROR_INVALID_PARAMETER},
      {1033, 0x0F /* LOCALE_STHOUSAND */, buffer, 8, ERROR_NOT_SUPPORTED},
  };
  for (const auto& f : failures) {
    // Several rows in a row expect the same error. Without the reset, a call that failed without
    // setting an error would pass on the value left by the row before.
    SetLastError(0);
    EXPECT_EQ(GetLocaleInfoW(f.lcid, f.type, f.data, f.size), 0) << std::hex << f.lcid << " " << f.size;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(f.error)) << std::hex << f.lcid << " " << f.size;
  }
}

// A null pointer in a row stands for an unset variable, as opposed to the empty string, which the
// third row sets. With "de_DE.UTF-8@euro" in LC_ALL the French and Italian values lose and the
// answer is 1031; "sr_RS.UTF-8@latin" keeps its modifier as a script and becomes 0x241A, where
// "@cyrillic" gives 0x281A.
TEST(Locale, UserDefaultLocaleFollowsTheEnvironment) {
  const struct {
    const char* lcAll;
    const char* lcNumeric;
    const char* lang;
    LCID expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1033},
      {"de_DE.UTF-8@euro", "fr_FR.UTF-8", "it_IT.UTF-8", 1031},  // LC_ALL first
      {"", "fr_CA.UTF-8", "it_IT.UTF-8", 3084},                  // empty counts as unset
      {nullptr, nullptr, "de_AT.UTF-8", 3079},
      {nullptr, nullptr, "C", 1033},
      {nullptr, nullptr, "C.UTF-8", 1033},
      {nullptr, nullptr, "POSIX", 1033},
      {nullptr, nullptr, "sr_RS.UTF-8@latin", 0x241A},
      {nullptr, nullptr, "sr_RS.UTF-8@cyrillic", 0x281A},
      {nullptr, nullptr, "de_XY.UTF-8", 1031},  // an unknown region: the language's main locale
      {nullptr, nullptr, "de", 1031},
      {nullptr, nullptr, "xx_YY.UTF-8", 1033},  // an unknown language
      {nullptr, "en_GB", nullptr, 2057},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that it is destroyed at the end of each case, before the next
    // one sets its own variables.
    ScopedLocaleEnvironment environment;
    environment.Set("LC_ALL", c.lcAll);
    environment.Set("LC_NUMERIC", c.lcNumeric);
    environment.Set("LANG", c.lang);
    EXPECT_EQ(GetUserDefaultLCID(), c.expected) << (c.lang ? c.lang : "-");
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    ASSERT_GT(GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH), 0);
    // The expected name is looked up by the expected LCID, so the table needs no name column. The
    // two lines after it check that the pseudo LCIDs LOCALE_USER_DEFAULT and LOCALE_NEUTRAL lead
    // to the same locale.
    EXPECT_EQ(std::wstring(name), LocaleInfo(c.expected, LOCALE_SNAME));
    EXPECT_EQ(LocaleInfo(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL), LocaleInfo(c.expected, LOCALE_SDECIMAL));
    EXPECT_EQ(LocaleInfo(LOCALE_NEUTRAL, LOCALE_SNAME), LocaleInfo(c.expected, LOCALE_SNAME));
  }

  // The default locale's name: sized like any locale text.
  ScopedLocaleEnvironment environment;
  environment.Set("LANG", "de_CH.UTF-8");
  // "de-CH" with its NUL needs 6, so five characters are one too few: size 0 reports 6 and size 5
  // fails.
  wchar_t small[5];
  EXPECT_EQ(GetUserDefaultLocaleName(small, 0), 6);
  EXPECT_EQ(GetUserDefaultLocaleName(small, 5), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Locale, SystemDefaultsComeFromSystemConf) {
  ScopedLocaleEnvironment environment;
  environment.Set("LC_ALL", "ja_JP.UTF-8");  // must not leak into the system's answers

  EXPECT_EQ(GetSystemDefaultLCID(), 1033u);
  EXPECT_EQ(GetSystemDefaultUILanguage(), 1033u);

  // Covers the file's syntax as well: a comment line, blanks around "=" for one key and none for
  // the other. The locale is given as a POSIX name and still becomes de-CH (2055), and the first
  // of the two UI languages, fr-FR (1036), is the system's default one.
  WriteSystemConf("# the machine's own languages\nlocale = de_CH.UTF-8\nuilanguage=fr-FR:it-IT\n");
  EXPECT_EQ(GetSystemDefaultLCID(), 2055u);
  EXPECT_EQ(GetSystemDefaultUILanguage(), 1036u);
  EXPECT_EQ(LocaleInfo(LOCALE_SYSTEM_DEFAULT, LOCALE_SNAME), L"de-CH");
  EXPECT_EQ(LocaleInfo(LOCALE_SYSTEM_DEFAULT, LOCALE_SDECIMAL), L".");
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  ASSERT_EQ(GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH), 6);
  EXPECT_EQ(std::wstring(name), L"de-CH");

  // size goes in as the buffer's capacity and comes back as the characters used: 5 + 1 for each of
  // the two names and 1 for the list's own NUL make 13.
  ULONG count = 0, size = 64;
  wchar_t list[64];
  ASSERT_TRUE(GetSystemPreferredUILanguages(MUI_LANGUAGE_NAME, &count, list, &size));
  EXPECT_EQ(JoinList(list), L"fr-FR|it-IT");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(size, 13u);

  // Names of unknown languages are dropped; nothing left means en-US.
  WriteSystemConf("locale=xx-XX\nuilanguage=xx-XX\n");
  EXPECT_EQ(GetSystemDefaultLCID(), 1033u);
  EXPECT_EQ(GetSystemDefaultUILanguage(), 1033u);
}

// In "de_AT:fr:xx:de_AT.UTF-8" the entry fr becomes its main locale fr-FR, xx is dropped and the
// last entry repeats de-AT once its code set is gone, so two names remain. LC_ALL is not consulted
// there, because LANGUAGE gave something usable; a LANGUAGE of only "xx" falls through to
// LC_MESSAGES instead.
TEST(Locale, UserPreferredUILanguagesFromTheEnvironment) {
  const struct {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const wchar_t* expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, L"en-US #1"},
      {"de_AT:fr:xx:de_AT.UTF-8", "it_IT", nullptr, nullptr, L"de-AT|fr-FR #2"},
      {"zh_TW:sr@latin", nullptr, nullptr, nullptr, L"zh-TW|sr-Latn-CS #2"},
      {"xx", nullptr, "it_IT.UTF-8", nullptr, L"it-IT #1"},  // nothing usable in LANGUAGE
      {"", nullptr, "it_IT.UTF-8", "pl_PL", L"it-IT #1"},
      {nullptr, "pt_BR", "it_IT.UTF-8", nullptr, L"pt-BR #1"},
      {nullptr, nullptr, nullptr, "nb_NO.UTF-8", L"nb-NO #1"},
      {nullptr, nullptr, nullptr, "C", L"en-US #1"},
  };
  for (const auto& c : cases) {
    ScopedLocaleEnvironment environment;
    environment.Set("LANGUAGE", c.language);
    environment.Set("LC_ALL", c.lcAll);
    environment.Set("LC_MESSAGES", c.lcMessages);
    environment.Set("LANG", c.lang);
    EXPECT_EQ(UserLanguages(MUI_LANGUAGE_NAME), c.expected) << (c.language ? c.language : "-");
    EXPECT_EQ(UserLanguages(0), c.expected);  // names are the default form
  }

  ScopedLocaleEnvironment environment;
  environment.Set("LANGUAGE", "de_AT:fr");
  // The same list as identifiers: 0x0C07 is de-AT (3079) and 0x040C is fr-FR (1036), padded to
  // four digits in capitals. The default UI language is the list's first entry.
  EXPECT_EQ(UserLanguages(MUI_LANGUAGE_ID), L"0C07|040C #2");
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0C07);
}

TEST(Locale, PreferredUILanguagesBufferHandling) {
  ScopedLocaleEnvironment environment;
  environment.Set("LANGUAGE", "de_DE:en_GB");
  // The explicit length is needed because construction from the pointer alone would stop at the
  // first NUL. The literal spells out 12 characters, and its implied terminator is the thirteenth,
  // the one that ends the list.
  const std::wstring expected(L"de-DE\0en-GB\0", 13);  // with the list's own NUL: 13

  // count starts at a value the call cannot return here, so the 2 below must have been written by
  // the size query.
  ULONG count = 99, size = 0;
  ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size));
  EXPECT_EQ(size, 13u);
  EXPECT_EQ(count, 2u);

  // Filled with '#' so that the failing call with size 12, one short, can be shown to leave the
  // first character alone rather than write part of the list.
  std::vector<wchar_t> buffer(13, L'#');
  size = 12;
  EXPECT_FALSE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buffer[0], L'#');

  // A null buffer is a size query only together with size 0; with another size it counts as a
  // buffer that is too small.
  size = 5;
  EXPECT_FALSE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // size is input and output at once and still holds a value from the call before, so it is set
  // again ahead of each call. 13 is the exact fit.
  size = 13;
  ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size));
  EXPECT_EQ(std::wstring(buffer.data(), 13), expected);
  EXPECT_EQ(size, 13u);

  // The first value asks for names and identifiers together, the second is a bit outside the two
  // formats. The buffer and size are valid, so the flags alone cause the failure.
  const DWORD badFlags[] = {MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME, 0x1000};
  for (const DWORD flags : badFlags) {
    size = 13;
    EXPECT_FALSE(GetUserPreferredUILanguages(flags, &count, buffer.data(), &size)) << flags;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // The language count is a required output of this function, unlike in
  // SetThreadPreferredUILanguages, which accepts null for it.
  EXPECT_FALSE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, buffer.data(), &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The enumeration callback receives only the locale text and no context pointer, so the target
// list and the limit travel through these globals. The pointer is set only while Enumerate runs
// and refers to its local vector.
std::vector<std::wstring>* g_enumerated = nullptr;
size_t g_stopAfter = 0;

// Valid only while Enumerate has set the list, since the pointer is dereferenced unchecked. The
// text is stored first and the limit tested afterwards: with a limit of 3 the callback answers
// TRUE, TRUE, FALSE and three texts are kept.
BOOL Collect(LPWSTR text) {
  g_enumerated->push_back(text);
  return g_enumerated->size() < g_stopAfter ? TRUE : FALSE;
}

// The default limit is meant to be out of reach, so the whole table is listed. The call is
// expected to return TRUE even when the callback ends it early, as in the run with a limit of 3.
std::vector<std::wstring> Enumerate(DWORD flags, size_t stopAfter = 100000) {
  std::vector<std::wstring> texts;
  g_enumerated = &texts;
  g_stopAfter = stopAfter;
  EXPECT_TRUE(EnumSystemLocalesW(Collect, flags));
  // Cleared before returning, because the vector it points to leaves with the return value and a
  // later callback must not write through it.
  g_enumerated = nullptr;
  return texts;
}

TEST(Locale, EnumSystemLocalesGivesEightHexDigitsOfEachSpecificLocale) {
  const std::vector<std::wstring> texts = Enumerate(LCID_SUPPORTED);
  // A lower bound rather than an exact count, so that locales can be added to the table without
  // touching the test.
  ASSERT_GE(texts.size(), 40u);
  bool sawUnitedStates = false;
  for (const auto& text : texts) {
    ASSERT_EQ(text.size(), 8u) << text;
    wchar_t* end = nullptr;
    const LCID lcid = static_cast<LCID>(wcstoul(text.c_str(), &end, 16));
    // wcstoul stops at the first character it cannot use, so an end pointer on the NUL means the
    // whole text was read as a hexadecimal number.
    EXPECT_EQ(*end, L'\0') << text;
    // The upper six bits of the language identifier hold the sublanguage: 0x0409 gives 0x0400,
    // while a plain language such as 0x0009 gives 0.
    EXPECT_NE(lcid & 0xFC00, 0u) << text << " is a neutral locale";
    // The sort identifier sits above the low 16 bits, so 0x00010407 would give 1 here. Such
    // locales belong to LCID_ALTERNATE_SORTS only.
    EXPECT_EQ(lcid >> 16, 0u) << text << " is an alternate sort";
    // Every listed locale answers the locale queries.
    EXPECT_EQ(LocaleInfo(lcid, LOCALE_SISO639LANGNAME).find(L"<error"), std::wstring::npos) << text;
    sawUnitedStates = sawUnitedStates || text == L"00000409";
  }
  EXPECT_TRUE(sawUnitedStates);
  // Compares whole vectors, so the two flags must give the same locales in the same order.
  EXPECT_EQ(Enumerate(LCID_INSTALLED), texts);

  // The table has a single alternate sort, German phone book order. Adding another means extending
  // this list and the "+ 1" of the next check.
  EXPECT_EQ(Enumerate(LCID_ALTERNATE_SORTS), std::vector<std::wstring>{L"00010407"});
  EXPECT_EQ(Enumerate(LCID_SUPPORTED | LCID_ALTERNATE_SORTS).size(), texts.size() + 1);
  EXPECT_EQ(Enumerate(LCID_SUPPORTED, 3).size(), 3u);  // the callback stops it

  // Neither flag chosen, both INSTALLED and SUPPORTED at once, and an unknown bit. The global list
  // is null at this point, so these calls must be refused before Collect is reached.
  const DWORD badFlags[] = {0, LCID_INSTALLED | LCID_SUPPORTED, 0x10};
  for (const DWORD flags : badFlags) {
    EXPECT_FALSE(EnumSystemLocalesW(Collect, flags)) << flags;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  }
  EXPECT_FALSE(EnumSystemLocalesW(nullptr, LCID_SUPPORTED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The steps build on one another: the list set by one call is what later checks expect to find
// kept or cleared. The test ends with an empty list, so nothing is left on the thread for the
// tests that follow.
TEST(Locale, ThreadPreferredUILanguagesBelongToTheThread) {
  ULONG count = 0;
  // The written "\0" at the end and the literal's implied one form the double NUL that closes the
  // list. Of four entries two are kept: de becomes de-DE, xx-YY is unknown and the second fr-FR is
  // a repeat.
  ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"fr-FR\0de\0xx-YY\0fr-FR\0", &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(platform::GetThreadUILanguages(), (std::vector<std::wstring>{L"fr-FR", L"de-DE"}));

  // Starts with a dummy entry, so the empty result proves that the other thread really assigned
  // its own list. The join comes before the read, which also keeps the captured reference valid.
  std::vector<std::wstring> otherThread{L"unset"};
  std::thread([&otherThread] { otherThread = platform::GetThreadUILanguages(); }).join();
  EXPECT_TRUE(otherThread.empty());

  // At most five, in order.
  ASSERT_TRUE(SetThreadPreferredUILanguages(0, L"de-DE\0fr-FR\0it-IT\0es-ES\0nl-NL\0pl-PL\0", &count));
  // Six known names were given; pl-PL, the sixth, falls off and nl-NL is the last one kept.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(platform::GetThreadUILanguages().back(), L"nl-NL");

  // Two literals on purpose: written as one, "\0040C" would be read as the octal escape \004
  // followed by "0C", and the separator would be lost. The count pointer may be null.
  ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_ID, L"0407\0" L"040C\0", nullptr));
  EXPECT_EQ(platform::GetThreadUILanguages(), (std::vector<std::wstring>{L"de-DE", L"fr-FR"}));

  // Nothing usable fails and keeps the list; a null or empty list clears it.
  EXPECT_FALSE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"xx-YY\0", &count));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Still the two languages set by identifier above, so the failed call did not replace the list
  // with an empty one.
  EXPECT_EQ(platform::GetThreadUILanguages().size(), 2u);
  // The null list alone would mean "clear"; the filter flag makes the call fail with an error of
  // its own.
  EXPECT_FALSE(SetThreadPreferredUILanguages(MUI_CONSOLE_FILTER, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(SetThreadPreferredUILanguages(MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME, L"de-DE\0", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Two NULs, one written and one implied: a list that ends at once. It succeeds with count 0,
  // unlike a list whose names are all unknown.
  ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"\0", &count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(platform::GetThreadUILanguages().empty());
  // Fills the list again first; otherwise it would already be empty and the null list that follows
  // would have nothing to clear.
  ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"it-IT\0", nullptr));
  ASSERT_TRUE(SetThreadPreferredUILanguages(0, nullptr, nullptr));
  EXPECT_TRUE(platform::GetThreadUILanguages().empty());
}

// The nation follows the country and not the language: de_DE is 94 but de_CH is 223. "sr_RS@latin"
// must give 271, a different nation from the 269 that stands for CS in the next test.
TEST(Locale, UserGeoIdIsTheNationOfTheUserLocale) {
  const struct {
    const char* lang;
    GEOID expected;
  } cases[] = {
      {"en_US.UTF-8", 244}, {"en_GB.UTF-8", 242}, {"de_DE.UTF-8", 94}, {"fr_FR.UTF-8", 84},
      {"de_CH.UTF-8", 223}, {"ja_JP.UTF-8", 122}, {"sr_RS@latin", 271}, {"C", 244},
  };
  for (const auto& c : cases) {
    ScopedLocaleEnvironment environment;
    environment.Set("LANG", c.lang);
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), c.expected) << c.lang;
    EXPECT_EQ(GetUserGeoID(GEOCLASS_REGION), GEOID_NOT_AVAILABLE);
  }
}

// GEO_ISO2 yields letters and GEO_NATION the identifier itself as decimal text, so 244 gives "US"
// or "244".
TEST(Locale, GeoInfoOfNations) {
  const struct {
    GEOID id;
    GEOTYPE type;
    const wchar_t* expected;
  } cases[] = {
      {244, GEO_ISO2, L"US"}, {242, GEO_ISO2, L"GB"}, {94, GEO_ISO2, L"DE"},
      {84, GEO_ISO2, L"FR"},  {269, GEO_ISO2, L"CS"}, {244, GEO_NATION, L"244"},
  };
  for (const auto& c : cases) {
    wchar_t buffer[16];
    const int written = GetGeoInfoW(c.id, c.type, buffer, 16, 0);
    ASSERT_GT(written, 0) << c.id;
    EXPECT_EQ(std::wstring(buffer, written - 1), c.expected) << c.id;
    // The size query must report what the real call wrote, NUL included: 3 for "US", 4 for "244".
    EXPECT_EQ(GetGeoInfoW(c.id, c.type, nullptr, 0, 0), written);
  }

  wchar_t buffer[16];
  // "US" needs 3 characters with its NUL, so 2 is one too few.
  EXPECT_EQ(GetGeoInfoW(244, GEO_ISO2, buffer, 2, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(GetGeoInfoW(99999, GEO_ISO2, buffer, 16, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetGeoInfoW(GEOID_NOT_AVAILABLE, GEO_ISO2, buffer, 16, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetGeoInfoW(244, 8 /* GEO_FRIENDLYNAME */, buffer, 16, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// --- Text comparison -----------------------------------------------------------

// CompareStringW on whole texts, embedded NULs included.
int Compare(const std::wstring& a, const std::wstring& b) {
  // The lengths are passed explicitly because a negative count would stop at the first NUL, and
  // one case compares a text with a NUL inside. The user's default locale with NORM_IGNORECASE is
  // the combination the tests below expect to work; case-sensitive comparison and the other
  // locales tried there are refused.
  return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), b.data(),
                        static_cast<int>(b.size()));
}

// Turns the result into a sign, so a failing case prints "<" against ">" instead of bare numbers.
// The 0 of a failed call lands in the default branch.
const char* OrderName(int result) {
  switch (result) {
    case CSTR_LESS_THAN: return "<";
    case CSTR_EQUAL: return "=";
    case CSTR_GREATER_THAN: return ">";
    default: return "failed";
  }
}

TEST(Locale, CompareStringSortsByTheUserLocale) {
  const struct {
    const char* lang;
    std::wstring a;
    std::wstring b;
    int expected;
  } cases[] = {
      // Case never counts; letters sort alphabetically, not by code.
      {"en_US.UTF-8", L"abc", L"ABC", CSTR_EQUAL},
      {"en_US.UTF-8", L"a", L"B", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"\u00C4rger", L"\u00E4RGER", CSTR_EQUAL},
      {"en_US.UTF-8", L"\u0416\u0423\u041A", L"\u0436\u0443\u043A", CSTR_EQUAL},
      // Symbols before digits before letters; digits one by one.
      {"en_US.UTF-8", L"_x", L"0", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"9", L"a", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"file10", L"file9", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"a.b", L"a\\b", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"a b", L"a.b", CSTR_LESS_THAN},
      // Accents weigh only where the letters are the same.
      {"en_US.UTF-8", L"r\u00E9sum\u00E9", L"resume", CSTR_GREATER_THAN},
      {"en_US.UTF-8", L"r\u00E9sum\u00E9", L"resumes", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"e\u0301t\u00E9", L"\u00C9TE\u0301", CSTR_EQUAL},  // composed or not
      {"en_US.UTF-8", L"\u00F8l", L"om", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"Stra\u00DFe", L"STRASSE", CSTR_EQUAL},
      {"en_US.UTF-8", L"\u00E6on", L"aeon", CSTR_EQUAL},
      // Hyphens and apostrophes count last; ignorable characters never.
      {"en_US.UTF-8", L"coop", L"co-op", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"co-op", L"cop", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"its", L"it's", CSTR_LESS_THAN},
      {"en_US.UTF-8", L"a\u00ADb", L"ab", CSTR_EQUAL},
      {"en_US.UTF-8", std::wstring(L"a\0b", 3), L"ab", CSTR_EQUAL},
      // The alphabets of the user's locale.
      {"de_DE.UTF-8", L"\u00C4pfel", L"Zebra", CSTR_LESS_THAN},
      {"sv_SE.UTF-8", L"\u00C4pfel", L"Zebra", CSTR_GREATER_THAN},
      {"sv_SE.UTF-8", L"\u00E4", L"\u00E5", CSTR_GREATER_THAN},
      {"sv_SE.UTF-8", L"a\u030A", L"\u00C5", CSTR_EQUAL},  // a and a combining ring are the letter
      {"da_DK.UTF-8", L"\u00E4", L"\u00E5", CSTR_LESS_THAN},
      {"nb_NO.UTF-8", L"\u00F8", L"z", CSTR_GREATER_THAN},
      {"es_ES.UTF-8", L"\u00F1u", L"nz", CSTR_GREATER_THAN},
      {"en_US.UTF-8", L"\u00F1u", L"nz", CSTR_LESS_THAN},
      {"cs_CZ.UTF-8", L"chata", L"hrad", CSTR_GREATER_THAN},
      {"en_US.UTF-8", L"chata", L"hrad", CSTR_LESS_THAN},
      {"hr_HR.UTF-8", L"Ljubav", L"lz", CSTR_GREATER_THAN},
      {"hu_HU.UTF-8", L"dzsungel", L"dzz", CSTR_GREATER_THAN},
      {"pl_PL.UTF-8", L"\u0142\u00F3d\u017A", L"lz", CSTR_GREATER_THAN},
      {"en_US.UTF-8", L"\u0142\u00F3d\u017A", L"lz", CSTR_LESS_THAN},
      {"lt_LT.UTF-8", L"yra", L"ir", CSTR_GREATER_THAN},
      {"lt_LT.UTF-8", L"yra", L"is", CSTR_LESS_THAN},
      {"et_EE.UTF-8", L"z", L"t", CSTR_LESS_THAN},
      {"vi_VN.UTF-8", L"\u1EA5n", L"az", CSTR_GREATER_THAN},  // a with circumflex and acute after a
      {"vi_VN.UTF-8", L"\u1EADn", L"az", CSTR_GREATER_THAN},  // and the one with circumflex and dot below
      {"vi_VN.UTF-8", L"\u1EADn", L"\u00E2n", CSTR_GREATER_THAN},
      {"vi_VN.UTF-8", L"\u1EADn", L"\u00E2o", CSTR_LESS_THAN},
      // Turkish: dotless i between h and i, and the capitals of each.
      {"tr_TR.UTF-8", L"\u0131", L"h", CSTR_GREATER_THAN},
      {"tr_TR.UTF-8", L"\u0131", L"i", CSTR_LESS_THAN},
      {"tr_TR.UTF-8", L"I", L"\u0131", CSTR_EQUAL},
      {"tr_TR.UTF-8", L"\u0130", L"i", CSTR_EQUAL},
      {"en_US.UTF-8", L"I", L"i", CSTR_EQUAL},
      // Other scripts.
      {"ru_RU.UTF-8", L"\u0451\u0436", L"\u0435\u0436", CSTR_GREATER_THAN},
      {"ru_RU.UTF-8", L"\u0451\u0436", L"\u0435\u0437", CSTR_LESS_THAN},
      {"uk_UA.UTF-8", L"\u0491", L"\u0434", CSTR_LESS_THAN},
      {"el_GR.UTF-8", L"\u03AC\u03BB\u03C6\u03B1", L"\u03B2\u03AE\u03C4\u03B1", CSTR_LESS_THAN},
      {"el_GR.UTF-8", L"\u03AC\u03BB\u03C6\u03B1", L"\u0391\u039B\u03A6\u0391", CSTR_GREATER_THAN},
      {"en_US.UTF-8", L"zebra", L"\u0430", CSTR_LESS_THAN},
  };
  for (const auto& c : cases) {
    ScopedLocaleEnvironment environment;
    environment.Set("LANG", c.lang);
    // The index is the distance of c from the array's start, which works only because c is a
    // reference into the array; a copy would have an unrelated address.
    EXPECT_STREQ(OrderName(Compare(c.a, c.b)), OrderName(c.expected)) << c.lang << " case " << (&c - cases);
    // The same pair the other way round gives the opposite answer.
    EXPECT_EQ(Compare(c.b, c.a), 4 - c.expected) << c.lang << " case " << (&c - cases);
  }
}

TEST(Locale, CompareStringSortsAListConsistently) {
  const struct {
    const char* lang;
    std::vector<std::wstring> sorted;
  } cases[] = {
      {"en_US.UTF-8", {L"_a", L"1", L"a", L"\u00E4", L"B", L"bc", L"b-c", L"C", L"\u0430"}},
      {"sv_SE.UTF-8", {L"_a", L"1", L"a", L"B", L"bc", L"b-c", L"C", L"\u00E4", L"\u0430"}},
  };
  for (const auto& c : cases) {
    ScopedLocaleEnvironment environment;
    environment.Set("LANG", c.lang);
    // Starts from the reversed list, so the sort has to do the work. No two entries of a list may
    // compare equal, since std::sort gives no fixed order to equal elements.
    std::vector<std::wstring> names(c.sorted.rbegin(), c.sorted.rend());
    // std::sort requires a strict order, so only "less than" counts as true; equal texts and a
    // failed call both give false.
    std::sort(names.begin(), names.end(),
              [](const std::wstring& a, const std::wstring& b) { return Compare(a, b) == CSTR_LESS_THAN; });
    EXPECT_EQ(names, c.sorted) << c.lang;
  }
}

TEST(Locale, CompareStringLengthsAndErrors) {
  // Counts in characters; a negative count runs to the NUL.
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, L"abcdef", 3, L"ABC", -1), CSTR_EQUAL);
  // Only "ab" of the second text counts, so "abc" is the longer one and sorts after it. A count of
  // 0 in the next check is an empty text, not a request to run to the NUL.
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, L"abc", -1, L"abd", 2), CSTR_GREATER_THAN);
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, L"abc", 0, L"", -1), CSTR_EQUAL);
  EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, L"", -1, L"a", -1), CSTR_LESS_THAN);

  // The errors fall into three kinds: a null text is a bad parameter, an unknown flag is a bad
  // flag, and known requests outside the supported combination, such as case-sensitive order or a
  // specific locale, are reported as not supported.
  const struct {
    LCID locale;
    DWORD flags;
    const wchar_t* a;
    const wchar_t* b;
    DWORD error;
  } failures[] = {
      {LOCALE_USER_DEFAULT, NORM_IGNORECASE, nullptr, L"a", ERROR_INVALID_PARAMETER},
      {LOCALE_USER_DEFAULT, NORM_IGNORECASE, L"a", nullptr, ERROR_INVALID_PARAMETER},
      {LOCALE_USER_DEFAULT, 0x80000000, L"a", L"b", ERROR_INVALID_FLAGS},
      {LOCALE_USER_DEFAULT, 0, L"a", L"b", ERROR_NOT_SUPPORTED},                   // case-sensitive
      {LOCALE_USER_DEFAULT, NORM_IGNORECASE | 0x2, L"a", L"b", ERROR_NOT_SUPPORTED},  // NORM_IGNORENONSPACE
      {LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, L"a", L"b", ERROR_NOT_SUPPORTED},
      {0x0409, NORM_IGNORECASE, L"a", L"b", ERROR_NOT_SUPPORTED},
  };
  for (const auto& f : failures) {
    SetLastError(0);
    EXPECT_EQ(CompareStringW(f.locale, f.flags, f.a, -1, f.b, -1), 0) << std::hex << f.locale << " " << f.flags;
    EXPECT_EQ(GetLastError(), f.error) << std::hex << f.locale << " " << f.flags;
  }
}

// Compiles the locales with localedef into a folder of the test's own, for
// LOCPATH: the machine need not have them installed. The names of those
// that could be made.
std::set<std::string> CompileLocales(const std::string& folder, const std::vector<std::string>& names) {
  // Only names whose localedef run started and ended with code 0 are returned; the caller decides
  // what a missing one means. The output path contains a slash, which makes localedef write a
  // directory there instead of adding to the system's locale archive.
  std::set<std::string> made;
  for (const std::string& name : names) {
    platform::testing::ChildProcess localedef("/usr/bin/localedef",
                                              {"-i", name, "-f", "UTF-8", folder + "/" + name + ".UTF-8"});
    if (localedef.Started() && localedef.Wait(std::chrono::seconds(60)).Code() == 0) made.insert(name);
  }
  return made;
}

// The date and time items are the Linux locale's own formats in Windows
// pattern form, from the locale the environment names for the user's
// default and from the LCID's name otherwise; a locale the machine lacks
// answers with C's.
TEST(Locale, DateAndTimeItemsAreTheLinuxLocaleFormatsInWindowsForm) {
  // The Linux formats are translated field by field: German "%d.%m.%Y" becomes dd.MM.yyyy, and C's
  // "%m/%d/%y" becomes MM/dd/yy. Capital MM is the month and small mm the minutes, so the case of
  // the letters matters.
  const std::string folder = platform::testing::MakeTestDirectory("locales");
  const std::set<std::string> made = CompileLocales(folder, {"de_DE", "en_US", "fi_FI", "ja_JP"});
  ScopedLocaleEnvironment clean;
  // LOCPATH sends the C library to the freshly compiled locales. LC_TIME is unset as well, because
  // it ranks above LANG and would override the cases that name their locale there.
  platform::testing::ScopedEnvironment environment({{"LOCPATH", folder.c_str()}, {"LC_TIME", nullptr}});

  const struct {
    const char* variable;  // which variable names the locale
    const char* locale;
    const char* compiled;  // the compiled locale it needs; null for none
    const wchar_t* date;
    const wchar_t* time;
    const wchar_t* separator;
  } cases[] = {
      {"LANG", nullptr, nullptr, L"MM/dd/yy", L"HH:mm:ss", L":"},
      {"LANG", "C", nullptr, L"MM/dd/yy", L"HH:mm:ss", L":"},
      {"LC_TIME", "POSIX", nullptr, L"MM/dd/yy", L"HH:mm:ss", L":"},
      {"LC_ALL", "C.UTF-8", nullptr, L"MM/dd/yy", L"HH:mm:ss", L":"},
      // Not on the machine.
      {"LANG", "xx_YY.UTF-8", nullptr, L"MM/dd/yy", L"HH:mm:ss", L":"},
      {"LC_TIME", "de_DE.UTF-8", "de_DE", L"dd.MM.yyyy", L"HH:mm:ss", L":"},
      // %r: twelve hours with the day's half.
      {"LANG", "en_US.UTF-8", "en_US", L"MM/dd/yyyy", L"hh:mm:ss tt", L":"},
      {"LC_ALL", "fi_FI.UTF-8", "fi_FI", L"dd.MM.yyyy", L"HH.mm.ss", L"."},
      {"LANG", "ja_JP.UTF-8", "ja_JP", L"yyyy\u5e74MM\u6708dd\u65e5", L"HH\u6642mm\u5206ss\u79d2", L"\u6642"},
  };
  for (const auto& c : cases) {
    // A locale that could not be compiled is reported as a failure and its case left out; checking
    // it anyway would only compare against the C formats and hide the cause.
    if (c.compiled && made.count(c.compiled) == 0) {
      ADD_FAILURE() << "localedef could not make " << c.compiled;
      continue;
    }
    // Lives for one case, so an LC_ALL set by one row is gone before a later row relies on LANG.
    platform::testing::ScopedEnvironment named(c.variable, c.locale);
    // The null check is needed because a std::string must not be built from a null pointer; a null
    // locale here means that the variable is unset.
    const std::string what = std::string(c.variable) + "=" + (c.locale ? c.locale : "(unset)");
    EXPECT_EQ(LocaleInfo(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE), c.date) << what;
    EXPECT_EQ(LocaleInfo(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT), c.time) << what;
    EXPECT_EQ(LocaleInfo(LOCALE_USER_DEFAULT, LOCALE_STIME), c.separator) << what;
    EXPECT_EQ(LocaleInfo(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE | LOCALE_NOUSEROVERRIDE), c.date) << what;
  }

  // Another LCID: the locale of its name, whatever the environment says.
  platform::testing::ScopedEnvironment english("LANG", "en_US.UTF-8");
  // If de_DE could not be compiled, the loop above has already reported it, so these checks are
  // passed over without a second failure.
  if (made.count("de_DE")) {
    EXPECT_EQ(LocaleInfo(0x0407, LOCALE_SSHORTDATE), L"dd.MM.yyyy");
    EXPECT_EQ(LocaleInfo(0x0407, LOCALE_STIMEFORMAT), L"HH:mm:ss");
  }
  // fr-FR is not made: C's formats.
  EXPECT_EQ(LocaleInfo(0x040C, LOCALE_SSHORTDATE), L"MM/dd/yy");
  EXPECT_EQ(LocaleInfo(LOCALE_INVARIANT, LOCALE_STIMEFORMAT), L"HH:mm:ss");
  // Sized like every other item.
  EXPECT_EQ(GetLocaleInfoW(LOCALE_INVARIANT, LOCALE_SSHORTDATE, nullptr, 0), 9);
  wchar_t small[4];
  SetLastError(0);
  EXPECT_EQ(GetLocaleInfoW(LOCALE_INVARIANT, LOCALE_SSHORTDATE, small, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
