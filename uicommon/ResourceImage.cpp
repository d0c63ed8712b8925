#include "uicommon/ResourceImage.h"

#include <wx/imagpng.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kInfoHeaderSize = 40;
// A V2 header or longer holds the three channel masks at offset 40.
constexpr uint32_t kHeaderSizeWithMasks = 52;
constexpr uint32_t kMaskBytes = 12;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint64_t kColourEntryBytes = 4;
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Signature, IHDR length and type, then width and height (big-endian).
constexpr size_t kPngSizeOffset = 16;
constexpr size_t kPngHeaderBytes = 24;

// The resource's bytes, read only through checked accessors.
class ByteView {
 public:
  ByteView(const void* data, size_t size) : m_data(static_cast<const unsigned char*>(data)), m_size(data ? size : 0) {}

  // True when [offset, offset + count) lies inside the bytes.
  bool Has(uint64_t offset, uint64_t count) const { return offset <= m_size && count <= m_size - offset; }
  const unsigned char* At(uint64_t offset) const { return m_data + offset; }
  size_t Size() const { return m_size; }

  // Callers check Has() for the field first.
  uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(m_data[at] | (m_data[at + 1] << 8)); }
  uint32_t U32(uint64_t at) const {
    return static_cast<uint32_t>(m_data[at]) | (static_cast<uint32_t>(m_data[at + 1]) << 8) |
           (static_cast<uint32_t>(m_data[at + 2]) << 16) | (static_cast<uint32_t>(m_data[at + 3]) << 24);
  }
  int32_t I32(uint64_t at) const { return static_cast<int32_t>(U32(at)); }

 private:
  const unsigned char* m_data;
  size_t m_size;
};

// What the pixel loop needs of a DIB, every offset already checked.
struct DibLayout {
  int width = 0;
  int rows = 0;  // the height of one image (half the header's for an icon)
  bool topDown = false;
  unsigned bitCount = 0;
  bool bitfields = false;
  uint32_t masks[3] = {0, 0, 0};  // red, green, blue
  uint64_t paletteOffset = 0;
  uint64_t paletteEntries = 0;
  uint64_t pixelOffset = 0;
  uint64_t stride = 0;  // bytes per row of pixels, padded to 4
};

bool IsKnownBitCount(unsigned bitCount) {
  switch (bitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    default:
      return false;
  }
}

// The header of a DIB. An icon's height counts the colour rows and the
// mask's, and its rows are always bottom up.
bool ReadDibLayout(const ByteView& bytes, bool icon, DibLayout* layout) {
  if (!bytes.Has(0, kInfoHeaderSize)) return false;
  const uint32_t headerSize = bytes.U32(0);
  if (headerSize < kInfoHeaderSize || !bytes.Has(0, headerSize)) return false;
  const int32_t width = bytes.I32(4);
  const int32_t height = bytes.I32(8);
  const unsigned bitCount = bytes.U16(14);
  const uint32_t compression = bytes.U32(16);
  const uint32_t coloursUsed = bytes.U32(32);

  if (width <= 0 || width > kMaxResourceImageSide) return false;
  int64_t rows = height;
  if (icon) {
    if (height <= 0) return false;
    rows = height / 2;
  } else if (height < 0) {
    layout->topDown = true;
    rows = -static_cast<int64_t>(height);
  }
  if (rows <= 0 || rows > kMaxResourceImageSide) return false;
  if (!IsKnownBitCount(bitCount)) return false;

  layout->width = width;
  layout->rows = static_cast<int>(rows);
  layout->bitCount = bitCount;

  uint64_t tableOffset = headerSize;
  if (compression == kBiBitfields && !icon && (bitCount == 16 || bitCount == 32)) {
    // The masks sit inside a long header, else right after the short one.
    const uint64_t masksAt = headerSize >= kHeaderSizeWithMasks ? kInfoHeaderSize : headerSize;
    if (!bytes.Has(masksAt, kMaskBytes)) return false;
    for (int channel = 0; channel < 3; ++channel) layout->masks[channel] = bytes.U32(masksAt + 4 * channel);
    if (headerSize < kHeaderSizeWithMasks) tableOffset += kMaskBytes;
    layout->bitfields = true;
  } else if (compression != kBiRgb) {
    return false;
  }

  // Indexed pixels have a table of 2^bits entries unless the header names
  // the count; other depths may carry an optional table, which is skipped.
  uint64_t entries = coloursUsed;
  if (bitCount <= 8 && entries == 0) entries = uint64_t{1} << bitCount;
  layout->paletteOffset = tableOffset;
  layout->paletteEntries = entries;
  if (!bytes.Has(tableOffset, entries * kColourEntryBytes)) return false;
  layout->pixelOffset = tableOffset + entries * kColourEntryBytes;
  layout->stride = (static_cast<uint64_t>(width) * bitCount + 31) / 32 * 4;
  return bytes.Has(layout->pixelOffset, layout->stride * static_cast<uint64_t>(layout->rows));
}

// One channel of a BI_BITFIELDS pixel, scaled to 8 bits.
unsigned char MaskedChannel(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  unsigned shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const uint64_t field = mask >> shift;
  return static_cast<unsigned char>(static_cast<uint64_t>((value & mask) >> shift) * 255 / field);
}

// The rows of pixels into `image` (made by the caller at the layout's size)
// and the fourth byte of each 32-bit pixel into `fourth` (row-major, top
// row first; left empty for other depths).
void ReadPixels(const ByteView& bytes, const DibLayout& layout, wxImage& image, std::vector<unsigned char>* fourth) {
  const bool withFourth = layout.bitCount == 32 && !layout.bitfields;
  if (withFourth) fourth->assign(static_cast<size_t>(layout.width) * layout.rows, 0);
  const uint32_t masks16[3] = {0x7C00, 0x03E0, 0x001F};
  const uint32_t* masks = layout.bitfields ? layout.masks : masks16;
  unsigned char* out = image.GetData();
  for (int y = 0; y < layout.rows; ++y) {
    const int sourceRow = layout.topDown ? y : layout.rows - 1 - y;
    const unsigned char* row = bytes.At(layout.pixelOffset + layout.stride * static_cast<uint64_t>(sourceRow));
    for (int x = 0; x < layout.width; ++x) {
      unsigned char rgb[3] = {0, 0, 0};
      uint64_t index = UINT64_MAX;
      switch (layout.bitCount) {
        case 1: index = (row[x >> 3] >> (7 - (x & 7))) & 0x01; break;
        case 4: index = (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F; break;
        case 8: index = row[x]; break;
        case 16: {
          const uint32_t value = static_cast<uint32_t>(row[2 * x] | (row[2 * x + 1] << 8));
          for (int c = 0; c < 3; ++c) rgb[c] = MaskedChannel(value, masks[c]);
          break;
        }
        case 24:
          rgb[0] = row[3 * x + 2];
          rgb[1] = row[3 * x + 1];
          rgb[2] = row[3 * x];
          break;
        case 32:
          if (layout.bitfields) {
            const uint32_t value = static_cast<uint32_t>(row[4 * x]) | (static_cast<uint32_t>(row[4 * x + 1]) << 8) |
                                   (static_cast<uint32_t>(row[4 * x + 2]) << 16) |
                                   (static_cast<uint32_t>(row[4 * x + 3]) << 24);
            for (int c = 0; c < 3; ++c) rgb[c] = MaskedChannel(value, masks[c]);
          } else {
            rgb[0] = row[4 * x + 2];
            rgb[1] = row[4 * x + 1];
            rgb[2] = row[4 * x];
            (*fourth)[static_cast<size_t>(y) * layout.width + x] = row[4 * x + 3];
          }
          break;
      }
      if (index != UINT64_MAX && index < layout.paletteEntries) {
        const unsigned char* entry = bytes.At(layout.paletteOffset + index * kColourEntryBytes);
        rgb[0] = entry[2];
        rgb[1] = entry[1];
        rgb[2] = entry[0];
      }
      std::memcpy(out, rgb, 3);
      out += 3;
    }
  }
}

// The PNG handler is the framework's; it is registered once, here, since
// the programs read no other PNG files.
void EnsurePngHandler() {
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
}

bool IsPng(const ByteView& bytes) {
  return bytes.Has(0, sizeof kPngSignature) && std::memcmp(bytes.At(0), kPngSignature, sizeof kPngSignature) == 0;
}

uint32_t BigEndian32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
         p[3];
}

wxImage ReadPng(const ByteView& bytes) {
  // The size is checked before the decoder allocates for it.
  if (!bytes.Has(0, kPngHeaderBytes)) return wxImage();
  const uint32_t width = BigEndian32(bytes.At(kPngSizeOffset));
  const uint32_t height = BigEndian32(bytes.At(kPngSizeOffset + 4));
  if (width == 0 || height == 0 || width > kMaxResourceImageSide || height > kMaxResourceImageSide) return wxImage();
  EnsurePngHandler();
  // The decoder reports damage through the log; a damaged icon is simply
  // not shown.
  wxLogNull quiet;
  wxMemoryInputStream stream(bytes.At(0), bytes.Size());
  wxImage image;
  if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG)) return wxImage();
  return image;
}

}  // namespace

wxImage ReadIconResourceImage(const void* data, size_t size) {
  const ByteView bytes(data, size);
  if (IsPng(bytes)) return ReadPng(bytes);

  DibLayout layout;
  if (!ReadDibLayout(bytes, true, &layout)) return wxImage();
  const uint64_t maskOffset = layout.pixelOffset + layout.stride * static_cast<uint64_t>(layout.rows);
  const uint64_t maskStride = (static_cast<uint64_t>(layout.width) + 31) / 32 * 4;
  if (!bytes.Has(maskOffset, maskStride * static_cast<uint64_t>(layout.rows))) return wxImage();

  wxImage image(layout.width, layout.rows, false);
  std::vector<unsigned char> fourth;
  ReadPixels(bytes, layout, image, &fourth);

  image.InitAlpha();
  unsigned char* alpha = image.GetAlpha();
  const size_t pixels = static_cast<size_t>(layout.width) * layout.rows;
  bool hasAlpha = false;
  for (const unsigned char value : fourth) hasAlpha = hasAlpha || value != 0;
  if (hasAlpha) {
    std::memcpy(alpha, fourth.data(), pixels);
    return image;
  }
  // Without alpha the mask decides: its 1 bits are transparent.
  for (int y = 0; y < layout.rows; ++y) {
    const unsigned char* row = bytes.At(maskOffset + maskStride * static_cast<uint64_t>(layout.rows - 1 - y));
    for (int x = 0; x < layout.width; ++x) {
      const bool transparent = (row[x >> 3] >> (7 - (x & 7))) & 1;
      alpha[static_cast<size_t>(y) * layout.width + x] = transparent ? 0 : 255;
    }
  }
  return image;
}

wxImage ReadBitmapResourceImage(const void* data, size_t size, int* bitsPerPixel) {
  *bitsPerPixel = 0;
  const ByteView bytes(data, size);
  DibLayout layout;
  if (!ReadDibLayout(bytes, false, &layout)) return wxImage();
  wxImage image(layout.width, layout.rows, false);
  std::vector<unsigned char> fourth;
  ReadPixels(bytes, layout, image, &fourth);
  *bitsPerPixel = static_cast<int>(layout.bitCount);
  return image;
}
