/*
 * Checks the two resource readers against pictures built in memory, so no picture files are
 * needed. BuildDib or SolidPng makes the bytes as a string, ReadIcon or ReadBitmap copies them
 * into a heap buffer and calls the reader, and PixelAt compares the result with colours written
 * out by hand. The depth, PNG and bitmap tests start from well-formed pictures. The last test
 * proves one small icon and one bitmap readable, then cuts, patches and randomly damages copies of
 * them.
 */
#include "uicommon/ResourceImage.h"

#include "uicommon/testing/TestBranding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using testing_support::BuildDib;
using testing_support::DibPicture;
using testing_support::PixelAt;

// Each read gets a buffer of exactly the resource's length, so a read past
// its end is one the sanitizer build reports.
wxImage ReadIcon(const std::string& bytes) {
  // For an empty string the vector's data() may be null, so a cut at length 0 can also hand the
  // reader a null pointer with size 0.
  const std::vector<unsigned char> exact(bytes.begin(), bytes.end());
  return ReadIconResourceImage(exact.data(), exact.size());
}
wxImage ReadBitmap(const std::string& bytes, int* bitsPerPixel) {
  const std::vector<unsigned char> exact(bytes.begin(), bytes.end());
  return ReadBitmapResourceImage(exact.data(), exact.size(), bitsPerPixel);
}

// Writes the low byte first, as the header stores its fields: 4097 (0x1001) becomes 01 10 00 00.
// It overwrites in place, so at + 3 must lie inside the string. Negative values come in as their
// two's complement, -16 as 0xFFFFFFF0.
void Patch32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
// Touches two bytes and no more: the bit count at offset 14 is followed directly by the
// compression at 16, which a four-byte write would overwrite.
void Patch16(std::string& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// A 3 x 2 picture: three pixels wide, so every depth pads its rows.
TEST(ResourceImage, IconImagesOfEveryDepth) {
  struct Case {
    const char* name;
    int bitCount;
    std::vector<uint32_t> palette;
    // Top row first. Up to 8 bits these are indexes into the palette; above that they are the raw
    // pixel values, so a 32-bit one carries its fourth byte on top.
    std::vector<uint32_t> pixels;
    // The AND mask, one entry per pixel in the order of the pixels; left empty, no pixel is masked
    // and the expected alpha is 255 throughout.
    std::vector<bool> transparent;
    // Five-bit channels are stretched to 0..255 and cut down: in 0x4210 each channel is 16, and 16
    // * 255 / 31 = 131.6 gives 0x83.
    std::vector<uint32_t> colours;  // expected, top row first
    std::vector<int> alpha;
  } cases[] = {
      {"1 bit",
       1,
       {0x000000, 0xFF0000},
       {1, 0, 1, 0, 1, 0},
       {false, false, true, false, false, false},
       {0xFF0000, 0x000000, 0xFF0000, 0x000000, 0xFF0000, 0x000000},
       {255, 255, 0, 255, 255, 255}},
      {"4 bits, an index past the table is black",
       4,
       {0x000000, 0x00FF00, 0x0000FF},
       {1, 2, 0, 2, 1, 9},
       {},
       {0x00FF00, 0x0000FF, 0x000000, 0x0000FF, 0x00FF00, 0x000000},
       {255, 255, 255, 255, 255, 255}},
      {"8 bits with a short table",
       8,
       {0x102030, 0x405060, 0x708090, 0xA0B0C0},
       {3, 2, 1, 0, 1, 2},
       {true, false, false, false, false, true},
       {0xA0B0C0, 0x708090, 0x405060, 0x102030, 0x405060, 0x708090},
       {0, 255, 255, 255, 255, 0}},
      {"16 bits, 5-5-5",
       16,
       {},
       {0x7C00, 0x03E0, 0x001F, 0x4210, 0x0000, 0x7FFF},
       {},
       {0xFF0000, 0x00FF00, 0x0000FF, 0x838383, 0x000000, 0xFFFFFF},
       {255, 255, 255, 255, 255, 255}},
      {"24 bits",
       24,
       {},
       {0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF, 0x000001},
       {false, true, false, false, false, false},
       {0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF, 0x000001},
       {255, 0, 255, 255, 255, 255}},
      {"32 bits with alpha: the mask is ignored",
       32,
       {},
       {0xFF112233, 0x80445566, 0x00778899, 0x01AABBCC, 0xFFDDEEFF, 0x7F000001},
       {true, true, true, true, true, true},
       {0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF, 0x000001},
       {255, 0x80, 0, 1, 255, 0x7F}},
      {"32 bits without any alpha: the mask decides",
       32,
       {},
       {0x00112233, 0x00445566, 0x00778899, 0x00AABBCC, 0x00DDEEFF, 0x00000001},
       {false, false, true, false, true, false},
       {0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF, 0x000001},
       {255, 255, 0, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DibPicture picture;
    picture.width = 3;
    picture.height = 2;
    picture.bitCount = c.bitCount;
    picture.palette = c.palette;
    picture.pixels = c.pixels;
    picture.transparent = c.transparent;
    const wxImage image = ReadIcon(BuildDib(picture));
    // These three stop the test instead of going on, because the loop below reads pixels and alpha
    // that must exist.
    ASSERT_TRUE(image.IsOk());
    ASSERT_EQ(image.GetSize(), wxSize(3, 2));
    ASSERT_TRUE(image.HasAlpha());
    for (int i = 0; i < 6; ++i) {
      // Index i runs along the rows of three: pixel 4 is x = 1, y = 1.
      EXPECT_EQ(PixelAt(image, i % 3, i / 3), c.colours[i]) << "pixel " << i;
      EXPECT_EQ(image.GetAlpha(i % 3, i / 3), c.alpha[i]) << "pixel " << i;
    }
  }
}

TEST(ResourceImage, PngIconImages) {
  // Unequal sides would show a swapped width and height, and the pixel at 47, 39 is the last one
  // of the picture.
  const wxImage image = ReadIcon(testing_support::SolidPng(48, 40, 0x336699));
  ASSERT_TRUE(image.IsOk());
  EXPECT_EQ(image.GetSize(), wxSize(48, 40));
  EXPECT_EQ(PixelAt(image, 47, 39), 0x336699u);

  // A header that claims a picture larger than any icon is refused.
  std::string huge = testing_support::SolidPng(8, 8, 0x336699);
  // A PNG's width starts at byte 16, after the 8-byte signature and the first chunk's length and
  // type. It is big-endian, unlike a DIB's fields, so 00 01 00 00 is 65536.
  huge[16] = 0x00, huge[17] = 0x01, huge[18] = 0x00, huge[19] = 0x00;  // width 65536
  EXPECT_FALSE(ReadIcon(huge).IsOk());
  const std::string png = testing_support::SolidPng(8, 8, 0x336699);
  // 8 bytes end right after the signature, 23 are one short of the end of the height field at 24,
  // and 40 hold the whole header chunk (it ends at 33) but no picture data.
  for (const size_t length : {size_t{8}, size_t{23}, size_t{40}}) {
    EXPECT_FALSE(ReadIcon(png.substr(0, length)).IsOk()) << length;
  }
}

TEST(ResourceImage, Bitmaps) {
  DibPicture picture;
  picture.icon = false;
  picture.width = 2;
  picture.height = 2;
  picture.bitCount = 32;
  // A bitmap's fourth byte is no alpha.
  picture.pixels = {0x00FF0000, 0x8000FF00, 0xFF0000FF, 0x00FFFFFF};
  // The expected colours are the same in both rounds, since the direction changes how the rows are
  // stored and not what they show.
  for (const bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top down" : "bottom up");
    picture.topDown = topDown;
    // Starts at a value no depth has, so the 32 below must come from the reader.
    int bitsPerPixel = -1;
    const wxImage image = ReadBitmap(BuildDib(picture), &bitsPerPixel);
    ASSERT_TRUE(image.IsOk());
    EXPECT_EQ(bitsPerPixel, 32);
    EXPECT_FALSE(image.HasAlpha());
    EXPECT_EQ(PixelAt(image, 0, 0), 0xFF0000u);
    EXPECT_EQ(PixelAt(image, 1, 0), 0x00FF00u);
    EXPECT_EQ(PixelAt(image, 0, 1), 0x0000FFu);
    EXPECT_EQ(PixelAt(image, 1, 1), 0xFFFFFFu);
  }

  // 16 bits 5-6-5 by BI_BITFIELDS, the masks after a 40-byte header.
  DibPicture bitfields;
  bitfields.icon = false;
  bitfields.width = 2;
  bitfields.height = 1;
  bitfields.bitCount = 16;
  bitfields.pixels = {0x07E0, 0xF800};
  std::string bytes = BuildDib(bitfields);
  // Offset 16 is the compression field, and 3 is BI_BITFIELDS.
  Patch32(bytes, 16, 3);
  std::string masks;
  testing_support::Put32(masks, 0xF800);
  testing_support::Put32(masks, 0x07E0);
  testing_support::Put32(masks, 0x001F);
  // The masks push the pixels from offset 40 to 52; a reader that forgot them would take mask
  // bytes for pixels.
  bytes.insert(40, masks);
  int bitsPerPixel = -1;
  const wxImage image = ReadBitmap(bytes, &bitsPerPixel);
  ASSERT_TRUE(image.IsOk());
  EXPECT_EQ(bitsPerPixel, 16);
  // Exact colours show that the masks were used: as 5-5-5, 0x07E0 would have a red of 1 beside its
  // full green, and 0xF800 a red of 30 instead of 31.
  EXPECT_EQ(PixelAt(image, 0, 0), 0x00FF00u);
  EXPECT_EQ(PixelAt(image, 1, 0), 0xFF0000u);
}

// Every cut of a valid image and every damaged header field gives no
// image, and no read leaves the buffer.
TEST(ResourceImage, TruncatedAndDamagedHeaders) {
  DibPicture icon;
  icon.width = icon.height = 16;
  icon.bitCount = 4;
  icon.palette = {0x000000, 0xFF0000};
  icon.pixels.assign(256, 1);
  const std::string iconBytes = BuildDib(icon);
  // Without this proof that the undamaged bytes can be read, the failures expected below would
  // mean nothing.
  ASSERT_TRUE(ReadIcon(iconBytes).IsOk());
  DibPicture bitmap = icon;
  bitmap.icon = false;
  const std::string bitmapBytes = BuildDib(bitmap);
  int bitsPerPixel = 0;
  ASSERT_TRUE(ReadBitmap(bitmapBytes, &bitsPerPixel).IsOk());

  // Even the longest cut, one byte short, must fail, although an icon's last byte is mere padding:
  // a mask row of 16 pixels is 2 bytes, filled up to 4.
  for (size_t length = 0; length < iconBytes.size(); ++length) {
    EXPECT_FALSE(ReadIcon(iconBytes.substr(0, length)).IsOk()) << "icon cut at " << length;
  }
  for (size_t length = 0; length < bitmapBytes.size(); ++length) {
    EXPECT_FALSE(ReadBitmap(bitmapBytes.substr(0, length), &bitsPerPixel).IsOk()) << "bitmap cut at " << length;
    // The valid read before the loop left a depth here, so at the first cut the 0 has to be
    // written by the failing read.
    EXPECT_EQ(bitsPerPixel, 0);
  }
  // The length claims 100 bytes, so the null pointer has to be noticed by itself.
  EXPECT_FALSE(ReadIconResourceImage(nullptr, 100).IsOk());

  // One header field to spoil in a fresh copy of the icon, so that each refusal comes from that
  // field alone.
  struct Field {
    const char* name;
    size_t offset;
    int bytes;
    // Several values aim at arithmetic that wraps: 0x40000000 table entries of 4 bytes make 2^32,
    // which is 0 in 32 bits and would look like an empty table. A height of 1, halved for the two
    // images, leaves 0 rows.
    uint32_t value;
  } fields[] = {
      {"header size below 40", 0, 4, 39},
      {"header size past the end", 0, 4, 0xFFFFFFFF},
      {"header size one past the end", 0, 4, static_cast<uint32_t>(iconBytes.size() + 1)},
      {"width 0", 4, 4, 0},
      {"negative width", 4, 4, static_cast<uint32_t>(-16)},
      {"width beyond the limit", 4, 4, kMaxResourceImageSide + 1},
      {"width that overflows a row", 4, 4, 0x7FFFFFFF},
      {"height 0", 8, 4, 0},
      {"height of half a row", 8, 4, 1},
      {"height beyond the limit", 8, 4, 0x7FFFFFFF},
      {"bit count 0", 14, 2, 0},
      {"bit count 3", 14, 2, 3},
      {"bit count 64", 14, 2, 64},
      {"run-length compression", 16, 4, 2},
      {"PNG compression", 16, 4, 5},
      {"colour table past the end", 32, 4, 0x40000000},
      {"colour table of 2^32 - 1 entries", 32, 4, 0xFFFFFFFF},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    std::string damaged = iconBytes;
    if (field.bytes == 4) Patch32(damaged, field.offset, field.value);
    else Patch16(damaged, field.offset, field.value);
    EXPECT_FALSE(ReadIcon(damaged).IsOk());
  }
  // A negative height means top down only for bitmaps.
  std::string upsideDown = iconBytes;
  // 32 is the icon's proper height, 16 colour rows and 16 mask rows, so nothing but the sign is
  // wrong.
  Patch32(upsideDown, 8, static_cast<uint32_t>(-32));
  EXPECT_FALSE(ReadIcon(upsideDown).IsOk());
  // Bit fields belong to bitmaps of 16 and 32 bits.
  std::string fieldsOnIcon = iconBytes;
  Patch32(fieldsOnIcon, 16, 3);
  EXPECT_FALSE(ReadIcon(fieldsOnIcon).IsOk());
  std::string fieldsOn4Bits = bitmapBytes;
  Patch32(fieldsOn4Bits, 16, 3);
  EXPECT_FALSE(ReadBitmap(fieldsOn4Bits, &bitsPerPixel).IsOk());

  // Random damage in the header and the colour table: whatever comes out,
  // nothing is read outside the bytes.
  std::mt19937 random(2000);
  // The generator's fixed seed repeats the same damage in every run, so a failing round can be
  // reproduced. Odd rounds damage the icon, even ones the bitmap.
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = round % 2 ? iconBytes : bitmapBytes;
    const int flips = 1 + static_cast<int>(random() % 4);
    // 48 is the 40-byte header plus two palette entries of 4 bytes. A flip may hit the same byte
    // twice or write the value already there, so a round can still give a valid image.
    for (int i = 0; i < flips; ++i) damaged[random() % 48] = static_cast<char>(random());
    if (round % 2) {
      const wxImage image = ReadIcon(damaged);
      if (image.IsOk()) {
        EXPECT_LE(image.GetWidth(), kMaxResourceImageSide);
      }
    } else {
      const wxImage image = ReadBitmap(damaged, &bitsPerPixel);
      if (image.IsOk()) {
        EXPECT_LE(image.GetWidth(), kMaxResourceImageSide);
      }
    }
  }
}

}  // namespace
