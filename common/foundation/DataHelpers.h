// Stateless helpers used across the system: time conversions, hexadecimal,
// text splitting, message formatting with numbered inserts, GUID texts,
// Base64, SHA-1 digests and the path joiner.
//
// Time units and epochs:
//   file time (FILETIME, or one unsigned 64-bit value)  100 ns  since 1601-01-01 UTC
//   Unix time                                           second  since 1970-01-01 UTC
//   wxDateTime, milliseconds time stamp                 ms      since 1970-01-01 UTC
//
// Every conversion between text and bytes goes through UTF-8 explicitly,
// never through the current locale.
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "platform/types.h"

#include <wx/arrstr.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <type_traits>
#include <vector>

// --- Time ---------------------------------------------------------------

// The current UTC time in milliseconds since 1970.
int64_t GetTimeMilliseconds();

// The system time as a file time.
ULONGLONG GetCurrentFileTime();

// seconds x 10000000 + the Unix epoch as a file time. Times before 1601
// give 0 and times past the file-time range give 0x7FFFFFFFFFFFFFFF (the
// largest file time Windows accepts), rather than a wrapped value.
void UnixTimeToFileTime(time_t seconds, FILETIME* fileTime);

// Whole seconds since 1970 (truncating). A file time before 1970 gives 0:
// the result is never negative and never a wrapped-around large value.
time_t FileTimeToUnixTime(const FILETIME& fileTime);

// The date-time of the file time, to the millisecond (truncating). File
// times before 1970 are exact too: wxDateTime holds dates back to 1601.
wxDateTime FileTimeToDateTime(const FILETIME& fileTime);

// The file time of the date-time's whole seconds (milliseconds dropped,
// rounding towards the past). An invalid date-time gives 0; dates outside
// the file-time range are clamped as in UnixTimeToFileTime.
ULONGLONG DateTimeToFileTime(const wxDateTime& dateTime);

// --- Hexadecimal ----------------------------------------------------------

// Two lower-case digits per byte, high nibble first: exactly 2 x count
// characters, no terminator.
void HexEncode(const void* bytes, size_t count, char* out);
void HexEncodeWide(const void* bytes, size_t count, wchar_t* out);

// The HexEncodeWide digits as a text of 2 x count characters.
wxString HexString(const void* bytes, size_t count);

// Reads exactly 2 x count digits (0-9, A-F, a-f), two per byte, high nibble
// first. False at the first other character (a terminator included, so a
// short text is never read past its end); the bytes before it are written.
[[nodiscard]] bool HexDecode(const char* text, size_t count, void* out);
[[nodiscard]] bool HexDecodeWide(const wchar_t* text, size_t count, void* out);

// --- Texts ----------------------------------------------------------------

// Splits at each separator; the list is emptied first. The empty text gives
// one empty element, a trailing separator an empty last element. With
// maxSplits n > 0, at most n + 1 elements, the last holding the unsplit rest.
void SplitString(wxArrayString& out, const wxString& text, wxUniChar separator, size_t maxSplits = 0);

// Splits at any of the separator characters, with tokens in quote
// characters kept whole (no escape: a quoted token cannot hold the quote
// character; an unclosed quote runs to the end). With skipEmpty, empty
// unquoted tokens are dropped; an empty quoted token is always kept. The
// list is emptied first.
void TokenizeQuoted(wxArrayString& out, const wxString& text, const wxString& separators, wxUniChar quote,
                    bool skipEmpty);

// Replaces every separator in `text` by a NUL and lists a pointer to each
// piece, the (possibly empty) piece after the last separator included. The
// list is emptied first; a null text gives an empty list.
void SplitInPlace(std::vector<wchar_t*>& out, wchar_t* text, wchar_t separator);

namespace data_helpers_detail {

// What an insert of the pattern is formatted as, and so what it must be
// given: a text for !s! (the default), a number for every other type.
enum class InsertKind : unsigned char { Text, Number };

// The wide copies of text inserts, alive until the formatter has run. A list,
// because its elements never move: the pointers handed out stay valid.
typedef std::list<std::wstring> InsertTexts;

inline DWORD_PTR ToInsert(InsertTexts& texts, const wxString& text) {
  texts.push_back(text.ToStdWstring());
  return reinterpret_cast<DWORD_PTR>(texts.back().c_str());
}
inline DWORD_PTR ToInsert(InsertTexts&, const wchar_t* text) { return reinterpret_cast<DWORD_PTR>(text); }
// A narrow text would be read as wide characters: refuse it at compile time.
DWORD_PTR ToInsert(InsertTexts&, const char* text) = delete;
template <typename T, typename std::enable_if<std::is_integral<T>::value || std::is_enum<T>::value, int>::type = 0>
DWORD_PTR ToInsert(InsertTexts&, T value) {
  // Sign extension keeps a negative value negative for %1!d! and %1!I64d!.
  return static_cast<DWORD_PTR>(static_cast<int64_t>(value));
}

template <typename T>
constexpr InsertKind KindOf() {
  typedef typename std::decay<T>::type Plain;
  return std::is_integral<Plain>::value || std::is_enum<Plain>::value ? InsertKind::Number : InsertKind::Text;
}

// Formats `pattern` with the inserts. Fails (empty text) when the pattern
// names an insert beyond `count` or of the wrong kind, so a faulty pattern
// (from a resource file, say) never reads past the inserts or takes a
// number for a text pointer.
wxString FormatWithInserts(const wchar_t* pattern, const DWORD_PTR* inserts, const InsertKind* kinds, size_t count);

}  // namespace data_helpers_detail

// The system message formatter over `pattern` with the inserts %1, %2 ...
// (texts as wxString or wide C strings, integers as numbers; optional
// printf-style types such as %1!d!). The empty text when the pattern is
// null or the formatting fails.
template <typename... Inserts>
wxString FormatMessageText(const wchar_t* pattern, const Inserts&... inserts) {
  if (pattern == nullptr) return wxString();
  data_helpers_detail::InsertTexts texts;
  // The trailing element keeps both arrays non-empty when there are no inserts.
  const DWORD_PTR values[] = {data_helpers_detail::ToInsert(texts, inserts)..., 0};
  const data_helpers_detail::InsertKind kinds[] = {data_helpers_detail::KindOf<Inserts>()...,
                                                   data_helpers_detail::InsertKind::Number};
  return data_helpers_detail::FormatWithInserts(pattern, values, kinds, sizeof...(Inserts));
}

template <typename... Inserts>
wxString FormatMessageText(const wxString& pattern, const Inserts&... inserts) {
  return FormatMessageText(pattern.wc_str(), inserts...);
}

// --- GUIDs ----------------------------------------------------------------

// The RPC text form: 36 characters, lower-case hex in groups 8-4-4-4-12;
// with braces, "{" and "}" around it (38 characters).
wxString GuidToString(const GUID& guid, bool withBraces);

// A new GUID from the system generator, without braces; the empty text
// when the generator fails.
wxString NewGuidString();

// --- Base64 and digests -----------------------------------------------------

// Standard Base64 (RFC 4648 alphabet), "=" padding, no line breaks.
wxString Base64Encode(const MemoryBuffer& buffer);

// Base64Encode of the text's UTF-8 bytes (no terminator).
wxString Base64EncodeString(const wxString& text);

// The bytes of a Base64 text. Strict: any character outside the alphabet
// (white space and line breaks included), "=" anywhere but in the last one
// or two places of a complete group, or a lone character in the last group
// gives an empty buffer. A text without padding whose length is not a
// multiple of four is read as unpadded Base64 (2 characters: 1 byte,
// 3 characters: 2 bytes), never with invented zero bytes.
MemoryBuffer Base64Decode(const wxString& text);

// The SHA-1 of the buffer's bytes as 40 lower-case hex digits; the empty
// text if the digest can't be computed.
wxString Sha1Hex(const MemoryBuffer& buffer);

// Sha1Hex of the text's UTF-8 bytes (no terminator).
wxString Sha1HexOfString(const wxString& text);

// --- Paths ------------------------------------------------------------------

// The directory and the name joined with exactly one backslash: one is added
// to a non-empty directory that lacks it, one leading backslash of the name
// is dropped.
wxString AppendPath(const wxString& directory, const wxString& name);

// --- Versions ---------------------------------------------------------------

// "a.b.c.d", four decimal parts: values[3] = a ... values[0] = d (each
// part's low 16 bits), so read as one little-endian 64-bit number the
// values are the usual packing with a in the top bits. False for another
// number of parts or a part that isn't wholly a decimal number (the values
// of the parts before it are then already stored).
[[nodiscard]] bool ParseVersionText(uint16_t values[4], const wxString& text);
