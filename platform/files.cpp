// Files and directories on the Linux file system (see files.h).
//
// Every path crosses WindowsPathToLinux at the call, so `..` is settled
// before Linux sees it and names come back through the escaping of
// paths.h. Open files and searches are HandleObjects in the one handle
// table, so CloseHandle closes a file as on Windows.
#include "platform/files.h"

#include "platform/descriptors.h"
#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "platform/volumes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Small helpers.

using platform::UniqueFd;
using platform::WriteAll;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 11644473600LL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;

FILETIME MakeFileTime(uint64_t ticks) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

uint64_t TicksOf(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A time before 1601 reads as 0; one past the file-time span as its end.
FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  if (seconds < -kFileTimeEpochOffset) return MakeFileTime(0);
  const uint64_t since1601 = static_cast<uint64_t>(seconds + kFileTimeEpochOffset);
  if (since1601 > (UINT64_MAX / 2) / kTicksPerSecond) return MakeFileTime(INT64_MAX);
  return MakeFileTime(since1601 * kTicksPerSecond + nanoseconds / 100);
}

struct timespec UnixFromFileTime(const FILETIME& time) {
  const uint64_t ticks = TicksOf(time);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(ticks / kTicksPerSecond) - kFileTimeEpochOffset);
  ts.tv_nsec = static_cast<long>((ticks % kTicksPerSecond) * 100);
  return ts;
}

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

// The error for a failed call on a path. Windows tells a missing last
// component (ERROR_FILE_NOT_FOUND) from a missing directory on the way
// (ERROR_PATH_NOT_FOUND); Linux says ENOENT for both, so look at the parent.
DWORD PathError(int error, const std::string& linuxPath) {
  if (error == ENOENT) {
    struct stat st;
    const std::string parent = ParentOf(linuxPath);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return platform::Win32ErrorFromErrno(error);
}

BOOL FailPath(int error, const std::string& linuxPath) { return Fail(PathError(error, linuxPath)); }

// A Windows path argument as the Linux path to call with.
bool ToLinux(LPCWSTR path, std::string& linuxPath) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return platform::WindowsPathToLinux(path, linuxPath);
}

// Copies a text into a caller's buffer by the usual protocol: the length
// without the NUL on success, the size needed with it when it does not fit.
DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD bufferLength) {
  if (text.size() + 1 > 0xFFFFFFFFu) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!buffer || bufferLength < needed) return needed;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
  return needed - 1;
}

// ---------------------------------------------------------------------------
// What a file's metadata reads as.

struct FileFacts {
  DWORD attributes = 0;
  uint64_t size = 0;
  FILETIME creation{}, access{}, write{};
  DWORD reparseTag = 0;
  bool mountRoot = false;  // a directory at the root of a Linux mount
};

bool IsHiddenName(const std::string& name) { return name.size() > 1 && name[0] == '.' && name != ".."; }

void FillFromStatx(const struct statx& sx, FileFacts& facts) {
  facts.size = sx.stx_size;
  if (sx.stx_mask & STATX_BTIME)
    facts.creation = FileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  else
    facts.creation = FileTimeFromUnix(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
  facts.access = FileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  facts.write = FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
}

DWORD AttributesOfMode(mode_t mode) {
  DWORD attributes = 0;
  if (S_ISDIR(mode))
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  else if (S_ISREG(mode))
    attributes |= FILE_ATTRIBUTE_ARCHIVE;
  else if (!S_ISLNK(mode))
    attributes |= FILE_ATTRIBUTE_SYSTEM;
  if (!S_ISLNK(mode) && !(mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

// True when the directory statx described is the root of a mount.
bool IsMountRoot(int dirFd, const char* path, int flags, const struct statx& sx) {
  if (!S_ISDIR(sx.stx_mode)) return false;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Kernels before 5.8 don't say; a mount's root then shows by lying on
  // another device than its parent (a bind mount within one file system
  // goes unseen).
  if ((flags & AT_EMPTY_PATH) || !*path) return false;
  struct stat parent;
  const std::string parentPath = std::string(path) + "/..";
  return ::fstatat(dirFd, parentPath.c_str(), &parent, 0) == 0 &&
         parent.st_dev != makedev(sx.stx_dev_major, sx.stx_dev_minor);
}

// A Linux path made absolute against the current directory, when it is not.
std::string AbsoluteOf(const std::string& linuxPath) {
  if (!linuxPath.empty() && linuxPath[0] == '/') return linuxPath;
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) + "/" + linuxPath : linuxPath;
}

// A folder mount point (volumes.h) reads as a reparse point with the
// junction tag, as Windows marks a volume mounted in a folder; the volume
// table is asked only for the roots of mounts, which are few.
void MarkFolderMount(const std::string& linuxPath, FileFacts& facts) {
  if (!facts.mountRoot) return;
  std::wstring guidPath;
  if (!platform::FolderMountVolume(AbsoluteOf(linuxPath), guidPath)) return;
  facts.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  facts.reparseTag = IO_REPARSE_TAG_MOUNT_POINT;
}

// The facts of the entry `path` relative to `dirFd` (AT_FDCWD or a
// directory), the entry itself and not a link's target; `name` decides
// hidden. A symbolic link reads as a reparse point: a directory one (with
// the junction tag) when its target is a directory, else a file one.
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
    const bool directory = ::fstatat(dirFd, path, &target, flags & AT_EMPTY_PATH) == 0 && S_ISDIR(target.st_mode);
    facts.attributes |= FILE_ATTRIBUTE_REPARSE_POINT | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0u);
    facts.reparseTag = directory ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
    facts.size = 0;  // a Windows link holds no data of its own
  }
  if (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) facts.size = 0;
  if (IsHiddenName(name)) facts.attributes |= FILE_ATTRIBUTE_HIDDEN;
  return true;
}

// ---------------------------------------------------------------------------
// Share modes: the opens of this process by file identity.

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

struct ShareEntry {
  DWORD access;  // normalised: FILE_READ_DATA, FILE_WRITE_DATA, DELETE
  DWORD share;
};

struct ShareTable {
  std::mutex mutex;
  std::multimap<FileId, ShareEntry> opens;
};

ShareTable& Shares() {
  static ShareTable* table = new ShareTable;  // lives for the process, like the handle table
  return *table;
}

constexpr DWORD kDataAccess = FILE_READ_DATA | FILE_WRITE_DATA | DELETE;

// The access bits that count for sharing. Attribute and control access
// never conflict, as on Windows.
DWORD SharingAccess(DWORD access) {
  DWORD result = access & kDataAccess;
  if (access & GENERIC_READ) result |= FILE_READ_DATA;
  if (access & GENERIC_WRITE) result |= FILE_WRITE_DATA;
  return result;
}

bool Conflicts(DWORD access, DWORD share, const ShareEntry& other) {
  const auto denies = [](DWORD wanted, DWORD grantedShare) {
    return ((wanted & FILE_READ_DATA) && !(grantedShare & FILE_SHARE_READ)) ||
           ((wanted & FILE_WRITE_DATA) && !(grantedShare & FILE_SHARE_WRITE)) ||
           ((wanted & DELETE) && !(grantedShare & FILE_SHARE_DELETE));
  };
  return denies(access, other.share) || denies(other.access, share);
}

// Must hold the share table's lock.
bool AnyConflict(const FileId& id, DWORD access, DWORD share) {
  auto range = Shares().opens.equal_range(id);
  for (auto it = range.first; it != range.second; ++it)
    if (Conflicts(access, share, it->second)) return true;
  return false;
}

// True when some open of this process denies deleting (or renaming) the
// file at the path.
bool DeleteDenied(const std::string& linuxPath) {
  struct stat st;
  if (::lstat(linuxPath.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(Shares().mutex);
  return AnyConflict(FileId{st.st_dev, st.st_ino}, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// ---------------------------------------------------------------------------
// Open files.

class FileObject : public platform::HandleObject {
 public:
  FileObject(int fd, DWORD access, DWORD share, FileId id, std::string path, bool pathOnly, bool directory)
      : fd_(fd),
        access_(access),
        share_(share),
        id_(id),
        path_(std::move(path)),
        pathOnly_(pathOnly),
        directory_(directory) {}
  ~FileObject() override {
    {
      std::lock_guard<std::mutex> lock(Shares().mutex);
      auto range = Shares().opens.equal_range(id_);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second.access == registeredAccess_ && it->second.share == share_) {
          Shares().opens.erase(it);
          break;
        }
      }
    }
    ::close(fd_);
  }

  int Fd() const { return fd_; }
  bool CanRead() const { return (access_ & (GENERIC_READ | FILE_READ_DATA)) != 0 && !pathOnly_; }
  bool CanWrite() const { return (access_ & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0 && !pathOnly_; }
  bool CanWriteAttributes() const { return (access_ & (GENERIC_WRITE | FILE_WRITE_ATTRIBUTES)) != 0; }
  bool PathOnly() const { return pathOnly_; }
  bool IsDirectory() const { return directory_; }
  const std::string& Path() const { return path_; }
  void SetRegisteredAccess(DWORD access) { registeredAccess_ = access; }

  // The byte ranges this handle has locked, or is about to lock: a range is
  // entered before the lock is asked for, so two threads of one handle never
  // both take an overlapping range (Linux would give it to both, since a
  // lock belongs to the open file description they share).
  struct LockedRange {
    uint64_t offset;
    uint64_t length;  // as the caller gave it
    uint64_t end;     // one past the last byte covered, at most kLockLimit
    bool exclusive;
  };
  DWORD ReserveLock(const LockedRange& range) {
    std::lock_guard<std::mutex> lock(locksMutex_);
    DWORD result = ERROR_SUCCESS;
    for (const LockedRange& held : locks_) {
      if (range.offset >= held.end || held.offset >= range.end) continue;
      if (range.exclusive || held.exclusive) return ERROR_LOCK_VIOLATION;
      result = ERROR_NOT_SUPPORTED;
    }
    if (result == ERROR_SUCCESS) locks_.push_back(range);
    return result;
  }
  // Removes the range of exactly that offset and length; false when the
  // handle holds none.
  bool DropLock(uint64_t offset, uint64_t length, LockedRange* dropped) {
    std::lock_guard<std::mutex> lock(locksMutex_);
    for (auto it = locks_.begin(); it != locks_.end(); ++it) {
      if (it->offset != offset || it->length != length) continue;
      if (dropped) *dropped = *it;
      locks_.erase(it);
      return true;
    }
    return false;
  }

 private:
  int fd_;
  DWORD access_;
  DWORD share_;
  DWORD registeredAccess_ = 0;
  FileId id_;
  std::string path_;
  bool pathOnly_;  // an O_PATH descriptor: a link itself or an attribute-only open
  bool directory_;
  std::mutex locksMutex_;
  std::vector<LockedRange> locks_;
};

std::shared_ptr<FileObject> FileFromHandle(HANDLE handle) {
  std::shared_ptr<FileObject> file = platform::LookupHandleAs<FileObject>(handle);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

constexpr DWORD kSupportedAccess = GENERIC_READ | GENERIC_WRITE | FILE_READ_DATA | FILE_WRITE_DATA |
                                   FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | READ_CONTROL |
                                   SYNCHRONIZE;
constexpr DWORD kSupportedFlags = FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_BACKUP_SEMANTICS |
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_WRITE_THROUGH;

HANDLE FailOpen(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

HANDLE UnsupportedOpen(const char* what) {
  platform::FailUnsupported("CreateFileW", what, ERROR_NOT_SUPPORTED);
  return INVALID_HANDLE_VALUE;
}

// Opens the path for the requested data access. `created` tells whether
// this call made the file. A directory or a link itself gets a descriptor
// that fits it; the caller decides whether it may be opened at all.
int OpenDescriptor(const std::string& path, int dataFlags, DWORD disposition, bool noFollow, mode_t createMode,
                   bool& created, int& error) {
  created = false;
  // Non-blocking, so a FIFO opens without waiting for a peer; the caller
  // makes files and directories blocking again.
  const int common = O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (disposition != CREATE_NEW) {
      int fd = ::open(path.c_str(), dataFlags | common);
      if (fd >= 0) return fd;
      error = errno;
      if (error == EISDIR) {
        // A directory: read-only is all Linux gives, and all a directory
        // handle needs.
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | common);
        if (fd >= 0) return fd;
        error = errno;
      }
      if (error == ELOOP && noFollow) {
        // The path is a symbolic link and the caller wants the link itself.
        fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        error = errno;
      }
      if (error != ENOENT || disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return -1;
    }
    // O_EXCL never follows a symbolic link at the last component: a link
    // there, dangling or not, is an existing name.
    const int fd = ::open(path.c_str(), dataFlags | O_CREAT | O_EXCL | common, createMode);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    error = errno;
    // Someone made it between the two opens: open what is there now.
    if (error != EEXIST || disposition == CREATE_NEW) return -1;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Security descriptors of new files and directories.

// The group a new entry in the directory of `linuxPath` gets: the
// directory's own when it is set-group-ID, else the thread's file-system
// group.
gid_t NewEntryGroup(const std::string& linuxPath) {
  struct stat parent;
  if (::stat(ParentOf(linuxPath).c_str(), &parent) == 0 && (parent.st_mode & S_ISGID)) return parent.st_gid;
  return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
}

// Whether a creating call's descriptor can be expressed, checked before
// anything is made with the owner and group the entry will get (the
// caller applies it to the made entry's own). `apply` false when there is
// no descriptor, or it has no DACL: the entry is made as without one.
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

// Gives the entry just made behind `fd` the descriptor's bits for the
// owner and group it really got. A path-only descriptor (a directory) is
// changed through its /proc entry, which leads to this very inode.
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

// Removes an entry this call made and could not finish, if the name still
// holds it.
void RemoveUnfinishedEntry(const std::string& linuxPath, int fd, bool directory) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(linuxPath.c_str(), &named) != 0) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  if (directory)
    ::rmdir(linuxPath.c_str());
  else
    ::unlink(linuxPath.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Attributes.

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

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (level != GetFileExInfoStandard) return Fail(ERROR_INVALID_PARAMETER);
  if (!information) return Fail(ERROR_INVALID_PARAMETER);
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
  data->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFFu);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Searches.

namespace {

struct FoundEntry {
  std::wstring name;
  FileFacts facts;
};

void FillFindData(const FoundEntry& entry, LPWIN32_FIND_DATAW data) {
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = entry.facts.attributes;
  data->ftCreationTime = entry.facts.creation;
  data->ftLastAccessTime = entry.facts.access;
  data->ftLastWriteTime = entry.facts.write;
  data->nFileSizeHigh = static_cast<DWORD>(entry.facts.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(entry.facts.size & 0xFFFFFFFFu);
  data->dwReserved0 = entry.facts.reparseTag;
  const size_t length = std::min<size_t>(entry.name.size(), MAX_PATH - 1);
  std::copy(entry.name.begin(), entry.name.begin() + static_cast<std::ptrdiff_t>(length), data->cFileName);
}

class FindObject : public platform::HandleObject {
 public:
  explicit FindObject(std::vector<FoundEntry> entries) : entries_(std::move(entries)) {}
  // Fills the record from the next entry, which is read where it lies.
  bool Next(LPWIN32_FIND_DATAW data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= entries_.size()) return false;
    FillFindData(entries_[next_++], data);
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<FoundEntry> entries_;
  size_t next_ = 0;
};

wchar_t FoldCase(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }

// Windows wildcard matching without case: `*` any run, `?` one character.
// Iterative with one backtrack point, so no pattern can make it slow.
bool MatchesPattern(const std::wstring& pattern, const std::wstring& name) {
  size_t p = 0, n = 0, starP = std::wstring::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::wstring::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// A pattern that ends in ".*" also matches the names without that
// extension, as Windows' matching has it.
bool MatchesFindPattern(const std::wstring& pattern, const std::wstring& name) {
  if (MatchesPattern(pattern, name)) return true;
  const size_t size = pattern.size();
  return size > 2 && pattern.compare(size - 2, 2, L".*") == 0 && MatchesPattern(pattern.substr(0, size - 2), name);
}

bool HasWildcard(const std::wstring& text) { return text.find_first_of(L"*?") != std::wstring::npos; }

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// True when the Linux directory is the root of a drive: Windows lists no
// "." and ".." there. With the directory's own identity at hand (a search
// has it open) the drives' roots are first compared by identity, so a
// directory that is none of them costs one stat per drive, and realpath,
// which looks at every component on the way, runs only for a match.
bool IsDriveRoot(const std::string& linuxDirectory, const struct stat* identity = nullptr) {
  char resolved[PATH_MAX];
  bool haveResolved = false;
  for (const platform::DriveMapping& drive : platform::GetDriveMap()) {
    if (identity) {
      struct stat root;
      if (::stat(drive.linuxRoot.c_str(), &root) != 0 || root.st_dev != identity->st_dev ||
          root.st_ino != identity->st_ino)
        continue;
    }
    if (!haveResolved) {
      if (!::realpath(linuxDirectory.c_str(), resolved)) return false;
      haveResolved = true;
    }
    char root[PATH_MAX];
    if (::realpath(drive.linuxRoot.c_str(), root) && std::strcmp(root, resolved) == 0) return true;
  }
  return false;
}

bool IsDotName(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

}  // namespace

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (!fileName || !findData) return FailOpen(ERROR_INVALID_PARAMETER);
  const std::wstring whole = fileName;
  size_t split = whole.size();
  while (split > 0 && !IsPathSeparator(whole[split - 1]) && !(split == 2 && whole[1] == L':')) --split;
  const std::wstring pattern = whole.substr(split);
  // A path that ends in a separator names no entry.
  if (pattern.empty()) return FailOpen(ERROR_FILE_NOT_FOUND);
  std::wstring directory = whole.substr(0, split);
  if (directory.empty()) directory = L".";
  std::string linuxDirectory;
  if (!platform::WindowsPathToLinux(directory, linuxDirectory)) return INVALID_HANDLE_VALUE;

  std::vector<FoundEntry> entries;
  if (!HasWildcard(pattern)) {
    // One named entry, spelled exactly: the file system keeps case.
    std::string linuxPath;
    if (!ToLinux(fileName, linuxPath)) return INVALID_HANDLE_VALUE;
    FoundEntry entry;
    int error = 0;
    if (!FactsAt(AT_FDCWD, linuxPath.c_str(), 0, BaseNameOf(linuxPath), entry.facts, error)) {
      FailPath(error, linuxPath);
      return INVALID_HANDLE_VALUE;
    }
    MarkFolderMount(linuxPath, entry.facts);
    entry.name = platform::LinuxNameToWindows(BaseNameOf(linuxPath));
    entries.push_back(std::move(entry));
  } else {
    const std::wstring effective = pattern == L"*.*" ? std::wstring(L"*") : pattern;
    // "*" matches every name: the common listing skips the matching.
    const bool everyName = effective == L"*";
    std::unique_ptr<DIR, DirCloser> dir(::opendir(linuxDirectory.c_str()));
    if (!dir) {
      // Whatever is missing, it is the directory on the way.
      const int error = errno;
      return FailOpen(error == ENOENT ? ERROR_PATH_NOT_FOUND : PathError(error, linuxDirectory));
    }
    const int dirFd = ::dirfd(dir.get());
    struct stat identity;
    const bool root = ::fstat(dirFd, &identity) == 0 ? IsDriveRoot(linuxDirectory, &identity)
                                                     : IsDriveRoot(linuxDirectory);
    // Windows lists "." before "..", both ahead of the other names; the
    // dots found so far lead the list.
    size_t dots = 0;
    errno = 0;
    while (struct dirent* item = ::readdir(dir.get())) {
      const bool dot = IsDotName(item->d_name);
      if (dot && root) continue;
      const std::string name = item->d_name;
      FoundEntry entry;
      entry.name = platform::LinuxNameToWindows(name);
      if (entry.name.size() >= MAX_PATH) {
        const std::string line = "FindFirstFileW: skipped an entry of " + linuxDirectory + " whose name is too long";
        platform::ReportDiagnostic(line.c_str());
        continue;
      }
      if (!everyName && !MatchesFindPattern(effective, entry.name)) continue;
      int error = 0;
      // One look at the entry, relative to the open directory, so its path
      // is neither built nor walked again. The entry may vanish between the
      // listing and the look: skip it.
      if (!FactsAt(dirFd, item->d_name, 0, name, entry.facts, error)) continue;
      // "." and ".." name the directory and its parent, never a mount point
      // of this listing.
      if (!dot && entry.facts.mountRoot) MarkFolderMount(linuxDirectory + "/" + name, entry.facts);
      if (dot) {
        const size_t at = entry.name == L"." ? 0 : dots;
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
        ++dots;
      } else {
        entries.push_back(std::move(entry));
      }
    }
    if (entries.empty()) return FailOpen(ERROR_FILE_NOT_FOUND);
  }

  auto search = std::make_shared<FindObject>(std::move(entries));
  HANDLE handle = platform::InsertHandle(search);
  if (!handle) return INVALID_HANDLE_VALUE;
  search->Next(findData);
  return handle;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
  std::shared_ptr<FindObject> search = platform::LookupHandleAs<FindObject>(find);
  if (!search) return Fail(ERROR_INVALID_HANDLE);
  if (!findData) return Fail(ERROR_INVALID_PARAMETER);
  if (!search->Next(findData)) return Fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (!platform::LookupHandleAs<FindObject>(find)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(find);
}

// ---------------------------------------------------------------------------
// File handles.

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  if (desiredAccess & ~kSupportedAccess) return UnsupportedOpen("an access right other than read, write, attributes and delete");
  if (flagsAndAttributes & FILE_FLAG_OVERLAPPED) return UnsupportedOpen("overlapped I/O on a file");
  if (flagsAndAttributes & ~kSupportedFlags) return UnsupportedOpen("a file attribute or flag");
  if (templateFile) return UnsupportedOpen("a template file");
  if (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) return FailOpen(ERROR_INVALID_PARAMETER);
  if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING)
    return FailOpen(ERROR_INVALID_PARAMETER);

  const bool read = (desiredAccess & (GENERIC_READ | FILE_READ_DATA)) != 0;
  const bool write = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  const bool truncates = creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;
  // As on Windows, truncating needs write access.
  if (creationDisposition == TRUNCATE_EXISTING && !write) return FailOpen(ERROR_INVALID_PARAMETER);

  std::string path;
  if (!ToLinux(fileName, path)) return INVALID_HANDLE_VALUE;

  const bool backup = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const bool noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  // An open for attributes only reads no data, so it needs no read
  // permission on Linux either: O_PATH.
  int dataFlags = read && write ? O_RDWR : write ? O_WRONLY : read ? O_RDONLY : O_PATH;
  if (dataFlags == O_PATH && creationDisposition != OPEN_EXISTING) dataFlags = O_RDONLY;
  if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) dataFlags |= O_DSYNC;

  bool secured = false;
  if (const DWORD planned = PlanNewEntryMode("CreateFileW", securityAttributes, path, secured))
    return FailOpen(planned);

  bool created = false;
  int error = 0;
  // A file the descriptor decides on is made with no permission bits at
  // all, and opened to anyone else only by the bits it is given below.
  UniqueFd fd(OpenDescriptor(path, dataFlags, creationDisposition, noFollow, secured ? 0 : 0666, created, error));
  if (!fd.Valid()) {
    if (error == EEXIST) return FailOpen(ERROR_FILE_EXISTS);
    return FailOpen(PathError(error, path));
  }
  if (created && secured) {
    if (const DWORD applied = ApplyNewEntryMode("CreateFileW", securityAttributes, fd.Get(), false)) {
      RemoveUnfinishedEntry(path, fd.Get(), false);
      return FailOpen(applied);
    }
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return FailOpen(platform::SetLastErrorFromErrno());
  const bool isDirectory = S_ISDIR(st.st_mode);
  const bool isLink = S_ISLNK(st.st_mode);
  if (isDirectory && !backup) return FailOpen(ERROR_ACCESS_DENIED);
  // A directory handle may ask for write access (to set its times) but a
  // directory is never truncated.
  if (isDirectory && truncates) return FailOpen(ERROR_ACCESS_DENIED);
  const int statusFlags = ::fcntl(fd.Get(), F_GETFL);
  const bool pathOnly = isLink || (statusFlags & O_PATH) != 0;
  if (!pathOnly && (S_ISREG(st.st_mode) || isDirectory) && ::fcntl(fd.Get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0)
    return FailOpen(platform::SetLastErrorFromErrno());

  const FileId id{st.st_dev, st.st_ino};
  const DWORD sharing = SharingAccess(desiredAccess);
  auto file = std::make_shared<FileObject>(fd.Release(), desiredAccess, shareMode, id, path, pathOnly, isDirectory);
  // Registered nothing, so its destructor finds no entry of its own to
  // remove: an open without data or delete access takes part in no sharing
  // (as on Windows, it neither checks nor is checked).
  file->SetRegisteredAccess(~0u);
  if (sharing != 0) {
    std::lock_guard<std::mutex> lock(Shares().mutex);
    if (AnyConflict(id, sharing, shareMode)) {
      return FailOpen(ERROR_SHARING_VIOLATION);
    }
    Shares().opens.emplace(id, ShareEntry{sharing, shareMode});
    file->SetRegisteredAccess(sharing);
  }
  // Truncate only once sharing allowed the open, so a refused open never
  // destroys another opener's data.
  if (truncates && !created) {
    // CREATE_ALWAYS may come with read access only; the descriptor's /proc
    // entry names this very file, so truncate through it then.
    const int result = write ? ::ftruncate(file->Fd(), 0)
                             : ::truncate(("/proc/self/fd/" + std::to_string(file->Fd())).c_str(), 0);
    if (result != 0) return FailOpen(platform::SetLastErrorFromErrno());
  }

  HANDLE handle = platform::InsertHandle(file);
  if (!handle) return INVALID_HANDLE_VALUE;
  const bool existed = !created && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  if (overlapped) {
    platform::FailUnsupported("ReadFile", "overlapped I/O on a file", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (!bytesRead || (!buffer && bytesToRead > 0)) return Fail(ERROR_INVALID_PARAMETER);
  *bytesRead = 0;
  if (object->IsDirectory()) return Fail(ERROR_INVALID_FUNCTION);
  if (!object->CanRead()) return Fail(ERROR_ACCESS_DENIED);
  for (;;) {
    const ssize_t got = ::read(object->Fd(), buffer, bytesToRead);
    if (got >= 0) {
      *bytesRead = static_cast<DWORD>(got);
      return TRUE;
    }
    if (errno != EINTR) return Fail(platform::Win32ErrorFromErrno(errno));
  }
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  if (overlapped) {
    platform::FailUnsupported("WriteFile", "overlapped I/O on a file", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (!bytesWritten || (!buffer && bytesToWrite > 0)) return Fail(ERROR_INVALID_PARAMETER);
  *bytesWritten = 0;
  if (object->IsDirectory()) return Fail(ERROR_INVALID_FUNCTION);
  if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  const char* data = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < bytesToWrite) {
    const ssize_t wrote = ::write(object->Fd(), data + done, bytesToWrite - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      *bytesWritten = done;
      return Fail(platform::Win32ErrorFromErrno(errno));
    }
    done += static_cast<DWORD>(wrote);
  }
  *bytesWritten = done;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  int whence;
  switch (moveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  if (object->PathOnly()) return Fail(ERROR_INVALID_FUNCTION);
  // Windows refuses a position before the start with its own code; Linux
  // would say EINVAL, which reads as a bad parameter.
  if (whence == SEEK_SET && distance.QuadPart < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (whence != SEEK_SET && distance.QuadPart < 0) {
    // Find the base without moving: a refused seek leaves the position.
    off_t base;
    if (whence == SEEK_CUR) {
      base = ::lseek(object->Fd(), 0, SEEK_CUR);
    } else {
      struct stat st;
      base = ::fstat(object->Fd(), &st) == 0 ? st.st_size : -1;
    }
    if (base < 0) return Fail(platform::Win32ErrorFromErrno(errno));
    if (distance.QuadPart < -static_cast<LONGLONG>(base)) return Fail(ERROR_NEGATIVE_SEEK);
  }
  const off_t position = ::lseek(object->Fd(), static_cast<off_t>(distance.QuadPart), whence);
  if (position < 0) return Fail(platform::Win32ErrorFromErrno(errno));
  if (newPosition) newPosition->QuadPart = position;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(object->Fd(), &st) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
  size->QuadPart = S_ISREG(st.st_mode) ? st.st_size : 0;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (object->IsDirectory()) return Fail(ERROR_INVALID_FUNCTION);
  if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  const off_t position = ::lseek(object->Fd(), 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(object->Fd(), position) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  // As on Windows, only a handle that may write has buffers to flush.
  if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(object->Fd()) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  FileFacts facts;
  int error = 0;
  if (!FactsAt(object->Fd(), "", AT_EMPTY_PATH, std::string(), facts, error))
    return Fail(platform::Win32ErrorFromErrno(error));
  if (creationTime) *creationTime = facts.creation;
  if (lastAccessTime) *lastAccessTime = facts.access;
  if (lastWriteTime) *lastWriteTime = facts.write;
  return TRUE;
}

namespace {

// Zero and all ones both mean "leave this time as it is".
bool LeavesTime(const FILETIME* time) {
  if (!time) return true;
  const uint64_t ticks = TicksOf(*time);
  return ticks == 0 || ticks == UINT64_MAX;
}

}  // namespace

BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (!object->CanWriteAttributes()) return Fail(ERROR_ACCESS_DENIED);
  if (!LeavesTime(creationTime)) {
    FILETIME current{};
    FileFacts facts;
    int error = 0;
    if (!FactsAt(object->Fd(), "", AT_EMPTY_PATH, std::string(), facts, error))
      return Fail(platform::Win32ErrorFromErrno(error));
    current = facts.creation;
    if (TicksOf(current) != TicksOf(*creationTime)) {
      platform::FailUnsupported("SetFileTime", "setting a creation time", ERROR_NOT_SUPPORTED);
      return FALSE;
    }
  }
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (!LeavesTime(lastAccessTime)) times[0] = UnixFromFileTime(*lastAccessTime);
  if (!LeavesTime(lastWriteTime)) times[1] = UnixFromFileTime(*lastWriteTime);
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return TRUE;
  // A descriptor opened for attributes only (O_PATH) can't take futimens.
  // For a file, its /proc entry leads to the very file; a link itself is
  // reached by its path, once that path is seen to still name it.
  int result;
  struct stat held;
  if (!object->PathOnly()) {
    result = ::futimens(object->Fd(), times);
  } else if (::fstatat(object->Fd(), "", &held, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    result = -1;
  } else if (S_ISLNK(held.st_mode)) {
    struct stat named;
    if (::lstat(object->Path().c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      return Fail(ERROR_FILE_NOT_FOUND);
    result = ::utimensat(AT_FDCWD, object->Path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  } else {
    const std::string self = "/proc/self/fd/" + std::to_string(object->Fd());
    result = ::utimensat(AT_FDCWD, self.c_str(), times, 0);
  }
  if (result != 0) return Fail(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}

namespace {

// What SetFileInformationByHandle takes; of these only read-only is kept.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_NORMAL;

// Read-only takes every write bit away; its absence gives the owner's back.
mode_t ModeForReadOnly(mode_t mode, bool readOnly) {
  const mode_t bits = mode & 07777;
  return readOnly ? static_cast<mode_t>(bits & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : static_cast<mode_t>(bits | S_IWUSR);
}

}  // namespace

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID information,
                                DWORD bufferSize) {
  const char* const function = "SetFileInformationByHandle";
  if (infoClass != FileBasicInfo) {
    platform::FailUnsupported(function, "an information class other than FileBasicInfo", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (!information) return Fail(ERROR_INVALID_PARAMETER);
  if (bufferSize < sizeof(FILE_BASIC_INFO)) return Fail(ERROR_BAD_LENGTH);
  if (!object->CanWriteAttributes()) return Fail(ERROR_ACCESS_DENIED);
  FILE_BASIC_INFO basic;
  std::memcpy(&basic, information, sizeof basic);
  if (basic.CreationTime.QuadPart < 0 || basic.LastAccessTime.QuadPart < 0 || basic.LastWriteTime.QuadPart < 0 ||
      basic.ChangeTime.QuadPart < 0) {
    platform::FailUnsupported(function, "stopping or resuming the time updates of a handle", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (basic.ChangeTime.QuadPart != 0) {
    platform::FailUnsupported(function, "setting a change time", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (basic.FileAttributes & ~kSettableAttributes) {
    platform::FailUnsupported(function, "an attribute other than read-only, hidden, system, archive, temporary and "
                                        "not-content-indexed", ERROR_NOT_SUPPORTED);
    return FALSE;
  }

  // The permission bits, decided before anything changes. The descriptor
  // is the file itself (a link itself only when opened so).
  struct stat held;
  if (::fstat(object->Fd(), &held) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
  const mode_t current = held.st_mode & 07777;
  mode_t mode = current;
  if (basic.FileAttributes != 0 && !S_ISDIR(held.st_mode)) {
    const bool readOnly = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (S_ISLNK(held.st_mode)) {
      if (readOnly) {
        platform::FailUnsupported(function, "marking a symbolic link itself read-only", ERROR_NOT_SUPPORTED);
        return FALSE;
      }
    } else {
      mode = ModeForReadOnly(held.st_mode, readOnly);
    }
  }

  // SetFileTime refuses a creation time it can't keep before it changes
  // anything.
  const FILETIME creation = MakeFileTime(static_cast<uint64_t>(basic.CreationTime.QuadPart));
  const FILETIME access = MakeFileTime(static_cast<uint64_t>(basic.LastAccessTime.QuadPart));
  const FILETIME write = MakeFileTime(static_cast<uint64_t>(basic.LastWriteTime.QuadPart));
  if (!SetFileTime(file, &creation, &access, &write)) return FALSE;
  if (mode == current) return TRUE;
  // An attribute-only descriptor (O_PATH) can't take fchmod; its /proc
  // entry leads to this very file, never to what the name holds now.
  const int result = object->PathOnly() ? ::chmod(("/proc/self/fd/" + std::to_string(object->Fd())).c_str(), mode)
                                        : ::fchmod(object->Fd(), mode);
  if (result != 0) return Fail(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}

// ---------------------------------------------------------------------------
// Moving, deleting, directories.

namespace {

bool SyncDirectoryOf(const std::string& path) {
  UniqueFd dir(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.Valid() && ::fsync(dir.Get()) == 0;
}

// Removes a temporary file unless it was renamed into place.
class TemporaryPath {
 public:
  explicit TemporaryPath(std::string path) : path_(std::move(path)) {}
  ~TemporaryPath() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;
  const std::string& Path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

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
    TemporaryPath guard(pattern);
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
  TemporaryPath guard(pattern);
  const int flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, pattern.c_str(), AT_FDCWD, to.c_str(), static_cast<unsigned>(flags)) != 0) return false;
  guard.Commit();
  return true;
}

}  // namespace

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    platform::FailUnsupported("MoveFileExW", "a move flag other than replace, copy and write-through",
                              ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!newFileName) return Fail(ERROR_INVALID_PARAMETER);
  std::string from, to;
  if (!ToLinux(existingFileName, from) || !ToLinux(newFileName, to)) return FALSE;
  struct stat source;
  if (::lstat(from.c_str(), &source) != 0) return FailPath(errno, from);
  if (DeleteDenied(from)) return Fail(ERROR_SHARING_VIOLATION);
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  struct stat target;
  const bool targetExists = ::lstat(to.c_str(), &target) == 0;
  const bool sameFile = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
  if (targetExists && !sameFile) {
    if (!replace) return Fail(ERROR_ALREADY_EXISTS);
    // Windows never replaces a directory, and a file that is open without
    // delete sharing can't be replaced either.
    if (S_ISDIR(target.st_mode) || S_ISDIR(source.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (DeleteDenied(to)) return Fail(ERROR_SHARING_VIOLATION);
  }
  // RENAME_NOREPLACE closes the gap between the look above and the rename.
  // Same file (a change of case, a hard link): a plain rename.
  const unsigned renameFlags = replace || sameFile ? 0u : static_cast<unsigned>(RENAME_NOREPLACE);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), renameFlags) != 0) {
    const int error = errno;
    if (error == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (error != EXDEV) return FailPath(error, error == ENOENT ? to : from);
    if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(source.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
    if (!S_ISREG(source.st_mode) && !S_ISLNK(source.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
    if (!CopyAcross(from, source, to, replace)) {
      const int copyError = errno;
      return copyError == EEXIST ? Fail(ERROR_ALREADY_EXISTS) : FailPath(copyError, to);
    }
    if (::unlink(from.c_str()) != 0) return FailPath(errno, from);
  }
  if ((flags & MOVEFILE_WRITE_THROUGH) && (!SyncDirectoryOf(to) || !SyncDirectoryOf(from)))
    return Fail(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
  std::string path;
  if (!ToLinux(fileName, path)) return FALSE;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return FailPath(errno, path);
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // The read-only attribute protects a file from deletion on Windows.
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
  if (DeleteDenied(path)) return Fail(ERROR_SHARING_VIOLATION);
  if (::unlink(path.c_str()) != 0) return FailPath(errno, path);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  std::string path;
  if (!ToLinux(pathName, path)) return FALSE;
  bool secured = false;
  if (const DWORD planned = PlanNewEntryMode("CreateDirectoryW", securityAttributes, path, secured))
    return Fail(planned);
  if (::mkdir(path.c_str(), secured ? 0 : 0777) != 0) {
    const int error = errno;
    // A missing parent is a missing path, whatever the last component.
    if (error == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return FailPath(error, path);
  }
  if (!secured) return TRUE;
  // Made with no permission bits; the descriptor's are given through a
  // descriptor of the directory itself (never a link put in its place).
  UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return Fail(platform::Win32ErrorFromErrno(errno));
  if (const DWORD applied = ApplyNewEntryMode("CreateDirectoryW", securityAttributes, dir.Get(), true)) {
    RemoveUnfinishedEntry(path, dir.Get(), true);
    return Fail(applied);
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
    if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return Fail(ERROR_DIRECTORY);
    if (::unlink(path.c_str()) != 0) return FailPath(errno, path);
    return TRUE;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  // A drive's root is never removed, as on Windows, even when empty.
  if (IsDriveRoot(path)) return Fail(ERROR_ACCESS_DENIED);
  if (::rmdir(path.c_str()) != 0) {
    const int error = errno;
    return Fail(error == EEXIST ? ERROR_DIR_NOT_EMPTY : PathError(error, path));
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Path queries.

namespace {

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
  for (const platform::DriveMapping& drive : platform::GetDriveMap()) {
    if (drive.letter != letter) continue;
    const std::string& root = drive.linuxRoot;
    std::string below;
    if (linuxPath == root) {
      below = "";
    } else if (root == "/" && !linuxPath.empty() && linuxPath[0] == '/') {
      below = linuxPath.substr(1);
    } else if (linuxPath.size() > root.size() && linuxPath.compare(0, root.size(), root) == 0 &&
               linuxPath[root.size()] == '/') {
      below = linuxPath.substr(root.size() + 1);
    } else {
      return false;
    }
    full = std::wstring(1, letter) + L":\\";
    size_t pos = 0;
    while (pos < below.size()) {
      size_t end = below.find('/', pos);
      if (end == std::string::npos) end = below.size();
      if (end > pos) {
        if (full.back() != L'\\') full += L'\\';
        full += platform::LinuxNameToWindows(below.substr(pos, end - pos));
      }
      pos = end + 1;
    }
    return true;
  }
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
  if (!fileName || !*fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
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
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : PathError(errno, path));
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  if (freeBytesAvailableToCaller) freeBytesAvailableToCaller->QuadPart = static_cast<uint64_t>(vfs.f_bavail) * unit;
  if (totalNumberOfBytes) totalNumberOfBytes->QuadPart = static_cast<uint64_t>(vfs.f_blocks) * unit;
  if (totalNumberOfFreeBytes) totalNumberOfFreeBytes->QuadPart = static_cast<uint64_t>(vfs.f_bfree) * unit;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Reparse points.

namespace {

constexpr size_t kHeaderSize = REPARSE_DATA_BUFFER_HEADER_SIZE;
constexpr size_t kMountPointFields = 8;  // four USHORTs
constexpr size_t kSymbolicLinkFields = 12;  // four USHORTs and the flags
constexpr wchar_t kNtPrefix[] = L"\\??\\";

void PutU16(std::vector<unsigned char>& out, size_t at, uint16_t value) { std::memcpy(out.data() + at, &value, 2); }
void PutU32(std::vector<unsigned char>& out, size_t at, uint32_t value) { std::memcpy(out.data() + at, &value, 4); }
uint16_t GetU16(const unsigned char* in, size_t at) {
  uint16_t value;
  std::memcpy(&value, in + at, 2);
  return value;
}
uint32_t GetU32(const unsigned char* in, size_t at) {
  uint32_t value;
  std::memcpy(&value, in + at, 4);
  return value;
}

// The target of the link a handle holds, as an absolute Linux path.
bool LinkTarget(const FileObject& link, std::string& target) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t length = ::readlinkat(link.Fd(), "", buffer.data(), buffer.size());
  if (length < 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  if (static_cast<size_t>(length) >= buffer.size()) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  target.assign(buffer.data(), static_cast<size_t>(length));
  if (target.empty() || target[0] != '/') target = ParentOf(link.Path()) + "/" + target;
  return true;
}

// A reparse point's data: the header, the name fields of its layout and the
// two names, each followed by a NUL.
std::vector<unsigned char> ReparseData(DWORD tag, const std::wstring& substituteName, const std::wstring& printName) {
  const bool junction = tag == IO_REPARSE_TAG_MOUNT_POINT;
  const size_t fields = junction ? kMountPointFields : kSymbolicLinkFields;
  const size_t substituteBytes = substituteName.size() * sizeof(WCHAR);
  const size_t printBytes = printName.size() * sizeof(WCHAR);
  const size_t pathBytes = substituteBytes + printBytes + 2 * sizeof(WCHAR);
  const size_t total = kHeaderSize + fields + pathBytes;
  std::vector<unsigned char> data(total, 0);
  PutU32(data, 0, tag);
  PutU16(data, 4, static_cast<uint16_t>(total - kHeaderSize));
  PutU16(data, 8, 0);
  PutU16(data, 10, static_cast<uint16_t>(substituteBytes));
  PutU16(data, 12, static_cast<uint16_t>(substituteBytes + sizeof(WCHAR)));
  PutU16(data, 14, static_cast<uint16_t>(printBytes));
  if (!junction) PutU32(data, 16, 0);  // absolute: no SYMLINK_FLAG_RELATIVE
  unsigned char* path = data.data() + kHeaderSize + fields;
  std::memcpy(path, substituteName.data(), substituteBytes);
  std::memcpy(path + substituteBytes + sizeof(WCHAR), printName.data(), printBytes);
  return data;
}

BOOL GetReparsePoint(const FileObject& file, LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned) {
  struct stat st;
  if (::fstatat(file.Fd(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(platform::Win32ErrorFromErrno(errno));
  DWORD tag = 0;
  std::wstring substituteName, printName;
  std::wstring volumeGuidPath;
  if (S_ISDIR(st.st_mode) && platform::FolderMountVolume(AbsoluteOf(file.Path()), volumeGuidPath)) {
    // A folder mount point, as Windows' mount manager writes it: the
    // volume's GUID path in the native namespace, no print name.
    tag = IO_REPARSE_TAG_MOUNT_POINT;
    substituteName = kNtPrefix + volumeGuidPath.substr(4);
  } else {
    if (!S_ISLNK(st.st_mode)) return Fail(ERROR_NOT_A_REPARSE_POINT);
    std::string target;
    if (!LinkTarget(file, target)) return FALSE;
    if (!platform::LinuxPathToWindows(target, printName)) {
      platform::FailUnsupported("DeviceIoControl", "reading a link whose target lies on no drive", ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    substituteName = kNtPrefix + printName;
    struct stat targetStat;
    const bool directory = ::stat(file.Path().c_str(), &targetStat) == 0 && S_ISDIR(targetStat.st_mode);
    tag = directory ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
  }
  const size_t fields = tag == IO_REPARSE_TAG_MOUNT_POINT ? kMountPointFields : kSymbolicLinkFields;
  if (kHeaderSize + fields + (substituteName.size() + printName.size() + 2) * sizeof(WCHAR) >
      MAXIMUM_REPARSE_DATA_BUFFER_SIZE)
    return Fail(ERROR_FILENAME_EXCED_RANGE);
  const std::vector<unsigned char> data = ReparseData(tag, substituteName, printName);

  if (outBufferSize < kHeaderSize || !outBuffer) return Fail(ERROR_INSUFFICIENT_BUFFER);
  const size_t copied = std::min<size_t>(data.size(), outBufferSize);
  std::memcpy(outBuffer, data.data(), copied);
  *bytesReturned = static_cast<DWORD>(copied);
  if (copied < data.size()) return Fail(ERROR_MORE_DATA);
  return TRUE;
}

// One name of a junction buffer: offset and length in bytes into the path
// area, both inside it and whole characters.
bool ReadName(const unsigned char* pathArea, size_t areaBytes, uint16_t offset, uint16_t length, std::wstring& name) {
  if (offset % sizeof(WCHAR) != 0 || length % sizeof(WCHAR) != 0) return false;
  if (static_cast<size_t>(offset) + length > areaBytes) return false;
  name.assign(length / sizeof(WCHAR), L'\0');
  std::memcpy(&name[0], pathArea + offset, length);
  return true;
}

BOOL SetReparsePoint(const FileObject& file, LPVOID inBuffer, DWORD inBufferSize) {
  if (!inBuffer || inBufferSize < kHeaderSize) return Fail(ERROR_INVALID_REPARSE_DATA);
  const auto* in = static_cast<const unsigned char*>(inBuffer);
  const uint32_t tag = GetU32(in, 0);
  const size_t dataLength = GetU16(in, 4);
  if (kHeaderSize + dataLength > inBufferSize) return Fail(ERROR_INVALID_REPARSE_DATA);
  if (tag != IO_REPARSE_TAG_MOUNT_POINT) {
    platform::FailUnsupported("DeviceIoControl", "setting a reparse point other than a junction",
                              ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (dataLength < kMountPointFields) return Fail(ERROR_INVALID_REPARSE_DATA);
  const unsigned char* pathArea = in + kHeaderSize + kMountPointFields;
  const size_t areaBytes = dataLength - kMountPointFields;
  std::wstring substitute, print;
  if (!ReadName(pathArea, areaBytes, GetU16(in, 8), GetU16(in, 10), substitute) ||
      !ReadName(pathArea, areaBytes, GetU16(in, 12), GetU16(in, 14), print))
    return Fail(ERROR_INVALID_REPARSE_DATA);
  const std::wstring prefix = kNtPrefix;
  if (substitute.compare(0, prefix.size(), prefix) != 0 || substitute.size() == prefix.size())
    return Fail(ERROR_INVALID_REPARSE_DATA);
  const std::wstring windowsTarget = substitute.substr(prefix.size());
  if (windowsTarget.size() < 2 || windowsTarget[1] != L':') return Fail(ERROR_INVALID_REPARSE_DATA);
  std::string target;
  if (!platform::WindowsPathToLinux(windowsTarget, target)) return FALSE;

  if (!file.IsDirectory()) return Fail(ERROR_NOT_A_REPARSE_POINT);
  if (!file.CanWriteAttributes() && !file.CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  // The path must still name the directory the handle holds, so the link
  // never replaces some other directory moved there since the open.
  struct stat held, named;
  if (::fstat(file.Fd(), &held) != 0 || ::lstat(file.Path().c_str(), &named) != 0)
    return Fail(platform::Win32ErrorFromErrno(errno));
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return Fail(ERROR_FILE_NOT_FOUND);
  if (::rmdir(file.Path().c_str()) != 0)
    return Fail(errno == EEXIST || errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : platform::Win32ErrorFromErrno(errno));
  if (::symlink(target.c_str(), file.Path().c_str()) != 0) {
    const int error = errno;
    ::mkdir(file.Path().c_str(), held.st_mode & 07777);  // put the empty directory back
    return Fail(platform::Win32ErrorFromErrno(error));
  }
  return TRUE;
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  if (overlapped) {
    platform::FailUnsupported("DeviceIoControl", "overlapped I/O", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::shared_ptr<FileObject> file = FileFromHandle(device);
  if (!file) return FALSE;
  DWORD ignored = 0;
  if (!bytesReturned) bytesReturned = &ignored;
  *bytesReturned = 0;
  switch (ioControlCode) {
    case FSCTL_GET_REPARSE_POINT: return GetReparsePoint(*file, outBuffer, outBufferSize, bytesReturned);
    case FSCTL_SET_REPARSE_POINT: return SetReparsePoint(*file, inBuffer, inBufferSize);
    default: {
      char what[64];
      std::snprintf(what, sizeof what, "the control code 0x%08X", static_cast<unsigned>(ioControlCode));
      platform::FailUnsupported("DeviceIoControl", what, ERROR_NOT_SUPPORTED);
      return FALSE;
    }
  }
}

// ---------------------------------------------------------------------------
// Byte-range locks.

namespace {

// One past the largest Linux file offset: a lock reaching it covers every
// offset from its start (l_len 0).
constexpr uint64_t kLockLimit = static_cast<uint64_t>(INT64_MAX) + 1;

// The range a lock call names, or false (last error set) for one Linux
// can't hold.
bool LockRangeOf(const char* function, const OVERLAPPED& overlapped, DWORD lengthLow, DWORD lengthHigh,
                 bool exclusive, FileObject::LockedRange& range) {
  range.offset = (static_cast<uint64_t>(overlapped.OffsetHigh) << 32) | overlapped.Offset;
  range.length = (static_cast<uint64_t>(lengthHigh) << 32) | lengthLow;
  range.exclusive = exclusive;
  if (range.length == 0) {
    platform::FailUnsupported(function, "a range of no bytes", ERROR_NOT_SUPPORTED);
    return false;
  }
  if (range.offset >= kLockLimit) {
    platform::FailUnsupported(function, "a range starting at 2^63 or beyond", ERROR_NOT_SUPPORTED);
    return false;
  }
  range.end = range.length >= kLockLimit - range.offset ? kLockLimit : range.offset + range.length;
  return true;
}

struct flock LinuxLock(const FileObject::LockedRange& range, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(range.offset);
  lock.l_len = range.end == kLockLimit ? 0 : static_cast<off_t>(range.end - range.offset);
  lock.l_pid = 0;  // open-file-description locks require it
  return lock;
}

bool CheckLockArguments(const char* function, DWORD reserved, LPOVERLAPPED overlapped) {
  if (reserved != 0 || !overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (overlapped->hEvent) {
    platform::FailUnsupported(function, "an event to signal on completion", ERROR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesToLockLow, DWORD bytesToLockHigh,
                LPOVERLAPPED overlapped) {
  if (flags & ~(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)) return Fail(ERROR_INVALID_PARAMETER);
  if (!CheckLockArguments("LockFileEx", reserved, overlapped)) return FALSE;
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (object->IsDirectory()) return Fail(ERROR_INVALID_FUNCTION);
  const bool exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
  if (!object->CanRead() && !object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  if (exclusive && !object->CanWrite()) {
    platform::FailUnsupported("LockFileEx", "an exclusive lock through a handle without write access",
                              ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!exclusive && !object->CanRead()) {
    platform::FailUnsupported("LockFileEx", "a shared lock through a handle without read access", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  FileObject::LockedRange range;
  if (!LockRangeOf("LockFileEx", *overlapped, bytesToLockLow, bytesToLockHigh, exclusive, range)) return FALSE;
  const DWORD reservation = object->ReserveLock(range);
  if (reservation == ERROR_NOT_SUPPORTED) {
    platform::FailUnsupported("LockFileEx", "overlapping shared locks of one handle", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (reservation != ERROR_SUCCESS) return Fail(reservation);

  struct flock lock = LinuxLock(range, exclusive ? F_WRLCK : F_RDLCK);
  const bool wait = (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0;
  int result;
  do {
    result = ::fcntl(object->Fd(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR && wait);
  if (result != 0) {
    const int error = errno;
    object->DropLock(range.offset, range.length, nullptr);
    return Fail(error == EAGAIN || error == EACCES ? ERROR_LOCK_VIOLATION : platform::Win32ErrorFromErrno(error));
  }
  return TRUE;
}

BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesToUnlockLow, DWORD bytesToUnlockHigh,
                  LPOVERLAPPED overlapped) {
  if (!CheckLockArguments("UnlockFileEx", reserved, overlapped)) return FALSE;
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  const uint64_t offset = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  const uint64_t length = (static_cast<uint64_t>(bytesToUnlockHigh) << 32) | bytesToUnlockLow;
  FileObject::LockedRange range;
  if (!object->DropLock(offset, length, &range)) return Fail(ERROR_NOT_LOCKED);
  struct flock lock = LinuxLock(range, F_UNLCK);
  if (::fcntl(object->Fd(), F_OFD_SETLK, &lock) != 0) return Fail(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}
