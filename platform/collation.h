// Text comparison (CompareStringW): the layer's own emulation of the Windows
// word sort for the user's default locale: symbols before digits before
// letters, accents a second-level difference, case ignored, hyphens and
// apostrophes weighed only when all else is equal, and the alphabets of the
// locale table's languages (locale.h) where they add letters (the Nordic
// letters after z, Spanish n with tilde, the Turkish, Polish, Czech, Slovak,
// Croatian, Serbian, Slovenian, Romanian, Hungarian, Baltic, Estonian,
// Icelandic, Vietnamese, Ukrainian and Belarusian letters). Other scripts
// sort by their letters' code points. Like the locale facts it never depends
// on the Linux locale database.
#pragma once

#include "platform/types.h"

#define NORM_IGNORECASE 0x00000001

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

// Compares two texts by the sort of the user's default locale (only
// LOCALE_USER_DEFAULT) with NORM_IGNORECASE, the one comparison offered:
// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN. Counts are in characters;
// a negative count means the text ends at its NUL. A null text: 0 with
// ERROR_INVALID_PARAMETER; flags Windows does not know: 0 with
// ERROR_INVALID_FLAGS; another locale or other flags (a case-sensitive
// comparison among them): 0 with ERROR_NOT_SUPPORTED.
int CompareStringW(LCID locale, DWORD flags, LPCWSTR string1, int count1, LPCWSTR string2, int count2);
