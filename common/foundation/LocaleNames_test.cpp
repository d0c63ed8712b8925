/*
 * Checks the conversions, the language list and the region code against a simulated machine. The
 * user's settings come from locale variables such as LC_ALL, the system's from text given to
 * WriteSystemConf, and ScopedEntryPoint removes or replaces single Windows functions for the
 * length of a scope. A LocaleEnvironment has to be created before a test sets variables, since it
 * clears them first and restores them at its end. Pure functions are tested with tables that print
 * the failing input.
 */
#include "common/foundation/LocaleNames.h"

#include "common/foundation/CompatApi.h"
#include "common/testing/ScopedEntryPoint.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::testing::WriteSystemConf;
using testing_support::AsFarProc;
using testing_support::ScopedEntryPoint;

// The locale variables, cleared for the test and restored afterwards; a
// MUI option reader a test installed is removed again.
class LocaleEnvironment : public platform::testing::ScopedLocaleEnvironment {
 public:
  // The reader is global to the process; left installed, it would add its language to the lists of
  // later tests.
  ~LocaleEnvironment() { SetMuiOptionReader(nullptr); }
};

std::string Joined(const wxArrayString& list) {
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += "|";
    text += list[i].empty() ? std::string("<neutral>") : list[i].ToStdString();
  }
  return text;
}

TEST(LocaleNames, LcidToLocaleName) {
  // The table covers each route through the function: fixed names, plain languages with
  // sublanguage 0 such as 9, identifiers with sort bits such as 0x10407, and failures that give
  // the empty text. 1034 and 3082 share one name, so names don't identify a locale uniquely.
  const struct {
    LCID lcid;
    const char* name;
  } cases[] = {
      {1033, "en-US"},   {9, "en"},           {31748, "zh-Hant"},   {1031, "de-DE"},     {2057, "en-GB"},
      {3079, "de-AT"},   {7, "de"},           {12, "fr"},           {2052, "zh-Hans-CN"}, {1028, "zh-Hant-TW"},
      {2074, "sr-Latn-CS"}, {3098, "sr-Cyrl-CS"}, {5146, "bs-Latn-BA"}, {31770, "sr"},   {1044, "nb-NO"},
      {0x14, "no"},      {3082, "es-ES"},     {1034, "es-ES"},      {0x10407, "de-DE"},  {127, "iv"},
      {1070, "wen-DE"},  // fixed: the locale information has no such locale
      {0x1234, ""},      // unknown
      {0x7C09, ""},      // sublanguage 31 of a known language: no such locale either
  };
  for (const auto& c : cases) EXPECT_EQ(LcidToLocaleName(c.lcid), c.name) << c.lcid;
}

TEST(LocaleNames, LcidToLocaleNameOfTheDefaults) {
  LocaleEnvironment environment;
  // 1024 follows the user's variables and 2048 the system configuration. They are set to different
  // locales so that a mix-up of the two would show.
  environment.Set("LC_ALL", "de_AT.UTF-8");
  WriteSystemConf("locale=zh-TW\n");
  EXPECT_EQ(LcidToLocaleName(1024), "de-AT");
  EXPECT_EQ(LcidToLocaleName(2048), "zh-Hant-TW");  // by the same rules, the fixed name included
}

TEST(LocaleNames, LocaleNameToLcid) {
  // Some names don't survive a round trip: "zh-Hans" gives 2052, whose name is "zh-Hans-CN". A
  // name with a sort, such as "de-DE_phoneb", is not retried without it and counts as unknown.
  const struct {
    const char* name;
    LCID lcid;
  } cases[] = {
      {"", 127},
      {"en-US", 1033},
      {"en", 9},
      {"de", 7},
      {"de-AT", 3079},
      {"zh-Hant", 31748},
      {"zh-Hans", 2052},
      {"zh-Hant-TW", 1028},
      {"zh-TW", 1028},  // language and region of a name with a script
      {"zh-Hans-CN", 2052},
      {"sr-Latn-CS", 2074},
      {"sr-Cyrl", 3098},
      {"sr", 31770},
      {"bs", 30746},
      {"bs-Latn-BA", 5146},
      {"bs-Cyrl-BA", 8218},
      {"hr-BA", 4122},
      {"es-ES", 3082},  // the later locale of the enumeration wins
      {"no", 0x14},
      {"nb-NO", 1044},
      {"De-de", 4096},  // names compare with case
      {"de-DE_phoneb", 4096},
      {"xx-YY", 4096},
      {"wen-DE", 1070},
  };
  for (const auto& c : cases) EXPECT_EQ(LocaleNameToLcid(c.name), c.lcid) << c.name;
}

TEST(LocaleNames, NameTableIsBuiltOnceForConcurrentFirstCalls) {
  std::atomic<int> ready{0};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Each thread reports in and spins until all eight have, so that their lookups start as
      // close together as possible.
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      // One name comes from the enumeration and the other from the fixed entries written at the
      // end of the build, so a table seen half-built would fail. The threads only count; the
      // assertion is left to the main thread after the joins.
      if (LocaleNameToLcid("en-US") == 1033 && LocaleNameToLcid("zh-Hant") == 31748) ++right;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 8);
}

TEST(LocaleNames, ParseLocaleName) {
  const struct {
    const char* name;
    bool parses;
    const char *language, *script, *region, *variant, *sort;
  } cases[] = {
      {"de-DE_phoneb", true, "de", "", "DE", "", "phoneb"},
      {"sr-Cyrl-CS", true, "sr", "Cyrl", "CS", "", ""},
      {"en", true, "en", "", "", "", ""},
      {"a-", false, "a", "", "", "", ""},
      {"en-US-POSIX", true, "en", "", "US", "POSIX", ""},
      {"zh-Hant", true, "zh", "Hant", "", "", ""},
      {"zh-Hant-TW_radstr", true, "zh", "Hant", "TW", "", "radstr"},
      {"", true, "", "", "", "", ""},
      {"en-U", false, "en", "", "", "", ""},
      {"sr-Latn-C", false, "sr", "Latn", "", "", ""},
      {"sr-Latn_x", true, "sr", "Latn", "", "", "x"},
      {"es-419", true, "es", "", "419", "", ""},
      {"en-us", true, "en", "", "us", "", ""},  // no upper-case letter: a region, not a script
      {"x-Abc-", false, "x", "Abc", "", "", ""},  // nothing usable after the script
  };
  for (const auto& c : cases) {
    // The old text shows whether an output was really emptied; starting from empty strings would
    // hide a part left untouched.
    wxString language = "old", script = "old", region = "old", variant = "old", sort = "old";
    // A failed parse still has defined outputs: "sr-Latn-C" keeps "sr" and "Latn", and the region
    // stays empty because one letter is too short.
    EXPECT_EQ(ParseLocaleName(c.name, language, script, region, variant, sort), c.parses) << c.name;
    EXPECT_EQ(language, c.language) << c.name;
    EXPECT_EQ(script, c.script) << c.name;
    EXPECT_EQ(region, c.region) << c.name;
    EXPECT_EQ(variant, c.variant) << c.name;
    EXPECT_EQ(sort, c.sort) << c.name;
  }
}

TEST(LocaleNames, BuildLocaleName) {
  // The sort needs no region, unlike the variant: "zh", "Hant" and "radstr" give "zh-Hant_radstr".
  const struct {
    const char *language, *script, *region, *variant, *sort;
    const char* name;
  } cases[] = {
      {"en", "", "US", "", "x", "en-US_x"},
      {"sr", "Latn", "CS", "", "", "sr-Latn-CS"},
      {"en", "", "US", "POSIX", "", "en-US-POSIX"},
      {"en", "", "", "POSIX", "", "en"},  // a variant needs a region
      {"zh", "Hant", "", "", "radstr", "zh-Hant_radstr"},
      {"", "", "", "", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildLocaleName(c.language, c.script, c.region, c.variant, c.sort), c.name) << c.name;
}

TEST(LocaleNames, AddDefaultScriptAndPreferSameLanguage) {
  const struct {
    const char* name;
    const char* withScript;
  } scripts[] = {
      {"zh-TW", "zh-Hant-TW"},  {"zh-HK", "zh-Hant-HK"},  {"zh-MO", "zh-Hant-MO"},
      {"zh-CN", "zh-Hans-CN"},  {"zh-SG", "zh-Hans-SG"},  {"zh-Hans-CN", "zh-Hans-CN"},
      {"mn-MN", "mn-Cyrl-MN"},  {"zh-CN_stroke", "zh-Hans-CN_stroke"},
      {"zh-tw", "zh-tw"},  // case-sensitive
      {"zh", "zh"},        {"de-DE", "de-DE"},          {"a-", "a-"},
  };
  for (const auto& c : scripts) EXPECT_EQ(AddDefaultScript(c.name), c.withScript) << c.name;

  // Only the language counts, not the script: a UI in sr-Latn-CS with the locale sr-Cyrl-CS yields
  // the Cyrillic name.
  const struct {
    const char* ui;
    const char* locale;
    const char* preferred;
  } preferences[] = {
      {"de", "de-AT", "de-AT"},
      {"de-DE", "de-AT", "de-AT"},
      {"en-GB", "de-DE", "en-GB"},
      {"DE-DE", "de-DE", "DE-DE"},  // case-sensitive
      {"sr-Latn-CS", "sr-Cyrl-CS", "sr-Cyrl-CS"},
  };
  for (const auto& c : preferences) EXPECT_EQ(PreferSameLanguageLocale(c.ui, c.locale), c.preferred) << c.ui;
}

TEST(LocaleNames, AddLocaleWithFallbacks) {
  // The case that starts with "zh" shows that an entry already present is not moved: zh stays
  // first although zh-Hant-TW would add it last.
  const struct {
    const char* before;  // "|"-separated, "" for an empty list
    const char* name;
    const char* after;
  } cases[] = {
      {"", "zh-Hant-TW", "zh-Hant-TW|zh-Hant|zh"},
      {"zh", "zh-Hant-TW", "zh|zh-Hant-TW|zh-Hant"},
      {"", "en-US-POSIX_x", "en-US-POSIX|en-US|en"},
      {"", "de-DE_phoneb", "de-DE|de"},
      {"", "sr-Latn", "sr-Latn|sr"},
      {"de-DE|de", "de-DE", "de-DE|de"},
      {"", "a-", ""},  // does not parse: nothing
      {"", "", "<neutral>"},
  };
  for (const auto& c : cases) {
    wxArrayString list;
    if (*c.before) {
      wxString before(c.before);
      while (!before.empty()) {
        // Takes one name off the front in each round: "de-DE|de" adds "de-DE", then "de", and
        // leaves the text empty, which ends the loop.
        list.Add(before.BeforeFirst('|'));
        before = before.Contains("|") ? before.AfterFirst('|') : wxString();
      }
    }
    AddLocaleWithFallbacks(list, c.name);
    EXPECT_EQ(Joined(list), c.after) << c.name;
  }
}

// A plain function, because MuiOptionReader is a function pointer and can't hold any state.
wxString ReadGermanMui() { return "de-DE"; }

TEST(LocaleNames, PreferredLanguagesInLookupOrder) {
  LocaleEnvironment environment;
  environment.Set("LC_ALL", "en_GB.UTF-8");
  WriteSystemConf("locale=en-GB\nuilanguage=en-GB\n");
  SetMuiOptionReader(ReadGermanMui);
  // Each source in turn adds its name and language: forced French, the option's German, then the
  // user's en-GB. The system's en-GB adds nothing new, and neither does the closing "en", which
  // leaves en-US alone after the neutral entry.
  EXPECT_EQ(Joined(GetPreferredLanguages("fr-FR")), "fr-FR|fr|de-DE|de|en-GB|en|<neutral>|en-US");

  // Without a reader and with no forced language, the list starts at the user's preferences.
  SetMuiOptionReader(nullptr);
  EXPECT_EQ(Joined(GetPreferredLanguages(wxString())), "en-GB|en|<neutral>|en-US");
}

TEST(LocaleNames, PreferredLanguagesFromTheUserAndTheSystem) {
  // In the first case de-AT brings in de as its fallback before the UI language de-DE is added,
  // hence the order de-AT, de, de-DE. In the second, LANGUAGE holds two languages: it_IT matches
  // the locale, de_DE doesn't and stands for itself; the system's French UI then prefers its
  // Canadian locale.
  const struct {
    const char* conf;
    const char* language;  // LANGUAGE
    const char* lcAll;
    const char* expected;
  } cases[] = {
      // A German interface with Austrian formats prefers de-AT, then German.
      {"", "de", "de_AT.UTF-8", "de-AT|de|de-DE|en-US|en|<neutral>"},
      {"locale=fr-CA\nuilanguage=fr-FR\n", "it_IT:de_DE", "it_IT.UTF-8",
       "it-IT|it|de-DE|de|fr-CA|fr|fr-FR|<neutral>|en|en-US"},
      // Chinese names take their scripts.
      {"", nullptr, "zh_TW.UTF-8", "zh-Hant-TW|zh-Hant|zh|en-US|en|<neutral>"},
      {"uilanguage=zh-CN\nlocale=zh-CN\n", nullptr, "C", "en-US|en|zh-Hans-CN|zh-Hans|zh|<neutral>"},
      // Older Windows: the numbered defaults, without the script step.
      {"windows.version=5.1.2600\n", nullptr, "de_AT.UTF-8", "de-AT|de|en-US|en|<neutral>"},
      {"windows.version=5.1.2600\n", nullptr, "zh_TW.UTF-8", "zh-Hant-TW|zh-Hant|zh|en-US|en|<neutral>"},
      {"windows.version=5.1.2600\nlocale=fr-BE\nuilanguage=nl-BE\n", nullptr, "C",
       "en-US|en|nl-BE|nl|<neutral>"},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so a LANGUAGE set by one case doesn't reach the next.
    LocaleEnvironment environment;
    if (c.language) environment.Set("LANGUAGE", c.language);
    environment.Set("LC_ALL", c.lcAll);
    WriteSystemConf(c.conf);
    EXPECT_EQ(Joined(GetPreferredLanguages(wxString())), c.expected) << c.conf << " " << c.lcAll;
  }
}

TEST(LocaleNames, PreferredLanguagesWithoutTheNewerEntryPoints) {
  LocaleEnvironment environment;
  environment.Set("LC_ALL", "de_DE.UTF-8");
  // A null entry makes the function count as absent. The simulated system still reports a newer
  // Windows, so the numbered defaults are not used instead: German from LC_ALL does not appear,
  // and only the forced language and the fixed tail remain.
  ScopedEntryPoint user("GetUserPreferredUILanguages", nullptr);
  ScopedEntryPoint system("GetSystemPreferredUILanguages", nullptr);
  ScopedEntryPoint userLocale("GetUserDefaultLocaleName", nullptr);
  ScopedEntryPoint systemLocale("GetSystemDefaultLocaleName", nullptr);
  EXPECT_EQ(Joined(GetPreferredLanguages("pl-PL")), "pl-PL|pl|<neutral>|en|en-US");
}

GEOID g_userLocation = GEOID_NOT_AVAILABLE;
GEOID StandInUserGeoId(GEOCLASS) { return g_userLocation; }

TEST(LocaleNames, UserRegionCode) {
  {
    LocaleEnvironment environment;
    environment.Set("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ(GetUserRegionCode(), "US");  // location 244
    environment.Set("LC_ALL", "de_CH.UTF-8");
    EXPECT_EQ(GetUserRegionCode(), "CH");
  }

  ScopedEntryPoint standIn("GetUserGeoID", AsFarProc(&StandInUserGeoId));
  // 244, 94 and 242 go through the geographical information; the ids from 127 to 346 that follow
  // them, and 21242, come from the fixed regions.
  const struct {
    GEOID location;
    const char* code;
  } cases[] = {
      {244, "US"},   {94, "DE"},    {242, "GB"},   {127, "UM"},   {258, "UM"},   {21242, "UM"}, {303, "SH"},
      {348, "SH"},   {308, "UK"},   {314, "IO"},   {323, "US"},   {340, "MP"},   {346, "MP"},
      {99999, "XX"},  // a location the geographical information does not know
  };
  for (const auto& c : cases) {
    g_userLocation = c.location;
    EXPECT_EQ(GetUserRegionCode(), c.code) << c.location;
  }

  // No location set: the user locale's country.
  LocaleEnvironment environment;
  environment.Set("LC_ALL", "fr_BE.UTF-8");
  // With no location, the answer must come from the locale's country, so changing LC_ALL alone
  // changes the result.
  g_userLocation = GEOID_NOT_AVAILABLE;
  EXPECT_EQ(GetUserRegionCode(), "BE");
  environment.Set("LC_ALL", "C");
  EXPECT_EQ(GetUserRegionCode(), "US");

  // A location whose code can't be read.
  g_userLocation = 244;
  // 244 gave "US" above. It isn't among the fixed regions, so without GetGeoInfoW the result is
  // "XX": a known location with an unreadable code doesn't fall back to the locale's country.
  ScopedEntryPoint noGeoInfo("GetGeoInfoW", nullptr);
  EXPECT_EQ(GetUserRegionCode(), "XX");
}

TEST(LocaleNames, UserRegionCodeWithoutTheLocationEntryPoint) {
  LocaleEnvironment environment;
  environment.Set("LC_ALL", "ja_JP.UTF-8");
  // An absent function has the same effect as a location that isn't set: the country is taken from
  // LC_ALL.
  ScopedEntryPoint absent("GetUserGeoID", nullptr);
  EXPECT_EQ(GetUserRegionCode(), "JP");
}

}  // namespace
