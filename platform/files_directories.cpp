// Moving and deleting files, and making and removing directories.
#include "platform/files.h"

#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::TemporaryFile;
using platform::UniqueFd;
using platform::WriteAll;
using platform::files::ParentOf;

bool SyncDirectoryOf(const std::string& path) {
  UniqueFd dir(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.Valid() && ::fsync(dir.Get()) == 0;
}

// Copies a regular file or a symbolic link to `to` across file systems:
// into a temporary beside the target, flushed, then renamed over it, so the
// target is the old file or the whole new one, never part of one. Sets
// errno on failure.
bool CopyAcross(const std::string& from, const struct stat& source, const std::string& to, bool replace) {
  std::string pattern = to + ".move-XXXXXX";
  if (S_ISLNK(source.st_mode)) {
    std::vector<char> target(static_cast<size_t>(source.st_size > 0 ? source.st_size : PATH_MAX) + 1);
    const ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) >= target.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    target[static_cast<size_t>(length)] = '\0';
    if (!::mkdtemp(pattern.data())) return false;
    ::rmdir(pattern.c_str());
    if (::symlink(target.data(), pattern.c_str()) != 0) return false;
  } else {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.Valid()) return false;
    UniqueFd out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!out.Valid()) return false;
    TemporaryFile guard(pattern);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t got = ::read(in.Get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) break;
      if (!WriteAll(out.Get(), buffer.data(), static_cast<size_t>(got))) return false;
    }
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::fchmod(out.Get(), source.st_mode & 07777) != 0 || ::futimens(out.Get(), times) != 0 ||
        ::fsync(out.Get()) != 0)
      return false;
    guard.Commit();
  }
  TemporaryFile guard(pattern);
  const int flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, pattern.c_str(), AT_FDCWD, to.c_str(), static_cast<unsigned>(flags)) != 0) return false;
  guard.Commit();
  return true;
}

}  // namespace

using platform::FailWith;
using platform::files::ApplyNewEntryMode;
using platform::files::DeleteDenied;
using platform::files::FailPath;
using platform::files::IsDriveRoot;
using platform::files::PathError;
using platform::files::PlanNewEntryMode;
using platform::files::RemoveUnfinishedEntry;
using platform::files::ToLinux;

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    platform::FailUnsupported("MoveFileExW", "a move flag other than replace, copy and write-through",
                              ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!newFileName) return FailWith(ERROR_INVALID_PARAMETER);
  std::string from, to;
  if (!ToLinux(existingFileName, from) || !ToLinux(newFileName, to)) return FALSE;
  struct stat source;
  if (::lstat(from.c_str(), &source) != 0) return FailPath(errno, from);
  if (DeleteDenied(source)) return FailWith(ERROR_SHARING_VIOLATION);
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  struct stat target;
  const bool targetExists = ::lstat(to.c_str(), &target) == 0;
  const bool sameFile = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
  if (targetExists && !sameFile) {
    if (!replace) return FailWith(ERROR_ALREADY_EXISTS);
    // Windows never replaces a directory, and a file that is open without
    // delete sharing can't be replaced either.
    if (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
    if (DeleteDenied(target)) return FailWith(ERROR_SHARING_VIOLATION);
  }
  // RENAME_NOREPLACE closes the gap between the look above and the rename.
  // Same file (a change of case, a hard link): a plain rename.
  const unsigned renameFlags = replace || sameFile ? 0u : static_cast<unsigned>(RENAME_NOREPLACE);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), renameFlags) != 0) {
    const int error = errno;
    if (error == EEXIST) return FailWith(ERROR_ALREADY_EXISTS);
    if (error != EXDEV) return FailPath(error, error == ENOENT ? to : from);
    if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(source.st_mode)) return FailWith(ERROR_NOT_SAME_DEVICE);
    if (!S_ISREG(source.st_mode) && !S_ISLNK(source.st_mode)) return FailWith(ERROR_NOT_SAME_DEVICE);
    if (!CopyAcross(from, source, to, replace)) {
      const int copyError = errno;
      return copyError == EEXIST ? FailWith(ERROR_ALREADY_EXISTS) : FailPath(copyError, to);
    }
    if (::unlink(from.c_str()) != 0) return FailPath(errno, from);
  }
  if ((flags & MOVEFILE_WRITE_THROUGH) && (!SyncDirectoryOf(to) || !SyncDirectoryOf(from)))
    return FailWith(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
  std::string path;
  if (!ToLinux(fileName, path)) return FALSE;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailPath(errno, path);
  if (S_ISDIR(st.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
  // The read-only attribute protects a file from deletion on Windows.
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) return FailWith(ERROR_ACCESS_DENIED);
  if (DeleteDenied(path)) return FailWith(ERROR_SHARING_VIOLATION);
  if (::unlink(path.c_str()) != 0) return FailPath(errno, path);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  std::string path;
  if (!ToLinux(pathName, path)) return FALSE;
  bool secured = false;
  if (const DWORD planned = PlanNewEntryMode("CreateDirectoryW", securityAttributes, path, secured))
    return FailWith(planned);
  if (::mkdir(path.c_str(), secured ? 0 : 0777) != 0) {
    const int error = errno;
    // A missing parent is a missing path, whatever the last component.
    if (error == ENOENT) return FailWith(ERROR_PATH_NOT_FOUND);
    return FailPath(error, path);
  }
  if (!secured) return TRUE;
  // Made with no permission bits; the descriptor's are given through a
  // descriptor of the directory itself (never a link put in its place).
  UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return FailWith(platform::Win32ErrorFromErrno(errno));
  if (const DWORD applied = ApplyNewEntryMode("CreateDirectoryW", securityAttributes, dir.Get(), true)) {
    RemoveUnfinishedEntry(path, dir.Get(), true);
    return FailWith(applied);
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  std::string path;
  if (!ToLinux(pathName, path)) return FALSE;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailPath(errno, path);
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return FailWith(ERROR_DIRECTORY);
    if (::unlink(path.c_str()) != 0) return FailPath(errno, path);
    return TRUE;
  }
  if (!S_ISDIR(st.st_mode)) return FailWith(ERROR_DIRECTORY);
  // A drive's root is never removed, as on Windows, even when empty.
  if (IsDriveRoot(path)) return FailWith(ERROR_ACCESS_DENIED);
  if (::rmdir(path.c_str()) != 0) {
    const int error = errno;
    return FailWith(error == EEXIST ? ERROR_DIR_NOT_EMPTY : PathError(error, path));
  }
  return TRUE;
}
