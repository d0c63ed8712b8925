#include "uicommon/OemUiResources.h"

#include "common/foundation/CompatApi.h"
#include "common/foundation/LocaleNames.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/PlatformInfo.h"
#include "common/settings/OptionsSettings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/langid.h"
#include "platform/locale.h"
#include "platform/resources.h"
#include "uicommon/ResourceImage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr DWORD kColourBytes = 4;
constexpr DWORD kAliasBytes = 2;
constexpr DWORD kIconGroupHeaderBytes = 6;
constexpr DWORD kIconGroupEntryBytes = 14;
// The neutral language, which lets the resource lookup choose.
constexpr LANGID kNeutralLanguage = 0;
constexpr int kMaxResourceNumber = 0xFFFF;

// One entry of an icon group.
struct IconGroupEntry {
  int width = 0;  // the stored byte (0 stands for 256)
  int height = 0;
  int colourCount = 0;
  int bitCount = 0;
  WORD iconNumber = 0;
};

// Resource numbers are 16-bit: anything else names no resource.
bool IsResourceNumber(int id) { return id >= 0 && id <= kMaxResourceNumber; }

const unsigned char* LoadNeutral(int id, LPCWSTR type, DWORD* size) {
  *size = 0;
  if (!IsResourceNumber(id)) return nullptr;
  return static_cast<const unsigned char*>(LoadOemResource(static_cast<UINT>(id), type, size, kNeutralLanguage));
}

uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The entries of icon group id. With exactLength the group must be exactly
// its header and entries long (as the best-size search demands); without,
// at least that long, as the system's loader reads it.
bool ReadIconGroup(int id, bool exactLength, std::vector<IconGroupEntry>* entries) {
  entries->clear();
  DWORD size = 0;
  const unsigned char* data = LoadNeutral(id, RT_GROUP_ICON, &size);
  if (data == nullptr || size < kIconGroupHeaderBytes) return false;
  const DWORD count = Read16(data + 4);
  const DWORD needed = kIconGroupHeaderBytes + kIconGroupEntryBytes * count;
  if (exactLength ? size != needed : size < needed) return false;
  for (DWORD i = 0; i < count; ++i) {
    const unsigned char* entry = data + kIconGroupHeaderBytes + kIconGroupEntryBytes * i;
    IconGroupEntry item;
    item.width = entry[0];
    item.height = entry[1];
    item.colourCount = entry[2];
    item.bitCount = Read16(entry + 6);
    item.iconNumber = Read16(entry + 12);
    entries->push_back(item);
  }
  return !entries->empty();
}

int ActualSide(int storedByte) { return storedByte == 0 ? 256 : storedByte; }

// The system loader's choice for a width x height request: the smallest
// entry that covers it, else the largest; the deeper among equal sizes,
// the earlier among equals.
const IconGroupEntry* ChooseNearest(const std::vector<IconGroupEntry>& entries, int width, int height) {
  const IconGroupEntry* best = nullptr;
  bool bestCovers = false;
  int64_t bestArea = 0;
  for (const IconGroupEntry& entry : entries) {
    const int w = ActualSide(entry.width);
    const int h = ActualSide(entry.height);
    const bool covers = w >= width && h >= height;
    const int64_t area = static_cast<int64_t>(w) * h;
    bool better = false;
    if (best == nullptr) {
      better = true;
    } else if (covers != bestCovers) {
      better = covers;
    } else if (area != bestArea) {
      better = covers ? area < bestArea : area > bestArea;
    } else {
      better = entry.bitCount > best->bitCount;
    }
    if (better) {
      best = &entry;
      bestCovers = covers;
      bestArea = area;
    }
  }
  return best;
}

// The best-size search: the entry whose width byte is nearest the requested
// width, among those with a colour count; the earlier on a tie.
const IconGroupEntry* ChooseByWidth(const std::vector<IconGroupEntry>& entries, int width) {
  const IconGroupEntry* best = nullptr;
  int bestDistance = 0;
  for (const IconGroupEntry& entry : entries) {
    if (entry.colourCount == 0) continue;
    const int distance = std::abs(entry.width - width);
    if (best == nullptr || distance < bestDistance) {
      best = &entry;
      bestDistance = distance;
    }
  }
  return best;
}

// The icon image `number` at width x height (scaled when its own size
// differs), as an icon is made from a resource's bytes.
wxImage LoadIconImage(WORD number, int width, int height) {
  DWORD size = 0;
  const unsigned char* data = LoadNeutral(number, RT_ICON, &size);
  if (data == nullptr) return wxImage();
  wxImage image = ReadIconResourceImage(data, size);
  if (!image.IsOk()) return image;
  if (image.GetWidth() != width || image.GetHeight() != height) image.Rescale(width, height, wxIMAGE_QUALITY_HIGH);
  return image;
}

int SideOrDefault(int side) { return side <= 0 ? kLargeIconSize : side; }

// LoadImage (icon, width x height, default colours).
wxImage LoadImageAtSize(int id, int width, int height) {
  width = SideOrDefault(width);
  height = SideOrDefault(height);
  std::vector<IconGroupEntry> entries;
  if (!ReadIconGroup(id, false, &entries)) return wxImage();
  const IconGroupEntry* chosen = ChooseNearest(entries, width, height);
  return LoadIconImage(chosen->iconNumber, width, height);
}

// LoadIcon: the default icon size.
wxImage LoadDefaultIcon(int id) { return LoadImageAtSize(id, kLargeIconSize, kLargeIconSize); }

wxImage LoadBestSize(int id, int width, int height) {
  std::vector<IconGroupEntry> entries;
  if (!ReadIconGroup(id, true, &entries)) return wxImage();
  const IconGroupEntry* chosen = ChooseByWidth(entries, width);
  if (chosen == nullptr) return wxImage();
  const bool sized = width != -1 || height != -1;
  return LoadIconImage(chosen->iconNumber, sized ? SideOrDefault(width) : kLargeIconSize,
                       sized ? SideOrDefault(height) : kLargeIconSize);
}

// The icon at the image's own size.
wxIcon IconFromImage(const wxImage& image) {
  wxIcon icon;
  if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

bool FileExists(const wxString& path) { return GetFileAttributesW(path.wc_str()) != INVALID_FILE_ATTRIBUTES; }

// The system's thread locale is not part of the layer: only Windows before
// Vista set it, and the layer always reports Vista or later unless a test
// machine says otherwise. The call fails as an unsupported call does; its
// result is ignored like the other branch's.
BOOL SetThreadLocaleUnsupported(LCID) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

}  // namespace

wxArrayString GetOemLanguages() {
  OemResources* resources = GetOemResources();
  if (resources == nullptr) return wxArrayString();
  return resources->LanguageTags();
}

int GetOemIdAlias(int id) {
  if (!IsResourceNumber(id) || !IsResourceNumber(id + kOemAliasOffset)) return -1;
  DWORD size = 0;
  const unsigned char* data = LoadNeutral(id + kOemAliasOffset, MAKEINTRESOURCEW(kOemAliasType), &size);
  if (data == nullptr || size != kAliasBytes) return -1;
  return Read16(data);
}

wxColour LoadOemColour(int id) {
  DWORD size = 0;
  const unsigned char* data = LoadNeutral(id, MAKEINTRESOURCEW(kOemColourType), &size);
  if (data == nullptr || size != kColourBytes) return wxColour();
  return wxColour(data[2], data[1], data[0]);
}

wxIcon LoadOemIcon(int id, int width, int height, bool pickBestSize) {
  if (!IsOemModuleLoaded()) return wxIcon();
  const int alias = GetOemIdAlias(id);
  if (alias != -1) id = alias;
  const bool sized = width != -1 || height != -1;
  if (!pickBestSize) return IconFromImage(sized ? LoadImageAtSize(id, width, height) : LoadDefaultIcon(id));
  wxImage image = LoadBestSize(id, width, height);
  if (!image.IsOk()) image = sized ? LoadImageAtSize(id, width, height) : LoadDefaultIcon(id);
  return IconFromImage(image);
}

wxIconBundle LoadOemIconBundle(int id) {
  wxIconBundle bundle;
  for (const int side : {kSmallIconSize, kLargeIconSize}) {
    const wxIcon icon = LoadOemIcon(id, side, side, false);
    if (icon.IsOk()) bundle.AddIcon(icon);
  }
  return bundle;
}

wxBitmap LoadOemBitmap(int id) {
  if (!IsOemModuleLoaded()) return wxBitmap();
  const int alias = GetOemIdAlias(id);
  if (alias != -1) id = alias;
  DWORD size = 0;
  const unsigned char* data = LoadNeutral(id, RT_BITMAP, &size);
  if (data == nullptr) return wxBitmap();
  int bitsPerPixel = 0;
  const wxImage image = ReadBitmapResourceImage(data, size, &bitsPerPixel);
  if (!image.IsOk()) return wxBitmap();
  // The framework's bitmaps here have two depths, the screen's and 1: a
  // monochrome DIB becomes a monochrome bitmap, as the system's loader
  // makes it, every other one a bitmap of the screen's depth.
  return wxBitmap(image, bitsPerPixel == 1 ? 1 : wxBITMAP_SCREEN_DEPTH);
}

wxString GetOemLocalizedFilePath(const wxString& fileName) {
  OemResources* resources = GetOemResources();
  if (resources == nullptr) return wxString();
  const wxString& modulePath = resources->GetModulePath();
  const int lastSeparator = modulePath.Find(L'\\', true);
  const wxString directory = (lastSeparator == wxNOT_FOUND ? wxString() : modulePath.Left(lastSeparator)) + L"\\";
  const wxArrayString& tags = resources->LanguageTags();
  if (tags.empty()) {
    const wxString path = directory + fileName;
    return FileExists(path) ? path : wxString();
  }
  // The empty tag names the module's own folder, through a doubled
  // separator, which paths accept.
  for (const wxString& tag : tags) {
    const wxString path = directory + tag + L"\\" + fileName;
    if (FileExists(path)) return path;
  }
  return wxString();
}

void SetOemLanguagePreference(const wxString& language) {
  OemResources* resources = GetOemResources();
  if (resources != nullptr) {
    wxArrayString& tags = resources->LanguageTags();
    tags = GetPreferredLanguages(language);
    // Never cleared: a later call only adds the languages it brings new, so
    // the ids of the first call keep their places in front.
    std::vector<LANGID>& ids = resources->LanguageIds();
    for (const wxString& tag : tags) {
      const LANGID id = LANGIDFROMLCID(LocaleNameToLcid(tag));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }

  const wxString mui = GetMui();
  if (mui.empty()) return;
  if (IsVistaOrLater()) {
    // A list of one name: the name, its NUL and the list's closing NUL.
    std::wstring list(mui.wc_str());
    list.push_back(L'\0');
    static_cast<void>(CompatSetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, list.c_str(), nullptr));
  } else {
    static_cast<void>(SetThreadLocaleUnsupported(LocaleNameToLcid(mui)));
  }
}
