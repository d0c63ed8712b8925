// Text comparison (CompareStringW) by the layer's own emulation of the
// Windows word sort (see collation.h).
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
#include "platform/collation.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/locale.h"
#include "platform/locale_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <locale.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <wctype.h>

namespace {

using platform::FailWith;
using platform::locale::FindSpecific;
using platform::locale::LocaleOfSetting;
using platform::locale::LocaleRow;
using platform::locale::UserLocaleSetting;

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
  if ((flags & ~kKnownCompareFlags) != 0) return FailWith(ERROR_INVALID_FLAGS, 0);
  if (!string1 || !string2) return FailWith(ERROR_INVALID_PARAMETER, 0);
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
