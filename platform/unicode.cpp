/*
 * Converts text between wide strings, UTF-8 and little-endian UTF-16 by plain bit arithmetic, with
 * no state kept between calls. The string conversions are loops over a step for one character:
 * encoding appends one code point at a time, and UTF-8 decoding asks for one sequence at a time
 * and advances by the length it gets. A length of zero is the signal for malformed input, and the
 * loop, not the step, applies the caller's policy to it.
 */
#include "platform/unicode.h"

namespace platform {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The index counts units, not bytes. Building the unit from single bytes works at odd addresses
// and gives the same value whatever the host's byte order.
uint32_t Utf16UnitAt(const uint8_t* bytes, size_t index) {
  return static_cast<uint32_t>(bytes[2 * index]) | (static_cast<uint32_t>(bytes[2 * index + 1]) << 8);
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void AppendUtf8(std::string& out, uint32_t c) {
  if (!IsUnicodeScalar(c)) c = kReplacementCharacter;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+65E5 shows the split: the top four bits give E6, the middle six give 97 and the low six
    // give A5.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool EncodeUtf8(const std::wstring& text, std::string& out, Malformed policy) {
  out.clear();
  out.reserve(text.size());
  for (const wchar_t w : text) {
    // wchar_t is signed on some platforms; the cast turns a negative value into a huge one, which
    // then fails the scalar test.
    const uint32_t c = static_cast<uint32_t>(w);
    if (!IsUnicodeScalar(c) && policy == Malformed::kFail) return false;
    AppendUtf8(out, c);
  }
  return true;
}

std::string EncodeUtf8(const std::wstring& text) {
  std::string out;
  EncodeUtf8(text, out, Malformed::kReplace);
  return out;
}

size_t DecodeUtf8Sequence(const char* data, size_t size, uint32_t& codePoint) {
  if (size == 0) return 0;
  const auto byte = [data](size_t i) { return static_cast<unsigned char>(data[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  // The lead byte gives the length; the range of the second byte is what
  // rules out overlong forms, surrogates and values past U+10FFFF.
  size_t length;
  // These are the bounds of an ordinary continuation byte; four lead bytes narrow them. After E0,
  // for example, a second byte below A0 would encode a value under 0x800, which has a shorter
  // form.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This has to come before the reads below, which go up to byte length - 1.
  if (size < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (!IsContinuation(byte(i))) return 0;
  // The mask keeps the payload bits of the lead byte. For E6 97 A5 the length is 3 and the mask
  // 0x0F, so value runs 0x6, 0x197, 0x65E5.
  uint32_t value = lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
  codePoint = value;
  return length;
}

bool DecodeUtf8(const char* data, size_t size, std::wstring& out, Malformed policy, size_t* badOffset) {
  out.clear();
  out.reserve(size);
  for (size_t pos = 0; pos < size;) {
    uint32_t c = 0;
    const size_t length = DecodeUtf8Sequence(data + pos, size - pos, c);
    if (length == 0) {
      if (policy == Malformed::kFail) {
        if (badOffset) *badOffset = pos;
        return false;
      }
      out += static_cast<wchar_t>(kReplacementCharacter);
      // Skipping a single byte lets a valid character right after a broken sequence survive: E6 97
      // 'z' gives two replacements and then z.
      ++pos;
      continue;
    }
    out += static_cast<wchar_t>(c);
    pos += length;
  }
  return true;
}

std::wstring DecodeUtf8(const std::string& text) {
  std::wstring out;
  DecodeUtf8(text.data(), text.size(), out, Malformed::kReplace);
  return out;
}

std::wstring DecodeUtf16Le(const uint8_t* bytes, size_t units, LoneSurrogate policy) {
  std::wstring out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    const uint32_t unit = Utf16UnitAt(bytes, i);
    if (IsHighSurrogate(unit) && i + 1 < units) {
      const uint32_t low = Utf16UnitAt(bytes, i + 1);
      if (IsLowSurrogate(low)) {
        // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        out += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // Steps over the low half, in addition to the loop's own step. When no low surrogate
        // follows, the next unit is left to be examined in its own right.
        ++i;
        continue;
      }
    }
    const bool lone = IsHighSurrogate(unit) || IsLowSurrogate(unit);
    out += static_cast<wchar_t>(lone && policy == LoneSurrogate::kReplace ? kReplacementCharacter : unit);
  }
  return out;
}

void AppendUtf16Le(std::string& out, uint32_t c, LoneSurrogate policy) {
  const auto unit = [&out](uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
  };
  const bool surrogate = IsHighSurrogate(c) || IsLowSurrogate(c);
  // The upper limit applies under both policies, because a larger value would push the first unit
  // below out of the high surrogate range.
  if (c > 0x10FFFF || (surrogate && policy == LoneSurrogate::kReplace)) c = kReplacementCharacter;
  if (c < 0x10000) {
    unit(c);
    return;
  }
  // What remains fits in 20 bits, ten for each unit: 0x1F600 leaves 0xF600, which splits into 0x3D
  // and 0x200 and is written as D83D DE00.
  c -= 0x10000;
  unit(0xD800 + (c >> 10));
  unit(0xDC00 + (c & 0x3FF));
}

std::string EncodeUtf16Le(const std::wstring& text, LoneSurrogate policy) {
  std::string out;
  out.reserve(2 * text.size());
  for (const wchar_t w : text) AppendUtf16Le(out, static_cast<uint32_t>(w), policy);
  return out;
}

size_t Utf16LeLength(const uint8_t* bytes, size_t units) {
  size_t length = 0;
  while (length < units && Utf16UnitAt(bytes, length) != 0) ++length;
  return length;
}

}  // namespace platform
