// File handles and their synchronous I/O: CreateFileW with its share modes
// (kept per process, by file identity), reading and writing, the file
// pointer, sizes, times and basic information.
#include "platform/files.h"
#include "platform/files_shared.h"

#include "platform/checked_mutex.h"
#include "platform/descriptors.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files_internal.h"
#include "platform/handles.h"
#include "platform/filter_device.h"
#include "platform/filter_device_internal.h"
#include "platform/pipes_internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using platform::files::FileId;

// Share modes: the opens of this process by file identity.

struct ShareEntry {
  DWORD access;  // normalised: FILE_READ_DATA, FILE_WRITE_DATA, DELETE
  DWORD share;
};

struct ShareTable {
  platform::CheckedMutex mutex;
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
  NB_INVARIANT(Shares().mutex.HeldByThisThread(), "the caller holds the share table's lock");
  auto range = Shares().opens.equal_range(id);
  for (auto it = range.first; it != range.second; ++it)
    if (Conflicts(access, share, it->second)) return true;
  return false;
}

constexpr DWORD kSupportedAccess = GENERIC_READ | GENERIC_WRITE | FILE_READ_DATA | FILE_WRITE_DATA |
                                   FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | READ_CONTROL |
                                   SYNCHRONIZE;
constexpr DWORD kSupportedFlags = FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_BACKUP_SEMANTICS |
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_WRITE_THROUGH |
                                  FILE_FLAG_DELETE_ON_CLOSE;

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

}  // namespace

namespace platform {
namespace files {

bool DeleteDenied(const std::string& linuxPath) {
  struct stat st;
  if (::lstat(linuxPath.c_str(), &st) != 0) return false;
  return DeleteDenied(st);
}

bool DeleteDenied(const struct stat& entry) {
  std::lock_guard<platform::CheckedMutex> lock(Shares().mutex);
  return AnyConflict(FileId{entry.st_dev, entry.st_ino}, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

FileObject::~FileObject() {
  {
    std::lock_guard<platform::CheckedMutex> lock(Shares().mutex);
    auto range = Shares().opens.equal_range(id_);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.access == registeredAccess_ && it->second.share == share_) {
        Shares().opens.erase(it);
        break;
      }
    }
  }
  if (unlinkAtClose_) {
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == id_.device && st.st_ino == id_.inode) ::unlink(path_.c_str());
  }
  ::close(fd_);
}

std::shared_ptr<FileObject> FileFromHandle(HANDLE handle) {
  std::shared_ptr<FileObject> file = platform::LookupHandleAs<FileObject>(handle);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

}  // namespace files
}  // namespace platform

using platform::FailWith;
using platform::UniqueFd;
using platform::files::ApplyNewEntryMode;
using platform::files::BaseNameOf;
using platform::files::FactsAt;
using platform::files::FileFacts;
using platform::files::FileFromHandle;
using platform::files::FileObject;
using platform::files::MakeFileTime;
using platform::files::PathError;
using platform::files::PlanNewEntryMode;
using platform::files::RemoveUnfinishedEntry;
using platform::files::TicksOf;
using platform::files::ToLinux;
using platform::files::UnixFromFileTime;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  // A pipe's name opens its client end, which takes its own flags.
  if (platform::pipes::IsPipeName(fileName)) {
    if (templateFile) return UnsupportedOpen("a template file");
    return platform::pipes::OpenPipeClient(fileName, desiredAccess, creationDisposition, flagsAndAttributes);
  }
  // The change monitor's control device is the daemon's socket.
  if (platform::filterdevice::IsFilterDeviceName(fileName)) {
    if (templateFile) return UnsupportedOpen("a template file");
    return platform::filterdevice::OpenFilterDeviceClient(fileName, desiredAccess, creationDisposition);
  }
  if (desiredAccess & ~kSupportedAccess) return UnsupportedOpen("an access right other than read, write, attributes and delete");
  if (flagsAndAttributes & FILE_FLAG_OVERLAPPED) return UnsupportedOpen("overlapped I/O on a file");
  if (flagsAndAttributes & ~kSupportedFlags) return UnsupportedOpen("a file attribute or flag");
  if (templateFile) return UnsupportedOpen("a template file");
  if (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING)
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

  const bool read = (desiredAccess & (GENERIC_READ | FILE_READ_DATA)) != 0;
  const bool write = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  const bool truncates = creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;
  // As on Windows, truncating needs write access.
  if (creationDisposition == TRUNCATE_EXISTING && !write)
    return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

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
    return FailWith(planned, INVALID_HANDLE_VALUE);

  bool created = false;
  int error = 0;
  // A file the descriptor decides on is made with no permission bits at
  // all, and opened to anyone else only by the bits it is given below.
  UniqueFd fd(OpenDescriptor(path, dataFlags, creationDisposition, noFollow, secured ? 0 : 0666, created, error));
  if (!fd.Valid()) {
    if (error == EEXIST) return FailWith(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    return FailWith(PathError(error, path), INVALID_HANDLE_VALUE);
  }
  if (created && secured) {
    if (const DWORD applied = ApplyNewEntryMode("CreateFileW", securityAttributes, fd.Get(), false)) {
      RemoveUnfinishedEntry(path, fd.Get(), false);
      return FailWith(applied, INVALID_HANDLE_VALUE);
    }
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return FailWith(platform::SetLastErrorFromErrno(), INVALID_HANDLE_VALUE);
  const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  bool unlinkAtClose = false;
  if (deleteOnClose) {
    if (!S_ISREG(st.st_mode) || !write) return UnsupportedOpen("delete-on-close without write access to a file");
    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd unnamed(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (unnamed.Valid()) {
      // The name goes now; the open file keeps the data until its handles
      // are closed. Only the very file just opened loses its name.
      // An open elsewhere in this process that denies delete sharing keeps
      // its name, as it would on Windows.
      if (platform::files::DeleteDenied(path)) return FailWith(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
      struct stat named;
      if (::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino)
        ::unlink(path.c_str());
      fd.Reset();
      fd = std::move(unnamed);
      if (::fstat(fd.Get(), &st) != 0) return FailWith(platform::SetLastErrorFromErrno(), INVALID_HANDLE_VALUE);
      created = true;
    } else {
      unlinkAtClose = true;
    }
  }
  const bool isDirectory = S_ISDIR(st.st_mode);
  const bool isLink = S_ISLNK(st.st_mode);
  if (isDirectory && !backup) return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // A directory handle may ask for write access (to set its times) but a
  // directory is never truncated.
  if (isDirectory && truncates) return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  const int statusFlags = ::fcntl(fd.Get(), F_GETFL);
  const bool pathOnly = isLink || (statusFlags & O_PATH) != 0;
  if (!pathOnly && (S_ISREG(st.st_mode) || isDirectory) && ::fcntl(fd.Get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0)
    return FailWith(platform::SetLastErrorFromErrno(), INVALID_HANDLE_VALUE);

  const FileId id{st.st_dev, st.st_ino};
  const DWORD sharing = SharingAccess(desiredAccess);
  auto file = std::make_shared<FileObject>(fd.Release(), desiredAccess, shareMode, id, path, pathOnly, isDirectory);
  // Registered nothing, so its destructor finds no entry of its own to
  // remove: an open without data or delete access takes part in no sharing
  // (as on Windows, it neither checks nor is checked).
  file->SetRegisteredAccess(~0u);
  if (unlinkAtClose) file->SetUnlinkAtClose();
  if (sharing != 0) {
    std::lock_guard<platform::CheckedMutex> lock(Shares().mutex);
    if (AnyConflict(id, sharing, shareMode)) {
      return FailWith(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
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
    if (result != 0) return FailWith(platform::SetLastErrorFromErrno(), INVALID_HANDLE_VALUE);
  }

  HANDLE handle = platform::InsertHandle(file);
  if (!handle) return INVALID_HANDLE_VALUE;
  const bool existed = !created && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  if (platform::pipes::IsPipeHandle(file))
    return platform::pipes::ReadPipe(file, buffer, bytesToRead, bytesRead, overlapped);
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (overlapped) {
    platform::FailUnsupported("ReadFile", "overlapped I/O on a file", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!bytesRead || (!buffer && bytesToRead > 0)) return FailWith(ERROR_INVALID_PARAMETER);
  *bytesRead = 0;
  if (object->IsDirectory()) return FailWith(ERROR_INVALID_FUNCTION);
  if (!object->CanRead()) return FailWith(ERROR_ACCESS_DENIED);
  for (;;) {
    const ssize_t got = ::read(object->Fd(), buffer, bytesToRead);
    if (got >= 0) {
      *bytesRead = static_cast<DWORD>(got);
      return TRUE;
    }
    if (errno != EINTR) return FailWith(platform::Win32ErrorFromErrno(errno));
  }
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  if (platform::pipes::IsPipeHandle(file))
    return platform::pipes::WritePipe(file, buffer, bytesToWrite, bytesWritten, overlapped);
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (overlapped) {
    platform::FailUnsupported("WriteFile", "overlapped I/O on a file", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!bytesWritten || (!buffer && bytesToWrite > 0)) return FailWith(ERROR_INVALID_PARAMETER);
  *bytesWritten = 0;
  if (object->IsDirectory()) return FailWith(ERROR_INVALID_FUNCTION);
  if (!object->CanWrite()) return FailWith(ERROR_ACCESS_DENIED);
  const char* data = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < bytesToWrite) {
    const ssize_t wrote = ::write(object->Fd(), data + done, bytesToWrite - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      *bytesWritten = done;
      return FailWith(platform::Win32ErrorFromErrno(errno));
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
    default: return FailWith(ERROR_INVALID_PARAMETER);
  }
  if (object->PathOnly()) return FailWith(ERROR_INVALID_FUNCTION);
  // Windows refuses a position before the start with its own code; Linux
  // would say EINVAL, which reads as a bad parameter.
  if (whence == SEEK_SET && distance.QuadPart < 0) return FailWith(ERROR_NEGATIVE_SEEK);
  if (whence != SEEK_SET && distance.QuadPart < 0) {
    // Find the base without moving: a refused seek leaves the position.
    off_t base;
    if (whence == SEEK_CUR) {
      base = ::lseek(object->Fd(), 0, SEEK_CUR);
    } else {
      struct stat st;
      base = ::fstat(object->Fd(), &st) == 0 ? st.st_size : -1;
    }
    if (base < 0) return FailWith(platform::Win32ErrorFromErrno(errno));
    if (distance.QuadPart < -static_cast<LONGLONG>(base)) return FailWith(ERROR_NEGATIVE_SEEK);
  }
  const off_t position = ::lseek(object->Fd(), static_cast<off_t>(distance.QuadPart), whence);
  if (position < 0) return FailWith(platform::Win32ErrorFromErrno(errno));
  if (newPosition) newPosition->QuadPart = position;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (!size) return FailWith(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (::fstat(object->Fd(), &st) != 0) return FailWith(platform::Win32ErrorFromErrno(errno));
  size->QuadPart = S_ISREG(st.st_mode) ? st.st_size : 0;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (object->IsDirectory()) return FailWith(ERROR_INVALID_FUNCTION);
  if (!object->CanWrite()) return FailWith(ERROR_ACCESS_DENIED);
  const off_t position = ::lseek(object->Fd(), 0, SEEK_CUR);
  if (position < 0) return FailWith(platform::Win32ErrorFromErrno(errno));
  // Growing a file on Windows gives it the space (and fails with
  // ERROR_DISK_FULL when the volume has not got it); ftruncate alone would
  // leave a sparse file whose writes fail later, after the caller took the
  // size for granted. A file system that can't reserve space is extended
  // as before.
  struct stat st;
  if (::fstat(object->Fd(), &st) != 0) return FailWith(platform::Win32ErrorFromErrno(errno));
  if (position > st.st_size && ::fallocate(object->Fd(), 0, st.st_size, position - st.st_size) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return FailWith(platform::Win32ErrorFromErrno(errno));
  if (::ftruncate(object->Fd(), position) != 0) return FailWith(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  // As on Windows, only a handle that may write has buffers to flush.
  if (!object->CanWrite()) return FailWith(ERROR_ACCESS_DENIED);
  if (::fsync(object->Fd()) != 0) return FailWith(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  FileFacts facts;
  int error = 0;
  if (!FactsAt(object->Fd(), "", AT_EMPTY_PATH, std::string(), facts, error))
    return FailWith(platform::Win32ErrorFromErrno(error));
  if (creationTime) *creationTime = facts.creation;
  if (lastAccessTime) *lastAccessTime = facts.access;
  if (lastWriteTime) *lastWriteTime = facts.write;
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (!information) return FailWith(ERROR_INVALID_PARAMETER);
  FileFacts facts;
  int error = 0;
  if (!FactsAt(object->Fd(), "", AT_EMPTY_PATH, BaseNameOf(object->Path()), facts, error))
    return FailWith(platform::Win32ErrorFromErrno(error));
  struct stat identity;
  if (::fstat(object->Fd(), &identity) != 0) return FailWith(platform::Win32ErrorFromErrno(errno));
  information->dwFileAttributes = facts.attributes;
  information->ftCreationTime = facts.creation;
  information->ftLastAccessTime = facts.access;
  information->ftLastWriteTime = facts.write;
  information->dwVolumeSerialNumber = static_cast<DWORD>(identity.st_dev);
  information->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(facts.size & 0xFFFFFFFFu);
  information->nNumberOfLinks = static_cast<DWORD>(identity.st_nlink);
  information->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(identity.st_ino) >> 32);
  information->nFileIndexLow = static_cast<DWORD>(identity.st_ino & 0xFFFFFFFFu);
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
  if (!object->CanWriteAttributes()) return FailWith(ERROR_ACCESS_DENIED);
  if (!LeavesTime(creationTime)) {
    FILETIME current{};
    FileFacts facts;
    int error = 0;
    if (!FactsAt(object->Fd(), "", AT_EMPTY_PATH, std::string(), facts, error))
      return FailWith(platform::Win32ErrorFromErrno(error));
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
      return FailWith(ERROR_FILE_NOT_FOUND);
    result = ::utimensat(AT_FDCWD, object->Path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  } else {
    const std::string self = "/proc/self/fd/" + std::to_string(object->Fd());
    result = ::utimensat(AT_FDCWD, self.c_str(), times, 0);
  }
  if (result != 0) return FailWith(platform::Win32ErrorFromErrno(errno));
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
  if (!information) return FailWith(ERROR_INVALID_PARAMETER);
  if (bufferSize < sizeof(FILE_BASIC_INFO)) return FailWith(ERROR_BAD_LENGTH);
  if (!object->CanWriteAttributes()) return FailWith(ERROR_ACCESS_DENIED);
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
  if (::fstat(object->Fd(), &held) != 0) return FailWith(platform::Win32ErrorFromErrno(errno));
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
  if (result != 0) return FailWith(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}

// ---------------------------------------------------------------------------
// Files shared with the program group (files_shared.h)

namespace {

mode_t SharedFileMode(platform::GroupAccess group) {
  return S_IRUSR | S_IWUSR | S_IRGRP | (group == platform::GroupAccess::kReadWrite ? S_IWGRP : 0);
}

std::string DirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A descriptor's /proc entry leads to the very file it holds, never to
// what its name holds now.
std::string ProcEntryOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the file system has no unnamed files: the file is made under a
// random name of its own beside the path with no permission at all, given
// its mode, and then linked to its name (a link, unlike a move, never
// replaces what another program put there meanwhile).
DWORD CreateSharedFileBeside(const std::string& path, mode_t mode) {
  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return platform::Win32ErrorFromErrno(errno);
  std::string fresh = path + ".";
  for (unsigned char byte : random) {
    static const char kHex[] = "0123456789abcdef";
    fresh += kHex[byte >> 4];
    fresh += kHex[byte & 15];
  }
  fresh += ".new";
  {
    UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.Valid()) return PathError(errno, path);
    if (::fchmod(fd.Get(), mode) != 0) {
      const int error = errno;
      ::unlink(fresh.c_str());
      return platform::Win32ErrorFromErrno(error);
    }
  }
  const int linked = ::link(fresh.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(fresh.c_str());
  if (linked == EEXIST) return ERROR_FILE_EXISTS;
  return linked == 0 ? ERROR_SUCCESS : PathError(linked, path);
}

}  // namespace

namespace platform {

DWORD CreateSharedFile(LPCWSTR name, GroupAccess group) {
  std::string path;
  if (!ToLinux(name, path)) return GetLastError();
  const mode_t mode = SharedFileMode(group);
  // Unnamed in its directory until it has its mode: no other program can
  // open it before, and nothing is left when the caller dies.
  UniqueFd fd(::open(DirectoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0));
  if (!fd.Valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return CreateSharedFileBeside(path, mode);
    return PathError(errno, path);
  }
  if (::fchmod(fd.Get(), mode) != 0) return Win32ErrorFromErrno(errno);
  if (::linkat(AT_FDCWD, ProcEntryOf(fd.Get()).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return ERROR_SUCCESS;
  return errno == EEXIST ? ERROR_FILE_EXISTS : PathError(errno, path);
}

DWORD CloseToOtherUsers(LPCWSTR name) {
  std::string path;
  if (!ToLinux(name, path)) return GetLastError();
  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return errno == ENOENT ? ERROR_SUCCESS : PathError(errno, path);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (S_ISLNK(st.st_mode) || (st.st_mode & S_IRWXO) == 0) return ERROR_SUCCESS;
  // setfsuid with an id no user has changes nothing and tells the
  // thread's file-system user, which impersonation switches.
  const uid_t caller = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  if (st.st_uid != caller) return ERROR_SUCCESS;
  if (::chmod(ProcEntryOf(fd.Get()).c_str(), (st.st_mode & 07777) & ~static_cast<mode_t>(S_IRWXO)) != 0)
    return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace platform
