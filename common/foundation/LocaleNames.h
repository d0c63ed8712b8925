// Locale names and the user-interface language preferences.
//
// A locale name is language, optional script, optional region, optional
// variant and optional sort: "de-DE", "sr-Latn-CS", "en-US-POSIX", the sort
// after "_" as in "de-DE_phoneb". A script is four letters, an upper-case
// letter followed by a lower-case one ("Cyrl", "Latn", "Hans", "Hant").
// Parts are joined with "-", the sort with "_".
//
// Names convert to and from the numbered locale identifiers (LCIDs) that
// older Windows versions know only. The ordered list of UI languages
// (GetPreferredLanguages) is the order in which texts are looked up: the
// branding module's string tables, and the service's answers to a client.
//
// Newer entry points (locale names, preferred UI languages, the user's
// geographical location) are reached through the optional-entry-point
// wrappers, so these functions also work where those are absent.
//
// Everything here is free of shared state except the name table of
// LocaleNameToLcid, which is built once, on first use, under a one-time
// initialisation (any thread may be first).
#pragma once

#include "platform/types.h"

#include <wx/arrstr.h>
#include <wx/string.h>

// The name of a locale identifier: 1024 and 2048 stand for the user's and
// the system's default locale; a fixed table names the identifiers older
// systems cannot; otherwise the ISO 639 language and, for sublanguages 1 to
// 29, "-" and the ISO 3166 country. The empty text when the locale
// information has no answer.
wxString LcidToLocaleName(LCID lcid);

// The identifier of a name (compared case-sensitively) from the name table
// built of the system's locales and fixed entries; 4096
// (LOCALE_CUSTOM_UNSPECIFIED) for a name not in it.
LCID LocaleNameToLcid(const wxString& name);

// Splits a name into its parts (all emptied first). False for a name that
// does not have the form; the parts found so far are then kept.
[[nodiscard]] bool ParseLocaleName(const wxString& name, wxString& language, wxString& script, wxString& region,
                     wxString& variant, wxString& sort);

// Joins the parts. A variant without a region is dropped.
wxString BuildLocaleName(const wxString& language, const wxString& script, const wxString& region,
                         const wxString& variant, const wxString& sort);

// Adds the script that a Chinese or Mongolian name implies: mn-MN is
// mn-Cyrl-MN, zh-CN and zh-SG are zh-Hans-..., zh-HK, zh-MO and zh-TW are
// zh-Hant-... . Every other name, and one that does not parse, is returned
// unchanged.
wxString AddDefaultScript(const wxString& name);

// The locale name when its language is the UI language's, else the UI
// language name: a German UI with Austrian formats prefers de-AT.
wxString PreferSameLanguageLocale(const wxString& uiLanguage, const wxString& localeName);

// Appends the name without its sort, then with its variant, region and
// script dropped one after another (those it has). zh-Hant-TW adds
// zh-Hant-TW, zh-Hant and zh. Names already listed are skipped; a name that
// does not parse adds nothing.
void AddLocaleWithFallbacks(wxArrayString& list, const wxString& name);

// The UI languages in lookup order: the forced language, the user's chosen
// interface language (the `mui` option), the user's and then the system's
// preferences, and finally the neutral language (the empty name), "en" and
// "en-US".
wxArrayString GetPreferredLanguages(const wxString& forcedLanguage);

// The user's two-letter region code: from the user's geographical location,
// else the user default locale's country; "US" when neither is known, "XX"
// when the location's code can't be read.
wxString GetUserRegionCode();

// Reads the `mui` option (the interface language the user chose; empty for
// none). The option belongs to the settings layer, which installs its reader
// here when it starts; until then (and after null is set) the option reads
// as empty.
typedef wxString (*MuiOptionReader)();
void SetMuiOptionReader(MuiOptionReader reader);
