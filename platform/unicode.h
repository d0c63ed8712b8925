// The Unicode text forms the layer converts between: wide text (UTF-32, see
// types.h) and UTF-8, and the little-endian UTF-16 that PE files and .reg
// files hold.
//
// Written out rather than taken from the C library: a conversion must give
// the same bytes whatever locale a program runs in, and each caller says
// what becomes of text that has no proper form on the other side: U+FFFD
// in its place (text that is shown, or read back from a damaged store), or
// a refusal (names that are stored, bytes that must be real UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// A code point that is no surrogate and at most U+10FFFF: exactly the
// values UTF-8 and UTF-16 can carry.
constexpr bool IsUnicodeScalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// What a UTF-8 conversion does with a wide value that is no scalar (when
// encoding) or with bytes that are no well-formed UTF-8 (when decoding).
enum class Malformed {
  kReplace,  // U+FFFD for each such value, or for each byte that starts no sequence
  kFail,     // the whole conversion fails
};

// --- UTF-8 -------------------------------------------------------------------

// Appends the code point's UTF-8 form; a value that is no scalar is written
// as U+FFFD.
void AppendUtf8(std::string& out, uint32_t codePoint);

// Wide text as UTF-8. With kFail it returns false at the first value that is
// no scalar, and `out` is then incomplete; with kReplace it never fails.
bool EncodeUtf8(const std::wstring& text, std::string& out, Malformed policy);
std::string EncodeUtf8(const std::wstring& text);  // kReplace

// The well-formed UTF-8 sequence at the start of the `size` bytes at `data`:
// its length (1 to 4) with its code point, or 0 when none starts there.
// Overlong forms, surrogates, values past U+10FFFF and sequences cut short
// are not well formed, so every character has exactly one encoding.
size_t DecodeUtf8Sequence(const char* data, size_t size, uint32_t& codePoint);

// UTF-8 as wide text. With kReplace each byte that starts no well-formed
// sequence becomes U+FFFD and decoding goes on with the next byte; with
// kFail the conversion returns false and, when `badOffset` is given, sets it
// to the offset of the first such byte.
bool DecodeUtf8(const char* data, size_t size, std::wstring& out, Malformed policy, size_t* badOffset = nullptr);
std::wstring DecodeUtf8(const std::string& text);  // kReplace

// --- UTF-16LE ----------------------------------------------------------------

// What becomes of a surrogate unit that is not half of a pair.
enum class LoneSurrogate {
  kReplace,  // U+FFFD
  kKeep,     // the unit's own value, so that it survives a round trip
};

// `units` little-endian UTF-16 units at `bytes` as wide text; a high
// surrogate followed by a low one joins into one character.
std::wstring DecodeUtf16Le(const uint8_t* bytes, size_t units, LoneSurrogate policy);

// Appends the code point's little-endian UTF-16 bytes: a character past
// U+FFFF as a surrogate pair, a surrogate value as `policy` says (kKeep
// writes its own unit, so that DecodeUtf16Le with kKeep gives it back), and
// a value past U+10FFFF, which UTF-16 can't carry at all, as U+FFFD.
void AppendUtf16Le(std::string& out, uint32_t codePoint, LoneSurrogate policy);

// Wide text as little-endian UTF-16 bytes, no terminator and no byte-order
// mark. It never fails. With kKeep, a high and a low surrogate that stand
// next to each other in `text` come out as a pair, which decodes as the
// one character they make.
std::string EncodeUtf16Le(const std::wstring& text, LoneSurrogate policy);

// How many of the `units` units at `bytes` come before the first NUL unit
// (all of them when there is none).
size_t Utf16LeLength(const uint8_t* bytes, size_t units);

}  // namespace platform
