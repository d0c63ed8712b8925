// Pictures out of a module's resources: an icon image (resource type 3) and
// a bitmap (type 2) turned into framework images, as the system's icon and
// bitmap loaders read them.
//
// Formats (little-endian):
// - A DIB: a BITMAPINFOHEADER (40 bytes, or a longer header of the V4/V5
//   kind, which starts the same way), the colour table, then the pixel rows,
//   bottom up unless the height is negative (bitmaps only), each row padded
//   to 4 bytes. 1, 4 and 8 bits per pixel index the colour table (blue,
//   green, red, reserved per entry; an index past the table is black);
//   16 bits are 5-5-5, 24 and 32 bits blue, green, red (and a fourth byte).
//   BI_BITFIELDS gives 16 and 32 bits their channel masks (after a 40-byte
//   header, or inside a longer one). No other compression is read.
// - An icon image: a DIB whose height counts two images, the colour rows
//   and after them a 1-bit AND mask of the same size (1 = transparent); a
//   32-bit image's fourth byte is alpha, which wins over the mask when any
//   pixel has some. Or a whole PNG file, as large icons hold.
//
// Every size, offset and count is checked against the resource's length
// before it is used, and images wider or higher than kMaxResourceImageSide
// are refused before anything is allocated for them: damaged data gives an
// invalid image, never a read past its end. Nothing is logged.
//
// Needs the framework's image support; PNG reading is registered on first
// use, so call these on the UI thread.
#pragma once

#include <wx/image.h>

#include <cstddef>

// Far beyond any picture the programs show.
constexpr int kMaxResourceImageSide = 4096;

// An icon resource's image (alpha from the image or its mask); invalid
// (!IsOk) when the bytes are no icon image.
wxImage ReadIconResourceImage(const void* data, size_t size);

// A bitmap resource's image (the fourth byte of 32-bit pixels is ignored, as
// the system's bitmap loader does) and the DIB's bits per pixel; invalid
// when the bytes are no bitmap, and *bitsPerPixel is then 0.
wxImage ReadBitmapResourceImage(const void* data, size_t size, int* bitsPerPixel);
