// File times and what a file's metadata reads as: its attributes, sizes and
// times from statx, and GetFileAttributesW and GetFileAttributesExW.
#include "platform/files.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files_internal.h"
#include "platform/volumes.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using platform::files::FileFacts;
using platform::files::MakeFileTime;

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 11644473600LL;
// File times count in steps of 100 nanoseconds, hence the division by 100 on the way in and the
// multiplication by 100 on the way out.
constexpr uint64_t kTicksPerSecond = 10000000ULL;

// A time before 1601 reads as 0; one past the file-time span as its end.
FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  if (seconds < -kFileTimeEpochOffset) return MakeFileTime(0);
  const uint64_t since1601 = static_cast<uint64_t>(seconds + kFileTimeEpochOffset);
  // Dividing the limit, instead of multiplying first, keeps the product below from wrapping round
  // in 64 bits.
  if (since1601 > (UINT64_MAX / 2) / kTicksPerSecond) return MakeFileTime(INT64_MAX);
  // What is left under 100 ns is dropped: 1970-01-01 plus 150 ns gives 116444736000000001.
  return MakeFileTime(since1601 * kTicksPerSecond + nanoseconds / 100);
}

// The names "." and ".." are not hidden, nor is an empty name, which GetFileTime passes because it
// needs only the times.
bool IsHiddenName(const std::string& name) { return name.size() > 1 && name[0] == '.' && name != ".."; }

void FillFromStatx(const struct statx& sx, FileFacts& facts) {
  facts.size = sx.stx_size;
  // Not every file system records a birth time, and the mask tells whether this one did. The
  // change time stands in otherwise, so the creation time then moves when the metadata changes.
  if (sx.stx_mask & STATX_BTIME)
    facts.creation = FileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  else
    facts.creation = FileTimeFromUnix(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
  facts.access = FileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  facts.write = FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
}

// A link gets no bits here; FactsAt adds them once it knows what the link leads to.
DWORD AttributesOfMode(mode_t mode) {
  DWORD attributes = 0;
  if (S_ISDIR(mode))
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  else if (S_ISREG(mode))
    attributes |= FILE_ATTRIBUTE_ARCHIVE;
  else if (!S_ISLNK(mode))
    attributes |= FILE_ATTRIBUTE_SYSTEM;
  // Only the owner's write bit counts, not whether the caller may write: 0464 reads as read-only,
  // 0200 does not. DeleteFileW tests the same bit.
  if (!S_ISLNK(mode) && !(mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

// True when the directory statx described is the root of a mount.
bool IsMountRoot(int dirFd, const char* path, int flags, const struct statx& sx) {
  if (!S_ISDIR(sx.stx_mode)) return false;
  // A clear attribute bit means "no" only if the mask says the kernel reports it.
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8 don't say; a mount's root then shows by lying on
  // another device than its parent (a bind mount within one file system
  // goes unseen).
  if ((flags & AT_EMPTY_PATH) || !*path) return false;
  struct stat parent;
  const std::string parentPath = std::string(path) + "/..";
  // The root directory is its own parent, so it shows the same device and reads as no mount here,
  // as does a failed lookup.
  return ::fstatat(dirFd, parentPath.c_str(), &parent, 0) == 0 &&
         parent.st_dev != makedev(sx.stx_dev_major, sx.stx_dev_minor);
}

}  // namespace

namespace platform {
namespace files {

FILETIME MakeFileTime(uint64_t ticks) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

uint64_t TicksOf(const FILETIME& time) {
  // Widened before the shift, since a 32-bit value can't be shifted by 32.
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Times before 1970 get negative seconds but never negative nanoseconds: one tick before 1970
// gives -1 s and 999999900 ns.
struct timespec UnixFromFileTime(const FILETIME& time) {
  const uint64_t ticks = TicksOf(time);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(ticks / kTicksPerSecond) - kFileTimeEpochOffset);
  ts.tv_nsec = static_cast<long>((ticks % kTicksPerSecond) * 100);
  return ts;
}

// Only joins the text: links, "." and ".." stay unresolved. If the working directory can't be
// read, the path comes back relative.
std::string AbsoluteOf(const std::string& linuxPath) {
  if (!linuxPath.empty() && linuxPath[0] == '/') return linuxPath;
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) + "/" + linuxPath : linuxPath;
}

// Call it after FactsAt, which sets mountRoot and would wipe the bits added here. A mount that
// FolderMountVolume doesn't know stays a plain directory.
void MarkFolderMount(const std::string& linuxPath, FileFacts& facts) {
  if (!facts.mountRoot) return;
  std::wstring guidPath;
  if (!platform::FolderMountVolume(AbsoluteOf(linuxPath), guidPath)) return;
  facts.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  facts.reparseTag = IO_REPARSE_TAG_MOUNT_POINT;
}

// Takes either a path, or an open descriptor with an empty path and AT_EMPTY_PATH. The name only
// decides the hidden bit. On failure facts stays as it was and error holds the errno.
bool FactsAt(int dirFd, const char* path, int flags, const std::string& name, FileFacts& facts, int& error) {
  struct statx sx;
  if (::statx(dirFd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    error = errno;
    return false;
  }
  facts = FileFacts();
  FillFromStatx(sx, facts);
  facts.attributes = AttributesOfMode(sx.stx_mode);
  facts.mountRoot = IsMountRoot(dirFd, path, flags, sx);
  if (S_ISLNK(sx.stx_mode)) {
    struct stat target;
    // Without AT_SYMLINK_NOFOLLOW this looks at the link's target. A dangling link fails here and
    // so reads as a link to a file.
    const bool directory = ::fstatat(dirFd, path, &target, flags & AT_EMPTY_PATH) == 0 && S_ISDIR(target.st_mode);
    facts.attributes |= FILE_ATTRIBUTE_REPARSE_POINT | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0u);
    facts.reparseTag = directory ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
    facts.size = 0;  // a Windows link holds no data of its own
  }
  // Linux gives a directory a size of its own, which must not show as file data.
  if (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) facts.size = 0;
  if (IsHiddenName(name)) facts.attributes |= FILE_ATTRIBUTE_HIDDEN;
  return true;
}

}  // namespace files
}  // namespace platform

using platform::FailWith;
using platform::files::BaseNameOf;
using platform::files::FactsAt;
using platform::files::FailPath;
using platform::files::MarkFolderMount;
using platform::files::ToLinux;

DWORD GetFileAttributesW(LPCWSTR fileName) {
  std::string path;
  if (!ToLinux(fileName, path)) return INVALID_FILE_ATTRIBUTES;
  FileFacts facts;
  int error = 0;
  if (!FactsAt(AT_FDCWD, path.c_str(), 0, BaseNameOf(path), facts, error)) {
    FailPath(error, path);
    return INVALID_FILE_ATTRIBUTES;
  }
  MarkFolderMount(path, facts);
  return facts.attributes;
}

// The caller's structure is written only after every check has passed, so a failed call leaves it
// untouched.
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (level != GetFileExInfoStandard) return FailWith(ERROR_INVALID_PARAMETER);
  if (!information) return FailWith(ERROR_INVALID_PARAMETER);
  std::string path;
  if (!ToLinux(fileName, path)) return FALSE;
  FileFacts facts;
  int error = 0;
  if (!FactsAt(AT_FDCWD, path.c_str(), 0, BaseNameOf(path), facts, error)) return FailPath(error, path);
  MarkFolderMount(path, facts);
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  data->dwFileAttributes = facts.attributes;
  data->ftCreationTime = facts.creation;
  data->ftLastAccessTime = facts.access;
  data->ftLastWriteTime = facts.write;
  // A size of 5 GiB (5368709120) splits into high 1 and low 1073741824.
  data->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFFu);
  return TRUE;
}
