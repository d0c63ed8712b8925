#include "common/foundation/DataHelpers.h"

#include "platform/messages.h"
#include "platform/system.h"

#include <openssl/evp.h>

#include <chrono>
#include <cwchar>
#include <memory>

namespace {

// 1970-01-01 as a file time; a whole number of seconds and of milliseconds.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;
constexpr ULONGLONG kFileTimeTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kFileTimeTicksPerMillisecond = 10000ULL;
// The largest file time Windows accepts (it must fit a signed LONGLONG).
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// The range of Unix seconds a file time can hold: 1601 to kMaxFileTime.
constexpr int64_t kEarliestUnixSeconds = -static_cast<int64_t>(kUnixEpochAsFileTime / kFileTimeTicksPerSecond);
constexpr int64_t kLatestUnixSeconds =
    static_cast<int64_t>((kMaxFileTime - kUnixEpochAsFileTime) / kFileTimeTicksPerSecond);

ULONGLONG FileTimeValue(const FILETIME& fileTime) {
  return (static_cast<ULONGLONG>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

const char kHexDigits[] = "0123456789abcdef";

template <typename Char>
void HexEncodeTo(const void* bytes, size_t count, Char* out) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = static_cast<Char>(kHexDigits[in[i] >> 4]);
    out[2 * i + 1] = static_cast<Char>(kHexDigits[in[i] & 0x0F]);
  }
}

template <typename Char>
int HexDigitValue(Char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Char>
bool HexDecodeFrom(const Char* text, size_t count, void* out) {
  if (count == 0) return true;
  if (text == nullptr || out == nullptr) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < count; ++i) {
    // The high digit is checked before the low one is read, so a terminator
    // stops the decoding without reading behind it.
    const int high = HexDigitValue(text[2 * i]);
    if (high < 0) return false;
    const int low = HexDigitValue(text[2 * i + 1]);
    if (low < 0) return false;
    bytes[i] = static_cast<unsigned char>((high << 4) | low);
  }
  return true;
}

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

wxString Base64OfBytes(const void* data, size_t length) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::wstring out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t bits = (static_cast<uint32_t>(in[i]) << 16) | (static_cast<uint32_t>(in[i + 1]) << 8) | in[i + 2];
    out += static_cast<wchar_t>(kBase64Alphabet[(bits >> 18) & 0x3F]);
    out += static_cast<wchar_t>(kBase64Alphabet[(bits >> 12) & 0x3F]);
    out += static_cast<wchar_t>(kBase64Alphabet[(bits >> 6) & 0x3F]);
    out += static_cast<wchar_t>(kBase64Alphabet[bits & 0x3F]);
  }
  const size_t rest = length - i;
  if (rest > 0) {
    uint32_t bits = static_cast<uint32_t>(in[i]) << 16;
    if (rest == 2) bits |= static_cast<uint32_t>(in[i + 1]) << 8;
    out += static_cast<wchar_t>(kBase64Alphabet[(bits >> 18) & 0x3F]);
    out += static_cast<wchar_t>(kBase64Alphabet[(bits >> 12) & 0x3F]);
    out += rest == 2 ? static_cast<wchar_t>(kBase64Alphabet[(bits >> 6) & 0x3F]) : L'=';
    out += L'=';
  }
  return wxString(out);
}

wxString Sha1OfBytes(const void* data, size_t length) {
  // A buffer made with size 0 has no data pointer; the digest still wants one.
  static const unsigned char kNoBytes = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(data != nullptr ? data : &kNoBytes, length, digest, &digestLength, EVP_sha1(), nullptr) != 1) {
    return wxString();
  }
  return HexString(digest, digestLength);
}

struct LocalDeleter {
  void operator()(wchar_t* memory) const { LocalFree(memory); }
};

}  // namespace

// --- Time ---------------------------------------------------------------

int64_t GetTimeMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ULONGLONG GetCurrentFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FileTimeValue(now);
}

void UnixTimeToFileTime(time_t seconds, FILETIME* fileTime) {
  if (fileTime == nullptr) return;
  ULONGLONG value;
  if (seconds < kEarliestUnixSeconds) {
    value = 0;
  } else if (seconds > kLatestUnixSeconds) {
    value = kMaxFileTime;
  } else {
    // Counted from 1601, so no intermediate value is negative or overflows.
    value = static_cast<ULONGLONG>(seconds - kEarliestUnixSeconds) * kFileTimeTicksPerSecond;
  }
  fileTime->dwLowDateTime = static_cast<DWORD>(value);
  fileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

time_t FileTimeToUnixTime(const FILETIME& fileTime) {
  const ULONGLONG value = FileTimeValue(fileTime);
  if (value < kUnixEpochAsFileTime) return 0;
  return static_cast<time_t>((value - kUnixEpochAsFileTime) / kFileTimeTicksPerSecond);
}

wxDateTime FileTimeToDateTime(const FILETIME& fileTime) {
  // Both terms fit a signed 64-bit value; the epoch is a whole number of
  // milliseconds, so the difference truncates like the division.
  const int64_t milliseconds = static_cast<int64_t>(FileTimeValue(fileTime) / kFileTimeTicksPerMillisecond) -
                               static_cast<int64_t>(kUnixEpochAsFileTime / kFileTimeTicksPerMillisecond);
  return wxDateTime(wxLongLong(milliseconds));
}

ULONGLONG DateTimeToFileTime(const wxDateTime& dateTime) {
  if (!dateTime.IsValid()) return 0;
  const int64_t milliseconds = dateTime.GetValue().GetValue();
  int64_t seconds = milliseconds / 1000;
  if (milliseconds % 1000 < 0) --seconds;  // towards the past, also before 1970
  FILETIME fileTime;
  // time_t is 64 bits here, so the seconds pass unchanged; the clamping to
  // the file-time range happens in UnixTimeToFileTime.
  UnixTimeToFileTime(static_cast<time_t>(seconds), &fileTime);
  return FileTimeValue(fileTime);
}

// --- Hexadecimal ----------------------------------------------------------

void HexEncode(const void* bytes, size_t count, char* out) { HexEncodeTo(bytes, count, out); }

void HexEncodeWide(const void* bytes, size_t count, wchar_t* out) { HexEncodeTo(bytes, count, out); }

wxString HexString(const void* bytes, size_t count) {
  std::wstring digits(2 * count, L'0');
  if (count > 0) HexEncodeWide(bytes, count, &digits[0]);
  return wxString(digits);
}

bool HexDecode(const char* text, size_t count, void* out) { return HexDecodeFrom(text, count, out); }

bool HexDecodeWide(const wchar_t* text, size_t count, void* out) { return HexDecodeFrom(text, count, out); }

// --- Texts ----------------------------------------------------------------

void SplitString(wxArrayString& out, const wxString& text, wxUniChar separator, size_t maxSplits) {
  out.Clear();
  size_t position = 0;
  for (;;) {
    const size_t found = text.find(separator, position);
    if (found == wxString::npos) break;
    out.Add(text.substr(position, found - position));
    position = found + 1;
    if (maxSplits != 0 && out.GetCount() == maxSplits) break;
  }
  if (position <= text.length()) out.Add(text.substr(position));
}

void TokenizeQuoted(wxArrayString& out, const wxString& text, const wxString& separators, wxUniChar quote,
                    bool skipEmpty) {
  out.Clear();
  const size_t length = text.length();
  size_t position = 0;
  while (position < length) {
    const bool quoted = text[position] == quote;
    size_t end;
    wxString token;
    if (quoted) {
      end = text.find(quote, position + 1);
      if (end == wxString::npos) end = length;
      token = text.substr(position + 1, end - position - 1);
    } else {
      end = text.find_first_of(separators, position);
      if (end == wxString::npos) end = length;
      token = text.substr(position, end - position);
    }
    if (quoted || !skipEmpty || !token.empty()) out.Add(token);
    position = end + 1;
    // The separator behind a closing quote belongs to that token.
    if (quoted && position < length && separators.find(text[position]) != wxString::npos) ++position;
  }
}

void SplitInPlace(std::vector<wchar_t*>& out, wchar_t* text, wchar_t separator) {
  out.clear();
  if (text == nullptr) return;
  out.push_back(text);
  for (wchar_t* p = text; *p != 0; ++p) {
    if (*p == separator) {
      *p = 0;
      out.push_back(p + 1);
    }
  }
}

namespace data_helpers_detail {

namespace {

// Checks every insert the pattern names against the inserts given. The walk
// follows the formatter's reading: "%" and the next character form an
// escape unless that is a digit, "%0" ends the text, and an insert is one or
// two digits with an optional !type!, whose last character is the conversion.
bool InsertsMatch(const wchar_t* pattern, const InsertKind* kinds, size_t count) {
  const wchar_t* p = pattern;
  while (*p != 0) {
    if (*p != L'%') {
      ++p;
      continue;
    }
    const wchar_t next = p[1];
    if (next == 0 || next == L'0') return true;
    if (next < L'1' || next > L'9') {
      p += 2;
      continue;
    }
    size_t number = static_cast<size_t>(next - L'0');
    p += 2;
    if (*p >= L'0' && *p <= L'9') number = number * 10 + static_cast<size_t>(*p++ - L'0');
    InsertKind kind = InsertKind::Text;
    if (*p == L'!') {
      const wchar_t* close = std::wcschr(p + 1, L'!');
      if (close == nullptr) return false;
      if (close > p + 1 && close[-1] != L's') kind = InsertKind::Number;
      p = close + 1;
    }
    if (number > count || kinds[number - 1] != kind) return false;
  }
  return true;
}

}  // namespace

wxString FormatWithInserts(const wchar_t* pattern, const DWORD_PTR* inserts, const InsertKind* kinds, size_t count) {
  if (pattern == nullptr || !InsertsMatch(pattern, kinds, count)) return wxString();
  LPWSTR text = nullptr;
  // The argument array travels through the va_list parameter, as it does on
  // Windows with FORMAT_MESSAGE_ARGUMENT_ARRAY.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER, pattern, 0, 0,
      reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
  const std::unique_ptr<wchar_t, LocalDeleter> owned(text);
  if (!owned) return wxString();
  return wxString(owned.get(), length);
}

}  // namespace data_helpers_detail

// --- GUIDs ----------------------------------------------------------------

wxString GuidToString(const GUID& guid, bool withBraces) {
  // The RPC form writes the three integer fields most significant byte
  // first, then the eight bytes of Data4 in order.
  const unsigned char bytes[16] = {
      static_cast<unsigned char>(guid.Data1 >> 24), static_cast<unsigned char>(guid.Data1 >> 16),
      static_cast<unsigned char>(guid.Data1 >> 8),  static_cast<unsigned char>(guid.Data1),
      static_cast<unsigned char>(guid.Data2 >> 8),  static_cast<unsigned char>(guid.Data2),
      static_cast<unsigned char>(guid.Data3 >> 8),  static_cast<unsigned char>(guid.Data3),
      guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
      guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]};
  wxString text;
  if (withBraces) text += L'{';
  text += HexString(bytes, 4);
  text += L'-';
  text += HexString(bytes + 4, 2);
  text += L'-';
  text += HexString(bytes + 6, 2);
  text += L'-';
  text += HexString(bytes + 8, 2);
  text += L'-';
  text += HexString(bytes + 10, 6);
  if (withBraces) text += L'}';
  return text;
}

wxString NewGuidString() {
  UUID uuid;
  if (UuidCreate(&uuid) != RPC_S_OK) return wxString();
  return GuidToString(uuid, false);
}

// --- Base64 and digests -----------------------------------------------------

wxString Base64Encode(const MemoryBuffer& buffer) { return Base64OfBytes(buffer.GetData(), buffer.GetDataLen()); }

wxString Base64EncodeString(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  // A text that has no UTF-8 form must not pass for the empty one.
  if (utf8.length() == 0 && !text.empty()) return wxString();
  return Base64OfBytes(utf8.data(), utf8.length());
}

MemoryBuffer Base64Decode(const wxString& text) {
  const std::wstring chars = text.ToStdWstring();
  // Three quarters of the length, plus room for an unpadded last group.
  const size_t capacity = chars.size() / 4 * 3 + 3;
  MemoryBuffer result(capacity);
  auto* out = static_cast<unsigned char*>(result.GetWriteBuf(capacity));

  // Padding may only close a complete last group, one or two characters.
  size_t dataChars = chars.size();
  size_t padding = 0;
  while (dataChars > 0 && padding < 2 && chars[dataChars - 1] == L'=') {
    --dataChars;
    ++padding;
  }
  if (padding > 0 && chars.size() % 4 != 0) return result;
  // One character carries 6 bits, too few for a byte.
  if (dataChars % 4 == 1) return result;

  size_t written = 0;
  uint32_t bits = 0;
  int groupChars = 0;
  for (size_t i = 0; i < dataChars; ++i) {
    const int value = Base64Value(chars[i]);
    if (value < 0) return result;  // also a "=" before the end
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++groupChars == 4) {
      out[written++] = static_cast<unsigned char>(bits >> 16);
      out[written++] = static_cast<unsigned char>(bits >> 8);
      out[written++] = static_cast<unsigned char>(bits);
      bits = 0;
      groupChars = 0;
    }
  }
  // A short last group (padded or not): 2 characters hold 1 byte, 3 hold 2.
  if (groupChars == 2) {
    out[written++] = static_cast<unsigned char>(bits >> 4);
  } else if (groupChars == 3) {
    out[written++] = static_cast<unsigned char>(bits >> 10);
    out[written++] = static_cast<unsigned char>(bits >> 2);
  }
  result.SetDataLen(written);
  return result;
}

wxString Sha1Hex(const MemoryBuffer& buffer) { return Sha1OfBytes(buffer.GetData(), buffer.GetDataLen()); }

wxString Sha1HexOfString(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  if (utf8.length() == 0 && !text.empty()) return wxString();
  return Sha1OfBytes(utf8.data(), utf8.length());
}

// --- Paths ------------------------------------------------------------------

wxString AppendPath(const wxString& directory, const wxString& name) {
  wxString path = directory;
  if (!path.empty() && path.Last() != L'\\') path += L'\\';
  if (!name.empty()) path += name[0] == L'\\' ? name.Mid(1) : name;
  return path;
}

// --- Versions ---------------------------------------------------------------

bool ParseVersionText(uint16_t values[4], const wxString& text) {
  wxArrayString parts;
  SplitString(parts, text, '.');
  if (parts.size() != 4) return false;
  for (size_t k = 0; k < 4; ++k) {
    long long number = 0;
    if (!parts[k].ToLongLong(&number, 10)) return false;
    values[3 - k] = static_cast<uint16_t>(number & 0xFFFF);
  }
  return true;
}
