// Branding modules for the UI tests: DIB and PNG icon images, icon groups,
// bitmaps, string tables and typed values as a module's resources hold
// them, and a module made of such resources (platform/testing's PE writer)
// loaded as the process's branding for the life of a test object.
#pragma once

#include "common/foundation/OemResources.h"
#include "platform/testing/Files.h"
#include "platform/testing/MachineRoot.h"
#include "platform/testing/PeImage.h"

#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/mstream.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

inline void Put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
inline void Put32(std::string& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// A DIB: pixels top row first, as palette indexes (1, 4, 8 bits), 5-5-5
// values (16 bits) or 0xAARRGGBB (24 and 32 bits; 24 drops the alpha).
// An icon's image gets the doubled height and the AND mask (`transparent`,
// top row first; empty = all opaque); a bitmap may be stored top down.
struct DibPicture {
  int width = 0;
  int height = 0;
  int bitCount = 32;
  std::vector<uint32_t> palette;  // 0x00RRGGBB
  std::vector<uint32_t> pixels;
  std::vector<bool> transparent;
  bool icon = true;
  bool topDown = false;
};

inline std::string BuildDib(const DibPicture& picture) {
  std::string out;
  const int storedHeight = picture.icon ? 2 * picture.height : (picture.topDown ? -picture.height : picture.height);
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(picture.width));
  Put32(out, static_cast<uint32_t>(storedHeight));
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(picture.bitCount));
  Put32(out, 0);  // BI_RGB
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>(picture.palette.size()));
  Put32(out, 0);
  for (const uint32_t colour : picture.palette) Put32(out, colour);

  const size_t stride = (static_cast<size_t>(picture.width) * picture.bitCount + 31) / 32 * 4;
  for (int row = 0; row < picture.height; ++row) {
    const int y = picture.topDown && !picture.icon ? row : picture.height - 1 - row;
    std::string bits(stride, '\0');
    for (int x = 0; x < picture.width; ++x) {
      const uint32_t value = picture.pixels[static_cast<size_t>(y) * picture.width + x];
      switch (picture.bitCount) {
        case 1: bits[x / 8] = static_cast<char>(bits[x / 8] | ((value & 1) << (7 - x % 8))); break;
        case 4: bits[x / 2] = static_cast<char>(bits[x / 2] | ((value & 0xF) << (x % 2 ? 0 : 4))); break;
        case 8: bits[x] = static_cast<char>(value); break;
        case 16:
          bits[2 * x] = static_cast<char>(value & 0xFF);
          bits[2 * x + 1] = static_cast<char>((value >> 8) & 0xFF);
          break;
        case 24:
        case 32:
          for (int byte = 0; byte < picture.bitCount / 8; ++byte)
            bits[picture.bitCount / 8 * x + byte] = static_cast<char>((value >> (8 * byte)) & 0xFF);
          break;
      }
    }
    out += bits;
  }
  if (!picture.icon) return out;
  const size_t maskStride = (static_cast<size_t>(picture.width) + 31) / 32 * 4;
  for (int row = 0; row < picture.height; ++row) {
    const int y = picture.height - 1 - row;
    std::string bits(maskStride, '\0');
    for (int x = 0; x < picture.width; ++x) {
      if (!picture.transparent.empty() && picture.transparent[static_cast<size_t>(y) * picture.width + x])
        bits[x / 8] = static_cast<char>(bits[x / 8] | (1 << (7 - x % 8)));
    }
    out += bits;
  }
  return out;
}

// A square icon image of one colour: 4 bits with the colour at index 1.
inline std::string SolidIconImage(int side, uint32_t rgb) {
  DibPicture picture;
  picture.width = picture.height = side;
  picture.bitCount = 4;
  picture.palette = {0x000000, rgb};
  picture.pixels.assign(static_cast<size_t>(side) * side, 1);
  return BuildDib(picture);
}

// A PNG file of one colour, fully opaque.
inline std::string SolidPng(int width, int height, uint32_t rgb) {
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  wxImage image(width, height);
  image.SetRGB(wxRect(0, 0, width, height), (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  wxMemoryOutputStream stream;
  image.SaveFile(stream, wxBITMAP_TYPE_PNG);
  std::string bytes(stream.GetSize(), '\0');
  stream.CopyTo(&bytes[0], bytes.size());
  return bytes;
}

struct IconGroupEntrySpec {
  int width;
  int height;
  int colourCount;
  int bitCount;
  int iconNumber;
};

inline std::string IconGroup(const std::vector<IconGroupEntrySpec>& entries) {
  std::string out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(entries.size()));
  for (const IconGroupEntrySpec& entry : entries) {
    out.push_back(static_cast<char>(entry.width));
    out.push_back(static_cast<char>(entry.height));
    out.push_back(static_cast<char>(entry.colourCount));
    out.push_back('\0');
    Put16(out, 1);
    Put16(out, static_cast<uint32_t>(entry.bitCount));
    Put32(out, 0);
    Put16(out, static_cast<uint32_t>(entry.iconNumber));
  }
  return out;
}

constexpr WORD kGroupIconType = 14;
constexpr WORD kIconType = 3;
constexpr WORD kBitmapType = 2;

inline platform::testing::ResourceItem Resource(WORD type, int id, std::string bytes) {
  return {type, static_cast<WORD>(id), 0, std::move(bytes)};
}

// An icon group `id` of one solid image per side (colour count 16), icon
// numbers from `firstNumber` on.
inline std::vector<platform::testing::ResourceItem> SolidIcon(int id, const std::vector<int>& sides, uint32_t rgb,
                                                              int firstNumber) {
  std::vector<platform::testing::ResourceItem> items;
  std::vector<IconGroupEntrySpec> entries;
  for (size_t i = 0; i < sides.size(); ++i) {
    const int number = firstNumber + static_cast<int>(i);
    items.push_back(Resource(kIconType, number, SolidIconImage(sides[i], rgb)));
    entries.push_back({sides[i], sides[i], 16, 4, number});
  }
  items.push_back(Resource(kGroupIconType, id, IconGroup(entries)));
  return items;
}

// String tables holding `texts` (id -> UTF-16 text) in `language`, one
// resource per block of 16.
inline std::vector<platform::testing::ResourceItem> StringTables(const std::map<unsigned, std::u16string>& texts,
                                                                 WORD language = 0x0409) {
  std::map<unsigned, std::map<unsigned, std::u16string>> blocks;
  for (const auto& text : texts) blocks[text.first / 16 + 1][text.first % 16] = text.second;
  std::vector<platform::testing::ResourceItem> items;
  for (const auto& block : blocks) {
    std::string bytes;
    for (unsigned index = 0; index < 16; ++index) {
      const auto found = block.second.find(index);
      const std::u16string text = found == block.second.end() ? u"" : found->second;
      Put16(bytes, static_cast<uint32_t>(text.size()));
      for (const char16_t unit : text) Put16(bytes, unit);
    }
    items.push_back({kOemStringTableType, static_cast<WORD>(block.first), language, bytes});
  }
  return items;
}

// A 32-bit value (resource type 53).
inline platform::testing::ResourceItem Int32Value(int id, uint32_t value) {
  std::string bytes;
  Put32(bytes, value);
  return Resource(kOemInt32Type, id, bytes);
}

inline void Append(std::vector<platform::testing::ResourceItem>& to,
                   const std::vector<platform::testing::ResourceItem>& items) {
  to.insert(to.end(), items.begin(), items.end());
}

// A branding module made of `items`, loaded as the process's branding (as
// oem.dll beside a program of a fresh folder) until the object goes.
class ScopedTestBranding {
 public:
  explicit ScopedTestBranding(const std::vector<platform::testing::ResourceItem>& items,
                              const std::string& name = "branding") {
    const std::string directory = platform::testing::MakeTestDirectory(name);
    platform::testing::WriteFileBytes(directory + "/oem.dll", platform::testing::BuildImage(items));
    m_directory = directory;
    LoadOemResources(false, wxString(platform::testing::WindowsPathOf(directory)) + L"\\program");
  }
  ~ScopedTestBranding() { UnloadOemResources(); }
  ScopedTestBranding(const ScopedTestBranding&) = delete;
  ScopedTestBranding& operator=(const ScopedTestBranding&) = delete;

  // The Linux folder that holds the module.
  const std::string& Directory() const { return m_directory; }

 private:
  std::string m_directory;
};

// The colour of an image's pixel as 0xRRGGBB.
inline uint32_t PixelAt(const wxImage& image, int x, int y) {
  return (static_cast<uint32_t>(image.GetRed(x, y)) << 16) | (static_cast<uint32_t>(image.GetGreen(x, y)) << 8) |
         image.GetBlue(x, y);
}

}  // namespace testing_support
