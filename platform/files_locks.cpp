// Byte-range locks on open-file-description locks, which belong to the
// handle's open file as Windows' locks belong to the handle.
#include "platform/files.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>

namespace {

using platform::FailWith;
using platform::files::FileObject;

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
  // Linux reads l_len 0 as "to the end of the file, however far it grows", so an empty range
  // passed on would lock far more than asked.
  if (range.length == 0) {
    platform::FailUnsupported(function, "a range of no bytes", ERROR_NOT_SUPPORTED);
    return false;
  }
  if (range.offset >= kLockLimit) {
    platform::FailUnsupported(function, "a range starting at 2^63 or beyond", ERROR_NOT_SUPPORTED);
    return false;
  }
  // Comparing with the room left avoids a sum that wraps: offset 100 with length 2^64-1 would add
  // up to 99, but is clamped to kLockLimit. The length stays as asked, because DropLock matches on
  // it.
  range.end = range.length >= kLockLimit - range.offset ? kLockLimit : range.offset + range.length;
  return true;
}

struct flock LinuxLock(const FileObject::LockedRange& range, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(range.offset);
  // Offsets 10 to 29 have end 30 and give l_len 20. A range clamped to kLockLimit uses 0, since
  // from offset 0 its length would be 2^63, which a signed 64-bit off_t can't hold.
  lock.l_len = range.end == kLockLimit ? 0 : static_cast<off_t>(range.end - range.offset);
  lock.l_pid = 0;  // open-file-description locks require it
  return lock;
}

bool CheckLockArguments(const char* function, DWORD reserved, LPOVERLAPPED overlapped) {
  if (reserved != 0 || !overlapped) return FailWith(ERROR_INVALID_PARAMETER, false);
  if (overlapped->hEvent) {
    platform::FailUnsupported(function, "an event to signal on completion", ERROR_NOT_SUPPORTED);
    return false;
  }
  return true;
}

}  // namespace

namespace platform {
namespace files {

// Locks made through one open file description don't conflict with each other in the kernel, so
// clashes within a handle have to be found in this list. Ends are exclusive: 0 to 10 and 10 to 20
// don't overlap. Check and insertion share one hold of the mutex, so two threads can't both
// reserve the same bytes.
DWORD FileObject::ReserveLock(const LockedRange& range) {
  std::lock_guard<std::mutex> lock(locksMutex_);
  DWORD result = ERROR_SUCCESS;
  for (const LockedRange& held : locks_) {
    if (range.offset >= held.end || held.offset >= range.end) continue;
    if (range.exclusive || held.exclusive) return ERROR_LOCK_VIOLATION;
    // The kernel would merge two shared locks, and unlocking one would free bytes of the other, so
    // the overlap is refused. The loop goes on because an exclusive entry further along must still
    // give a lock violation.
    result = ERROR_NOT_SUPPORTED;
  }
  if (result == ERROR_SUCCESS) locks_.push_back(range);
  return result;
}

// Needs an exact match of offset and length, so part of a lock can't be released: after locking
// 100 bytes at 0, asking for 50 at 0 finds nothing. ReserveLock stores no overlapping ranges, so
// at most one entry matches.
bool FileObject::DropLock(uint64_t offset, uint64_t length, LockedRange* dropped) {
  std::lock_guard<std::mutex> lock(locksMutex_);
  for (auto it = locks_.begin(); it != locks_.end(); ++it) {
    if (it->offset != offset || it->length != length) continue;
    if (dropped) *dropped = *it;
    locks_.erase(it);
    return true;
  }
  return false;
}

}  // namespace files
}  // namespace platform

using platform::files::FileFromHandle;

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesToLockLow, DWORD bytesToLockHigh,
                LPOVERLAPPED overlapped) {
  if (flags & ~(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)) return FailWith(ERROR_INVALID_PARAMETER);
  if (!CheckLockArguments("LockFileEx", reserved, overlapped)) return FALSE;
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return FALSE;
  if (object->IsDirectory()) return FailWith(ERROR_INVALID_FUNCTION);
  const bool exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
  if (!object->CanRead() && !object->CanWrite()) return FailWith(ERROR_ACCESS_DENIED);
  // Linux grants a write lock only through a descriptor open for writing and a read lock only
  // through one open for reading, so both mismatches are refused before anything is reserved.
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
  if (reservation != ERROR_SUCCESS) return FailWith(reservation);

  struct flock lock = LinuxLock(range, exclusive ? F_WRLCK : F_RDLCK);
  const bool wait = (flags & LOCKFILE_FAIL_IMMEDIATELY) == 0;
  int result;
  do {
    result = ::fcntl(object->Fd(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR && wait);
  if (result != 0) {
    // Saved first, as DropLock could change errno. The reservation must go too, or later calls on
    // this handle would clash with a lock nobody holds.
    const int error = errno;
    object->DropLock(range.offset, range.length, nullptr);
    return FailWith(error == EAGAIN || error == EACCES ? ERROR_LOCK_VIOLATION : platform::Win32ErrorFromErrno(error));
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
  if (!object->DropLock(offset, length, &range)) return FailWith(ERROR_NOT_LOCKED);
  // The recorded range carries the end as clamped when it was locked, so the kernel is asked to
  // release the same bytes.
  struct flock lock = LinuxLock(range, F_UNLCK);
  if (::fcntl(object->Fd(), F_OFD_SETLK, &lock) != 0) return FailWith(platform::Win32ErrorFromErrno(errno));
  return TRUE;
}
