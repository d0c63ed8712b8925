// The path arguments of the file functions (a Windows path as the Linux
// one to call with, the errors a failed call on it reads as) and the path
// queries: full, long, temporary and current paths, and free space.
#include "platform/files.h"

#include "platform/buffers_internal.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files_internal.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {
namespace files {

std::string BaseNameOf(const std::string& linuxPath) {
  const size_t slash = linuxPath.find_last_of('/');
  return slash == std::string::npos ? linuxPath : linuxPath.substr(slash + 1);
}

std::string ParentOf(const std::string& linuxPath) {
  const size_t slash = linuxPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return linuxPath.substr(0, slash);
}

DWORD PathError(int error, const std::string& linuxPath) {
  if (error == ENOENT) {
    struct stat st;
    const std::string parent = ParentOf(linuxPath);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return platform::Win32ErrorFromErrno(error);
}

BOOL FailPath(int error, const std::string& linuxPath) { return FailWith(PathError(error, linuxPath)); }

bool ToLinux(LPCWSTR path, std::string& linuxPath) {
  if (!path) return FailWith(ERROR_INVALID_PARAMETER, false);
  return platform::WindowsPathToLinux(path, linuxPath);
}

}  // namespace files
}  // namespace platform

namespace {

using platform::FailWith;
using platform::IsPathSeparator;
using platform::files::FailPath;
using platform::files::PathError;
using platform::files::ToLinux;

// Copies a text into a caller's buffer by the usual protocol: the length
// without the NUL on success, the size needed with it when it does not fit.
DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD bufferLength) {
  if (text.size() + 1 > 0xFFFFFFFFu) return FailWith(ERROR_FILENAME_EXCED_RANGE, 0u);
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!buffer || bufferLength < needed) return needed;
  platform::CopyWithNul(text, buffer);
  return needed - 1;
}

// The drive letter a path names itself (`X:...`, `\\?\X:...`), upper-cased;
// 0 for none.
wchar_t NamedDrive(const std::wstring& path) {
  const size_t at = path.compare(0, 4, L"\\\\?\\") == 0 ? 4 : 0;
  if (path.size() < at + 2 || path[at + 1] != L':') return 0;
  const wchar_t letter = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(path[at])));
  return letter >= L'A' && letter <= L'Z' ? letter : 0;
}

// The Linux path on the drive the Windows path named, when it lies there:
// resolving is lexical and never moves a path to another drive, even one
// whose root lies deeper (C: is the whole tree).
bool OnNamedDrive(const std::wstring& path, const std::string& linuxPath, std::wstring& full) {
  const wchar_t letter = NamedDrive(path);
  if (!letter) return false;
  for (const platform::DriveMapping& drive : platform::GetDriveMap())
    if (drive.letter == letter) return platform::LinuxPathToWindowsOnDrive(drive, linuxPath, full);
  return false;
}

// The absolute Windows form of a path, resolved lexically.
bool FullWindowsPath(const std::wstring& path, std::wstring& full) {
  std::string linuxPath;
  if (!platform::WindowsPathToLinux(path, linuxPath)) return false;
  if (linuxPath.empty() || linuxPath[0] != '/') {
    const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) {
      platform::SetLastErrorFromErrno();
      return false;
    }
    linuxPath = std::string(cwd.get()) + "/" + linuxPath;
  }
  if (!OnNamedDrive(path, linuxPath, full) && !platform::LinuxPathToWindows(linuxPath, full)) return false;
  if (!path.empty() && IsPathSeparator(path.back()) && !full.empty() && full.back() != L'\\') full += L'\\';
  return true;
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (!fileName || !*fileName) return FailWith(ERROR_INVALID_PARAMETER, 0u);
  std::wstring full;
  if (!FullWindowsPath(fileName, full)) return 0;
  const DWORD result = CopyOut(full, buffer, bufferLength);
  if (filePart && result != 0 && result < bufferLength) {
    const size_t last = full.find_last_of(L'\\');
    *filePart = (last == std::wstring::npos || last + 1 == full.size()) ? nullptr : buffer + last + 1;
  }
  return result;
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  std::string linuxPath;
  if (!ToLinux(shortPath, linuxPath)) return 0;
  struct stat st;
  if (::lstat(linuxPath.c_str(), &st) != 0) {
    FailPath(errno, linuxPath);
    return 0;
  }
  return CopyOut(shortPath, longPath, bufferLength);
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string directory = tmp && tmp[0] == '/' ? tmp : "/tmp";
  std::wstring windowsPath;
  if (!platform::LinuxPathToWindows(directory, windowsPath)) return 0;
  if (windowsPath.back() != L'\\') windowsPath += L'\\';
  return CopyOut(windowsPath, buffer, bufferLength);
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    platform::SetLastErrorFromErrno();
    return 0;
  }
  std::wstring windowsPath;
  if (!platform::LinuxPathToWindows(cwd.get(), windowsPath)) return 0;
  return CopyOut(windowsPath, buffer, bufferLength);
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes) {
  std::string path;
  if (directoryName) {
    if (!ToLinux(directoryName, path)) return FALSE;
  } else {
    path = ".";
  }
  struct statvfs vfs;
  // The argument names a directory: whatever part is missing, the path is.
  if (::statvfs(path.c_str(), &vfs) != 0)
    return FailWith(errno == ENOENT ? ERROR_PATH_NOT_FOUND : PathError(errno, path));
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  if (freeBytesAvailableToCaller) freeBytesAvailableToCaller->QuadPart = static_cast<uint64_t>(vfs.f_bavail) * unit;
  if (totalNumberOfBytes) totalNumberOfBytes->QuadPart = static_cast<uint64_t>(vfs.f_blocks) * unit;
  if (totalNumberOfFreeBytes) totalNumberOfFreeBytes->QuadPart = static_cast<uint64_t>(vfs.f_bfree) * unit;
  return TRUE;
}
