// The patch line: its text forms and their parsing.
#include "common/state/PatchInfo.h"

#include <wx/buffer.h>

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// The text around the hash. The numbers are ASCII in every locale: the
// integer conversions have no grouping unless asked for it.
constexpr const char* kFullHead = "%u:%u:%u:%lld:%lld:";
constexpr const char* kShortHead = "%u:%u:%lld:%lld:";
constexpr const char* kTail = ":%lld:%o";

// The longest head and tail: three times, two sizes and their separators;
// one size, the octal attributes and two separators.
constexpr size_t kHeadBufferSize = 3 * 10 + 2 * 20 + 5 + 1;
constexpr size_t kTailBufferSize = 20 + 11 + 2 + 1;

constexpr size_t kMaxFields = 8;

size_t FormatHead(char* out, const PatchInfo& info, bool withBackupTime) {
  const int length =
      withBackupTime
          ? std::snprintf(out, kHeadBufferSize, kFullHead, info.GetBackupTime(), info.GetMTime(), info.GetCTime(),
                          static_cast<long long>(info.GetFileSize()), static_cast<long long>(info.GetCompressedSize()))
          : std::snprintf(out, kHeadBufferSize, kShortHead, info.GetMTime(), info.GetCTime(),
                          static_cast<long long>(info.GetFileSize()), static_cast<long long>(info.GetCompressedSize()));
  return static_cast<size_t>(length);
}

size_t FormatTail(char* out, const PatchInfo& info) {
  return static_cast<size_t>(std::snprintf(out, kTailBufferSize, kTail, static_cast<long long>(info.GetPatchSize()),
                                           static_cast<unsigned>(info.GetAttributes())));
}

// At most `limit` bytes of the UTF-8 text, never ending inside a character.
size_t Utf8Prefix(const char* utf8, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t end = limit;
  // A continuation byte at the cut belongs to a character that began
  // before it: step back to that character's first byte.
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return end;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char* SkipSpace(const char* text) {
  while (IsSpace(*text)) ++text;
  return text;
}

// Digits in the base as far as they go, the largest value when they
// overflow.
uint64_t ReadDigits(const char* text, unsigned base, uint64_t limit) {
  uint64_t value = 0;
  for (; *text >= '0' && *text < static_cast<char>('0' + base); ++text) {
    const unsigned digit = static_cast<unsigned>(*text - '0');
    if (value > (limit - digit) / base) return limit;
    value = value * base + digit;
  }
  return value;
}

uint32_t ReadUnsigned32(const char* text) {
  return static_cast<uint32_t>(ReadDigits(SkipSpace(text), 10, std::numeric_limits<uint32_t>::max()));
}

int64_t ReadSigned64(const char* text) {
  text = SkipSpace(text);
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // The magnitude of the most negative value is one more than the largest.
  const uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t magnitude = ReadDigits(text, 10, negative ? largest + 1 : largest);
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == largest + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

// The attribute bits as the octal text gives them.
int32_t ReadOctal32(const char* text) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(ReadDigits(SkipSpace(text), 8, std::numeric_limits<uint32_t>::max())));
}

}  // namespace

PatchInfo::PatchInfo(uint32_t backupTime, uint32_t ctime, uint32_t mtime, int64_t fileSize, int64_t compressedSize,
                     const wxString& hash, int64_t patchSize, int32_t attributes)
    : m_backupTime(backupTime),
      m_ctime(ctime),
      m_mtime(mtime),
      m_fileSize(fileSize),
      m_compressedSize(compressedSize),
      m_hash(hash),
      m_patchSize(patchSize),
      m_attributes(attributes) {}

size_t PatchInfo::Format(char* buffer, bool withBackupTime) const {
  size_t length = FormatHead(buffer, *this, withBackupTime);
  const wxScopedCharBuffer hash = m_hash.utf8_str();
  const size_t hashBytes = Utf8Prefix(hash.data(), hash.length(), kMaxNarrowHashBytes);
  if (hashBytes != 0) std::memcpy(buffer + length, hash.data(), hashBytes);
  length += hashBytes;
  length += FormatTail(buffer + length, *this);
  return length;
}

int PatchInfo::FormatWide(wchar_t* buffer, bool withBackupTime) const {
  char head[kHeadBufferSize];
  char tail[kTailBufferSize];
  const size_t headLength = FormatHead(head, *this, withBackupTime);
  const size_t tailLength = FormatTail(tail, *this);

  // The text is put together a character at a time, so a cut one is still
  // terminated and holds everything that fitted.
  size_t length = 0;
  bool cut = false;
  const auto append = [&](wchar_t c) {
    if (length < kMaxTextLength) {
      buffer[length++] = c;
    } else {
      cut = true;
    }
  };
  for (size_t i = 0; i < headLength; ++i) append(static_cast<unsigned char>(head[i]));
  for (wxString::const_iterator it = m_hash.begin(); it != m_hash.end(); ++it) append(static_cast<wchar_t>(*it));
  for (size_t i = 0; i < tailLength; ++i) append(static_cast<unsigned char>(tail[i]));
  buffer[length] = L'\0';
  return cut ? -1 : static_cast<int>(length);
}

bool PatchInfo::ParseFields(char* text, Fields& fields) {
  const char* parts[kMaxFields];
  size_t count = 0;
  parts[count++] = text;
  for (char* at = text; *at != '\0'; ++at) {
    if (*at != ':') continue;
    if (count == kMaxFields) return false;  // nine fields or more
    *at = '\0';
    parts[count++] = at + 1;
  }

  fields = Fields();
  switch (count) {
    case 8:
      fields.backupTime = ReadUnsigned32(parts[0]);
      fields.mtime = ReadUnsigned32(parts[1]);
      fields.ctime = ReadUnsigned32(parts[2]);
      fields.fileSize = ReadSigned64(parts[3]);
      fields.compressedSize = ReadSigned64(parts[4]);
      fields.hash = parts[5];
      fields.patchSize = ReadSigned64(parts[6]);
      fields.attributes = ReadOctal32(parts[7]);
      return true;
    case 7:  // the short form, as the sums run over it
      fields.mtime = ReadUnsigned32(parts[0]);
      fields.ctime = ReadUnsigned32(parts[1]);
      fields.fileSize = ReadSigned64(parts[2]);
      fields.compressedSize = ReadSigned64(parts[3]);
      fields.hash = parts[4];
      fields.patchSize = ReadSigned64(parts[5]);
      fields.attributes = ReadOctal32(parts[6]);
      return true;
    case 6:
      fields.backupTime = ReadUnsigned32(parts[0]);
      fields.mtime = ReadUnsigned32(parts[1]);
      fields.fileSize = ReadSigned64(parts[2]);
      fields.compressedSize = ReadSigned64(parts[3]);
      fields.hash = parts[4];
      fields.patchSize = ReadSigned64(parts[5]);
      return true;
    case 5:
      fields.mtime = ReadUnsigned32(parts[0]);
      fields.fileSize = ReadSigned64(parts[1]);
      fields.compressedSize = ReadSigned64(parts[2]);
      fields.hash = parts[3];
      fields.patchSize = ReadSigned64(parts[4]);
      return true;
    default:  // one to four fields: no form of a patch line
      return false;
  }
}

std::unique_ptr<PatchInfo> PatchInfo::Parse(char* text) {
  Fields fields;
  if (!ParseFields(text, fields)) return nullptr;
  // The hash is read as UTF-8 (a hash that is no valid UTF-8 reads as
  // empty); it is normally plain hexadecimal.
  return std::make_unique<PatchInfo>(fields.backupTime, fields.ctime, fields.mtime, fields.fileSize,
                                     fields.compressedSize, wxString::FromUTF8(fields.hash), fields.patchSize,
                                     fields.attributes);
}
