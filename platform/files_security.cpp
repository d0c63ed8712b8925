// The security descriptors of new files and directories: the mode bits
// their DACL stands for, checked before anything is made and given to the
// entry once it is there.
#include "platform/files.h"

#include "platform/errors.h"
#include "platform/files_internal.h"
#include "platform/security_internal.h"

#include <cerrno>
#include <string>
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
