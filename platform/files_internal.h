// What the files of the file area share (see files.h for the functions).
//
// Every path crosses WindowsPathToLinux at the call, so `..` is settled
// before Linux sees it and names come back through the escaping of
// paths.h. Open files and searches are HandleObjects in the one handle
// table, so CloseHandle closes a file as on Windows.
#pragma once

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/types.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform {
namespace files {

// --- File times (files_attributes.cpp) -----------------------------------------

FILETIME MakeFileTime(uint64_t ticks);
uint64_t TicksOf(const FILETIME& time);
struct timespec UnixFromFileTime(const FILETIME& time);

// --- Path arguments (files_paths.cpp) ------------------------------------------

std::string BaseNameOf(const std::string& linuxPath);
std::string ParentOf(const std::string& linuxPath);

// The error for a failed call on a path. Windows tells a missing last
// component (ERROR_FILE_NOT_FOUND) from a missing directory on the way
// (ERROR_PATH_NOT_FOUND); Linux says ENOENT for both, so look at the parent.
DWORD PathError(int error, const std::string& linuxPath);
// FALSE with that error as the last error.
BOOL FailPath(int error, const std::string& linuxPath);

// A Windows path argument as the Linux path to call with; false (last error
// set) for a null or untranslatable one.
bool ToLinux(LPCWSTR path, std::string& linuxPath);

// --- What a file's metadata reads as (files_attributes.cpp) ------------------

struct FileFacts {
  DWORD attributes = 0;
  uint64_t size = 0;
  FILETIME creation{}, access{}, write{};
  DWORD reparseTag = 0;
  bool mountRoot = false;  // a directory at the root of a Linux mount
};

// The facts of the entry `path` relative to `dirFd` (AT_FDCWD or a
// directory), the entry itself and not a link's target; `name` decides
// hidden. A symbolic link reads as a reparse point: a directory one (with
// the junction tag) when its target is a directory, else a file one.
bool FactsAt(int dirFd, const char* path, int flags, const std::string& name, FileFacts& facts, int& error);

// A folder mount point (volumes.h) reads as a reparse point with the
// junction tag, as Windows marks a volume mounted in a folder; the volume
// table is asked only for the roots of mounts, which are few.
void MarkFolderMount(const std::string& linuxPath, FileFacts& facts);

// A Linux path made absolute against the current directory, when it is not.
std::string AbsoluteOf(const std::string& linuxPath);

// --- Share modes (files_handles.cpp) -------------------------------------------

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

// True when some open of this process denies deleting (or renaming) the
// file at the path.
bool DeleteDenied(const std::string& linuxPath);
// The same for the entry whose lstat the caller has already made.
bool DeleteDenied(const struct stat& entry);

// --- Open files (files_handles.cpp, the locks in files_locks.cpp) ------------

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
  ~FileObject() override;

  int Fd() const { return fd_; }
  bool CanRead() const { return (access_ & (GENERIC_READ | FILE_READ_DATA)) != 0 && !pathOnly_; }
  bool CanWrite() const { return (access_ & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0 && !pathOnly_; }
  bool CanWriteAttributes() const { return (access_ & (GENERIC_WRITE | FILE_WRITE_ATTRIBUTES)) != 0; }
  bool PathOnly() const { return pathOnly_; }
  bool IsDirectory() const { return directory_; }
  const std::string& Path() const { return path_; }
  void SetRegisteredAccess(DWORD access) { registeredAccess_ = access; }
  // The name is unlinked at close when it still names this file.
  void SetUnlinkAtClose() { unlinkAtClose_ = true; }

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
  DWORD ReserveLock(const LockedRange& range);
  // Removes the range of exactly that offset and length; false when the
  // handle holds none.
  bool DropLock(uint64_t offset, uint64_t length, LockedRange* dropped);

 private:
  int fd_;
  DWORD access_;
  DWORD share_;
  DWORD registeredAccess_ = 0;
  bool unlinkAtClose_ = false;
  FileId id_;
  std::string path_;
  bool pathOnly_;  // an O_PATH descriptor: a link itself or an attribute-only open
  bool directory_;
  std::mutex locksMutex_;
  std::vector<LockedRange> locks_;
};

// The open file behind a handle; null with ERROR_INVALID_HANDLE for any
// other handle.
std::shared_ptr<FileObject> FileFromHandle(HANDLE handle);

// --- Searches (files_search.cpp) -----------------------------------------------

// True when the Linux directory is the root of a drive: Windows lists no
// "." and ".." there. With the directory's own identity at hand (a search
// has it open) the drives' roots are first compared by identity, so a
// directory that is none of them costs one stat per drive, and realpath,
// which looks at every component on the way, runs only for a match.
bool IsDriveRoot(const std::string& linuxDirectory, const struct stat* identity = nullptr);

// --- Security descriptors of new entries (files_security.cpp) ----------------

// Whether a creating call's descriptor can be expressed, checked before
// anything is made with the owner and group the entry will get (the
// caller applies it to the made entry's own). `apply` false when there is
// no descriptor, or it has no DACL: the entry is made as without one.
DWORD PlanNewEntryMode(const char* function, LPSECURITY_ATTRIBUTES attributes, const std::string& linuxPath,
                       bool& apply);

// Gives the entry just made behind `fd` the descriptor's bits for the
// owner and group it really got. A path-only descriptor (a directory) is
// changed through its /proc entry, which leads to this very inode.
DWORD ApplyNewEntryMode(const char* function, LPSECURITY_ATTRIBUTES attributes, int fd, bool pathOnly);

// Removes an entry this call made and could not finish, if the name still
// holds it.
void RemoveUnfinishedEntry(const std::string& linuxPath, int fd, bool directory);

}  // namespace files
}  // namespace platform
