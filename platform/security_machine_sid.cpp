// The machine SID and the SID texts of the machine's users and groups
// (see security.h): the prefix is drawn once per machine root and published
// whole, so every process of the machine agrees on every user's SID.
#include "platform/security.h"

#include "platform/descriptors.h"
#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/root.h"
#include "platform/security_internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kMachineSidStart = "S-1-5-21-";
constexpr const wchar_t* kMachineSidStartWide = L"S-1-5-21-";
// "S-1-5-21-" and three numbers of at most ten digits with their dashes, a
// line end: anything longer is not a file this code wrote.
constexpr size_t kMaxMachineSidFileSize = 64;

// Parses a decimal number of at most 32 bits, no sign, no leading zeros
// (so that each SID has exactly one spelling).
template <typename Char>
bool ParseNumber(const Char* text, size_t length, uint32_t& value) {
  if (length == 0 || length > 10 || (length > 1 && text[0] == '0')) return false;
  uint64_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (result > UINT32_MAX) return false;
  value = static_cast<uint32_t>(result);
  return true;
}

// Checks the machine SID file's text ("S-1-5-21-a-b-c\n") and returns the
// prefix without the line end, or an empty text when it is malformed.
std::string ParseMachineSidFile(const std::string& text) {
  std::string prefix = text;
  if (prefix.empty() || prefix.back() != '\n') return std::string();
  prefix.pop_back();
  const size_t start = std::char_traits<char>::length(kMachineSidStart);
  if (prefix.compare(0, start, kMachineSidStart) != 0) return std::string();
  size_t pos = start;
  for (int part = 0; part < 3; ++part) {
    const size_t end = part < 2 ? prefix.find('-', pos) : prefix.size();
    uint32_t ignored = 0;
    if (end == std::string::npos || !ParseNumber(prefix.data() + pos, end - pos, ignored)) return std::string();
    pos = end + 1;
  }
  return prefix;
}

// Reads the machine SID file. Returns false with errno ENOENT when there is
// none yet; a file that exists but is malformed is ERROR_INVALID_DATA and is
// never replaced, since users' SIDs (and their hives) depend on it.
bool ReadMachineSid(const std::string& path, std::string& prefix, DWORD& error) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  // A file longer than any this code writes, or one that can't be read, is
  // as malformed as one of the wrong form.
  std::string text;
  prefix = ReadAll(fd.Get(), text, kMaxMachineSidFileSize) ? ParseMachineSidFile(text) : std::string();
  if (prefix.empty()) {
    ReportDiagnostic(("the machine SID file " + path + " is malformed; it is left as it is").c_str());
    error = ERROR_INVALID_DATA;
    return false;
  }
  return true;
}

// Draws a new machine SID and publishes it unless another process was
// first: the text goes into a private temporary file, which is then hard
// linked under the final name. link() fails when the name exists, so the
// file appears whole or not at all and the first publisher wins.
bool CreateMachineSid(const std::string& path, DWORD& error) {
  uint32_t numbers[3];
  if (!FillRandom(numbers, sizeof numbers)) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  char text[kMaxMachineSidFileSize];
  std::snprintf(text, sizeof text, "%s%u-%u-%u\n", kMachineSidStart, numbers[0], numbers[1], numbers[2]);

  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Win32ErrorFromErrno(errno);
    return false;
  }
  const bool written = fchmod(fd, 0644) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  int failure = written ? 0 : errno;
  close(fd);
  if (written && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) failure = errno;
  unlink(temporary.c_str());
  if (failure != 0) {
    error = Win32ErrorFromErrno(failure);
    return false;
  }
  return true;
}

std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

// Machine root path → prefix, so that the file is read once per root.
std::map<std::string, std::wstring>& PrefixCache() {
  static std::map<std::string, std::wstring> cache;
  return cache;
}

}  // namespace

std::wstring MachineSidPrefix() {
  const std::string root = MachineRootPath();
  {
    std::lock_guard<std::mutex> guard(CacheMutex());
    const auto it = PrefixCache().find(root);
    if (it != PrefixCache().end()) return it->second;
  }
  const std::string path = MachineRootFile(kMachineSidFile);
  std::string prefix;
  DWORD error = ERROR_SUCCESS;
  if (!ReadMachineSid(path, prefix, error)) {
    if (error != ERROR_FILE_NOT_FOUND) return FailWith(error, std::wstring());
    if (EnsureMachineRootDirectory("").empty()) return std::wstring();
    if (!CreateMachineSid(path, error) || !ReadMachineSid(path, prefix, error)) return FailWith(error, std::wstring());
  }
  const std::wstring wide(prefix.begin(), prefix.end());
  std::lock_guard<std::mutex> guard(CacheMutex());
  PrefixCache()[root] = wide;
  return wide;
}

std::wstring UserSidString(uint32_t uid) {
  if (uid == 0) return kLocalSystemSid;
  const std::wstring prefix = MachineSidPrefix();
  if (prefix.empty()) return std::wstring();
  return prefix + L"-" + std::to_wstring(uid);
}

std::wstring CurrentUserSidString() { return UserSidString(static_cast<uint32_t>(CurrentUid())); }

std::wstring GroupSidString(uint32_t gid) {
  const std::wstring prefix = MachineSidPrefix();
  if (prefix.empty()) return std::wstring();
  return prefix + L"-" + std::to_wstring(gid);
}

bool UidFromSidString(const std::wstring& sid, uint32_t& uid) {
  if (sid.empty() || (sid[0] != L'S' && sid[0] != L's')) return false;
  const std::wstring canonical = L"S" + sid.substr(1);
  if (canonical == kLocalSystemSid) {
    uid = 0;
    return true;
  }
  if (canonical.compare(0, std::char_traits<wchar_t>::length(kMachineSidStartWide), kMachineSidStartWide) != 0)
    return false;
  const std::wstring prefix = MachineSidPrefix();
  if (prefix.empty() || canonical.size() <= prefix.size() + 1 || canonical.compare(0, prefix.size(), prefix) != 0 ||
      canonical[prefix.size()] != L'-')
    return false;
  const size_t start = prefix.size() + 1;
  uint32_t value = 0;
  // uid 0 has its own SID, so "...-0" names nobody.
  if (!ParseNumber(canonical.data() + start, canonical.size() - start, value) || value == 0) return false;
  uid = value;
  return true;
}

}  // namespace platform
