/*
 * Looks up and expands environment variables and derives the Windows directories from the machine
 * root. LookUp serves both the expansion and GetEnvironmentVariableW: it asks the process
 * environment first and falls back on values built from WindowsDirectory. An environment entry
 * named SystemRoot therefore changes what %SystemRoot% expands to, but not what
 * GetWindowsDirectoryW returns. Internally an empty directory text means failure, which the
 * directory calls turn into 0.
 */
#include "platform/environment.h"

#include "platform/buffers_internal.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/unicode.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <unistd.h>

extern char** environ;

namespace {

// Bytes that are no UTF-8 end the text rather than garble it.
std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  if (!platform::DecodeUtf8(text.data(), text.size(), out, platform::Malformed::kFail)) return std::wstring();
  return out;
}

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  if (!platform::EncodeUtf8(text, out, platform::Malformed::kFail)) return std::string();
  return out;
}

bool SameNameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// The variable's value: the environment's (exact name first, then any case),
// else one of the variables the layer supplies. False when not set.
bool LookUp(const std::wstring& name, std::wstring& value) {
  // An empty name must stop here: entry names that are no UTF-8 decode to empty text below and
  // would match it. It also leaves "%%" unexpanded.
  if (name.empty()) return false;
  const std::string narrow = ToUtf8(name);
  if (const char* exact = getenv(narrow.c_str())) {
    value = FromUtf8(exact);
    return true;
  }
  // Reached only when no name matches exactly; if several entries differ just in case, the first
  // one in the environment wins.
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = strchr(*entry, '=');
    if (!equals || equals == *entry) continue;
    if (SameNameIgnoringCase(FromUtf8(std::string(*entry, static_cast<size_t>(equals - *entry))), name)) {
      value = FromUtf8(equals + 1);
      return true;
    }
  }
  if (SameNameIgnoringCase(name, L"SystemRoot") || SameNameIgnoringCase(name, L"windir")) {
    value = platform::WindowsDirectory();
    return !value.empty();
  }
  if (SameNameIgnoringCase(name, L"SystemDrive")) {
    const std::wstring windows = platform::WindowsDirectory();
    if (windows.size() < 2) return false;
    // The drive letter and its colon, "C:" from "C:\windows".
    value = windows.substr(0, 2);
    return true;
  }
  return false;
}

// Success returns the length without the NUL, a short buffer the size with it. For "C:\windows"
// (10 characters) a buffer of 10 gets 11 back and stays untouched, a buffer of 11 gets 10.
UINT CopyOut(const std::wstring& text, LPWSTR buffer, UINT size) {
  if (text.empty()) return 0;
  if (!buffer || size < text.size() + 1) return static_cast<UINT>(text.size() + 1);
  platform::CopyWithNul(text, buffer);
  return static_cast<UINT>(text.size());
}

}  // namespace

namespace platform {

std::wstring WindowsDirectory() {
  const std::string linuxPath = EnsureMachineRootDirectory("windows");
  if (linuxPath.empty()) return std::wstring();
  std::wstring windows;
  if (!LinuxPathToWindows(linuxPath, windows)) return std::wstring();
  return windows;
}

// Makes one pass from left to right; an inserted value is not searched for further names. In "100%
// sure %X%" the first pair encloses " sure ", which is no variable, so "100% sure " is copied and
// the search resumes at the second percent sign, where %X% is found.
std::wstring ExpandEnvironmentText(const std::wstring& text) {
  std::wstring out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find(L'%', pos);
    if (open == std::wstring::npos) break;
    const size_t close = text.find(L'%', open + 1);
    if (close == std::wstring::npos) break;
    out.append(text, pos, open - pos);
    std::wstring value;
    if (LookUp(text.substr(open + 1, close - open - 1), value)) {
      out += value;
      pos = close + 1;
    } else {
      // Not a variable: keep the first percent sign and look again from the
      // second, which may open a name of its own.
      out += L'%';
      pos = open + 1;
      out.append(text, pos, close - pos);
      pos = close;
    }
  }
  // Copies what follows the last pair, including a single percent sign without a partner.
  out.append(text, pos, std::wstring::npos);
  return out;
}

}  // namespace platform

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring expanded = platform::ExpandEnvironmentText(source);
  const DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  if (destination && size >= needed) platform::CopyWithNul(expanded, destination);
  return needed;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::wstring value;
  if (!name || !LookUp(name, value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // A variable set to empty text also returns 0 when the buffer has room, but only a missing one
  // sets ERROR_ENVVAR_NOT_FOUND here.
  if (!buffer || size < value.size() + 1) return static_cast<DWORD>(value.size() + 1);
  platform::CopyWithNul(value, buffer);
  return static_cast<DWORD>(value.size());
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return CopyOut(platform::WindowsDirectory(), buffer, size); }

UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) { return GetWindowsDirectoryW(buffer, size); }

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  const std::wstring windows = platform::WindowsDirectory();
  if (windows.empty()) return 0;
  if (platform::EnsureMachineRootDirectory("windows/system32").empty()) return 0;
  return CopyOut(windows + L"\\system32", buffer, size);
}

namespace platform {

std::vector<std::wstring> GetSystemTemporaryPaths() {
  std::vector<std::wstring> paths;
  for (const char* folder : {"/tmp", "/var/tmp"}) {
    std::wstring path;
    if (LinuxPathToWindows(folder, path)) paths.push_back(path);
  }
  return paths;
}

}  // namespace platform
