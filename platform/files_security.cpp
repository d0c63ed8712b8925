// The security descriptors of new files and directories: the mode bits
// their DACL stands for, checked before anything is made and given to the
// entry once it is there; and the permissions an installation sets on
// whole trees (files_shared.h).
#include "platform/files.h"

#include "platform/errors.h"
#include "platform/files_internal.h"
#include "platform/files_shared.h"
#include "platform/security_internal.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace files {
namespace {

// The group a new entry in the directory of `linuxPath` gets: the
// directory's own when it is set-group-ID, else the thread's file-system
// group.
gid_t NewEntryGroup(const std::string& linuxPath) {
  struct stat parent;
  if (::stat(ParentOf(linuxPath).c_str(), &parent) == 0 && (parent.st_mode & S_ISGID)) return parent.st_gid;
  return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
}

}  // namespace

DWORD PlanNewEntryMode(const char* function, LPSECURITY_ATTRIBUTES attributes, const std::string& linuxPath,
                       bool& apply) {
  apply = false;
  if (!attributes || !attributes->lpSecurityDescriptor) return ERROR_SUCCESS;
  bool useDefault = false;
  mode_t mode = 0;
  const DWORD error = platform::ModeForNewObject(function, attributes->lpSecurityDescriptor, platform::CurrentUid(),
                                                 NewEntryGroup(linuxPath), useDefault, mode);
  if (error == ERROR_SUCCESS) apply = !useDefault;
  return error;
}

DWORD ApplyNewEntryMode(const char* function, LPSECURITY_ATTRIBUTES attributes, int fd, bool pathOnly) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return platform::Win32ErrorFromErrno(errno);
  bool useDefault = false;
  mode_t mode = 0;
  const DWORD error =
      platform::ModeForNewObject(function, attributes->lpSecurityDescriptor, st.st_uid, st.st_gid, useDefault, mode);
  if (error != ERROR_SUCCESS) return error;
  const int result = pathOnly ? ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) : ::fchmod(fd, mode);
  return result == 0 ? static_cast<DWORD>(ERROR_SUCCESS) : platform::Win32ErrorFromErrno(errno);
}

void RemoveUnfinishedEntry(const std::string& linuxPath, int fd, bool directory) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(linuxPath.c_str(), &named) != 0) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  if (directory)
    ::rmdir(linuxPath.c_str());
  else
    ::unlink(linuxPath.c_str());
}

}  // namespace files
}  // namespace platform

// ---------------------------------------------------------------------------
// The permissions of whole trees (files_shared.h)

namespace {

constexpr mode_t kProgramDirectoryMode = 0755;
constexpr mode_t kProgramFileMode = 0644;
constexpr mode_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t kPermissionBits = 07777;

// 0 or the errno of the failure.
int CloseEntryToUsers(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return 0;
  if (::lchown(path.c_str(), 0, 0) != 0) return errno;
  mode_t mode = kProgramFileMode;
  if (S_ISDIR(st.st_mode) || (st.st_mode & kExecuteBits) != 0) mode = kProgramDirectoryMode;
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int ShareEntryWithGroup(const std::string& path, const struct stat& st, gid_t group) {
  if (S_ISLNK(st.st_mode)) return 0;
  const mode_t current = st.st_mode & kPermissionBits;
  const bool directory = S_ISDIR(st.st_mode);
  if (!directory && (current & (S_IRWXG | S_IRWXO)) == 0) return 0;
  if (::lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0) return errno;
  mode_t mode = (current | S_IRGRP | S_IWGRP) & ~static_cast<mode_t>(S_IRWXO);
  if (directory) mode |= S_IXGRP | S_ISGID;
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

// Applies the rule to the directory and to everything below it, never
// through a link. 0 or the errno of the first failure.
template <typename Rule>
int ApplyBelow(const std::string& root, Rule rule) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (const int error = rule(root, st)) return error;
  std::error_code failure;
  std::filesystem::recursive_directory_iterator walk(root, failure), end;
  if (failure) return failure.value();
  for (; walk != end; walk.increment(failure)) {
    if (failure) return failure.value();
    const std::string path = walk->path().string();
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (const int error = rule(path, st)) return error;
  }
  return failure ? failure.value() : 0;
}

template <typename Rule>
DWORD ApplyToTree(LPCWSTR directory, Rule rule) {
  std::string path;
  if (!platform::files::ToLinux(directory, path)) return GetLastError();
  const int error = ApplyBelow(path, rule);
  return error == 0 ? static_cast<DWORD>(ERROR_SUCCESS) : platform::Win32ErrorFromErrno(error);
}

}  // namespace

namespace platform {

DWORD CloseTreeToUsers(LPCWSTR directory) { return ApplyToTree(directory, CloseEntryToUsers); }

DWORD ShareTreeWithGroup(LPCWSTR directory, DWORD groupId) {
  const gid_t group = static_cast<gid_t>(groupId);
  return ApplyToTree(directory, [group](const std::string& path, const struct stat& st) {
    return ShareEntryWithGroup(path, st, group);
  });
}

}  // namespace platform
