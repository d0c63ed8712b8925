// Names and paths of the registry: the forms the tables store and compare
// key and value names in, the paths of keys below a hive's root, hive file
// names of SIDs, and the copies into callers' buffers.
#include "platform/registry.h"

#include "platform/buffers_internal.h"
#include "platform/registry_internal.h"
#include "platform/system.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace platform {
namespace registry {
namespace {

constexpr size_t kMaxValueNameLength = 16383;

// Case folding as the comparisons of key and value names use it.
std::wstring Fold(const std::wstring& text) {
  std::wstring folded = text;
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return folded;
}

}  // namespace

// Text that can't be encoded fails the call instead of being altered, so two different malformed
// names can't end up stored as one.
std::string ToUtf8(const std::wstring& text) {
  std::string out;
  if (!platform::EncodeUtf8(text, out, platform::Malformed::kFail)) Fail(ERROR_INVALID_PARAMETER);
  return out;
}

std::wstring FromUtf8(const std::string& text) { return platform::DecodeUtf8(text); }

// Folding runs on the wide text, before encoding, because it works on whole wchar_t units and not
// on UTF-8 bytes.
Name MakeName(const std::wstring& text) { return Name{ToUtf8(text), ToUtf8(Fold(text))}; }

// A null name and an empty one give the same Name. The length limit counts wchar_t units, not the
// encoded bytes.
Name MakeValueName(LPCWSTR valueName) {
  const std::wstring text = valueName ? valueName : L"";
  if (text.size() > kMaxValueNameLength) Fail(ERROR_INVALID_PARAMETER);
  return MakeName(text);
}

// Null or empty input gives no parts, which leaves the base key itself. "A\B\" gives {A, B}, while
// "\A" and "A\\B" fail with ERROR_BAD_PATHNAME.
std::vector<std::wstring> SplitKeyPath(LPCWSTR subKey) {
  std::vector<std::wstring> parts;
  if (!subKey || !*subKey) return parts;
  std::wstring path = subKey;
  if (path.front() == L'\\') Fail(ERROR_BAD_PATHNAME);
  if (path.back() == L'\\') path.pop_back();
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(L'\\', start);
    const std::wstring part = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (part.empty()) Fail(ERROR_BAD_PATHNAME);
    if (part.size() > kMaxKeyNameLength) Fail(ERROR_INVALID_PARAMETER);
    parts.push_back(part);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts;
}

// An empty parent is the hive's root, so paths never start with a backslash; IsBelow and
// ParentPath rely on that form.
std::string ChildPath(const std::string& parent, const std::string& folded) {
  return parent.empty() ? folded : parent + '\\' + folded;
}

// A path without a backslash lies directly under the root and gives the empty path, as the root
// itself does.
std::string ParentPath(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Strictly below: a path is not below itself. The backslash check keeps "SOFTWARE2" from counting
// as below "SOFTWARE".
bool IsBelow(const std::string& path, const std::string& ancestor) {
  if (ancestor.empty()) return !path.empty();
  return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == '\\';
}

// Only the leading letter is normalised: "s-1-5-18" becomes "S-1-5-18". On false, sid may hold a
// partial result.
bool CanonicalSid(const std::wstring& text, std::string& sid) {
  if (text.size() < 5 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-') return false;
  sid = "S";
  size_t digits = 0;
  int groups = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'-') {
      // The dash right after the S has no digits before it; any later one must close a non-empty
      // group.
      if (i > 1 && digits == 0) return false;
      digits = 0;
      ++groups;
    } else if (c >= L'0' && c <= L'9') {
      if (++digits > 10) return false;
    } else {
      return false;
    }
    sid += static_cast<char>(c);
  }
  return digits > 0 && groups >= 2;
}

int64_t NowFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

void StoreFileTime(int64_t value, PFILETIME out) {
  if (!out) return;
  out->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
  out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
}

// size must not be null. It counts the terminator on entry but not on success, and stays unchanged
// on ERROR_MORE_DATA.
LSTATUS CopyName(const std::wstring& name, LPWSTR buffer, LPDWORD size) {
  if (!platform::FitsWithNul(name, *size)) return ERROR_MORE_DATA;
  platform::CopyWithNul(name, buffer);
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LSTATUS CopyData(const std::string& bytes, LPBYTE data, LPDWORD dataSize) {
  if (!dataSize) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  // A null data pointer is a size query: it skips this check and the copy, and succeeds with the
  // needed byte count.
  if (data && *dataSize < needed) {
    *dataSize = needed;
    return ERROR_MORE_DATA;
  }
  if (data) std::memcpy(data, bytes.data(), bytes.size());
  *dataSize = needed;
  return ERROR_SUCCESS;
}

}  // namespace registry
}  // namespace platform
