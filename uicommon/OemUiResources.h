// What only the windows need of the branding module: language order,
// aliases, colours, icons, bitmaps and localized files.
//
// Resource types read here (numbers are resource type identifiers; values
// little-endian, all in the neutral language 0):
//   51  a colour, 4 bytes: blue, green, red, one byte ignored
//   52  an alias, 2 bytes: the unsigned 16-bit resource number that replaces
//       resource id, stored under id + 10000
//   14  icon group: a 6-byte header (count at offset 4), then 14 bytes per
//       entry: width, height, colour count (8 bits each), reserved (8),
//       planes, bits per pixel (16 each), bytes (32), icon number (16)
//    3  icon image, 2 bitmap: see ResourceImage.h
// Icons and bitmaps follow an alias of their number; colours, strings and
// files have none.
//
// The system's icon loaders are mapped so: "LoadIcon" is the group's entry
// nearest the default icon size (32 x 32), at that size; "LoadImage at
// w x h" the group's entry nearest w x h, at that size. Nearest means the
// smallest entry that covers the size, else the largest (shrinking keeps
// more of a picture than enlarging), the deeper entry among equal sizes,
// the earlier among equals.
//
// Everything runs on the UI thread, after the branding module was loaded.
// Nothing logs: a missing module or resource, or one of the wrong size,
// gives the null icon or bitmap, the invalid colour, the empty text or -1.
#pragma once

#include <wx/arrstr.h>
#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>
#include <wx/string.h>

constexpr unsigned kOemColourType = 51;
constexpr unsigned kOemAliasType = 52;
constexpr int kOemAliasOffset = 10000;

// The system's small and large icon sizes (SM_CXSMICON, SM_CXICON).
constexpr int kSmallIconSize = 16;
constexpr int kLargeIconSize = 32;

// A copy of the branding module's language tags, in preference order;
// empty without a module.
wxArrayString GetOemLanguages();

// The resource number that replaces id, or -1 when it has no alias (or the
// alias is not exactly 2 bytes).
int GetOemIdAlias(int id);

// Colour id, or the invalid colour (!IsOk()).
wxColour LoadOemColour(int id);

// Icon id (or its alias). Width and height -1 (callers pass both or
// neither) mean the default icon size. Without pickBestSize the system's
// loaders choose the image (see above); with it, the group's entry whose
// width is nearest the requested width (the earlier on a tie) among those
// with a non-zero colour count, made at the requested size, and when that
// fails the system's loaders. The null icon when nothing loads.
wxIcon LoadOemIcon(int id, int width = -1, int height = -1, bool pickBestSize = false);

// Icon id at the small and the large icon size, each only when it loaded.
wxIconBundle LoadOemIconBundle(int id);

// Bitmap id (or its alias), or the null bitmap.
wxBitmap LoadOemBitmap(int id);

// The full path of `fileName` beside the branding module: in the first
// language folder of the module's language tags that holds it
// ("<dir>\<tag>\<name>"), or, when the module has no language tags, in the
// module's own folder. Empty when there is no module or no such file.
wxString GetOemLocalizedFilePath(const wxString& fileName);

// Makes the module's language tags the preferred languages with `language`
// first (when not empty), appends each tag's LANGID that the list does not
// hold yet (so the ids of an earlier call stay first), and applies the
// user's chosen interface language (option mui) to the calling thread.
// Called once at start, before any window exists.
void SetOemLanguagePreference(const wxString& language);
