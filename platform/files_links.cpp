// Hard links by name and through a handle (links.h).
#include "platform/links.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files_internal.h"
#include "platform/volumes.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using platform::FailWith;
using platform::files::FileFromHandle;
using platform::files::FileObject;
using platform::files::PathError;
using platform::files::ToLinux;

namespace {

// The Win32 error of a failed linkat towards `target`.
DWORD LinkError(int error, const std::string& target) {
  // The default case has PathError look at the parent of `target`, so the answer is only right
  // when the new name is the one at fault. A caller that links by name must first rule out a
  // missing source, as CreateHardLinkW does.
  switch (error) {
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EPERM:
    case EOPNOTSUPP:
      // Linux says EPERM where the file system has no hard links at all.
      return ERROR_NOT_SUPPORTED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return PathError(error, target);
  }
}

// Both not-found errors fold into one status, so the way back through RtlNtStatusToDosError is not
// exact: ERROR_FILE_NOT_FOUND returns as ERROR_PATH_NOT_FOUND. NtSetInformationFile keeps the
// finer value as the last error.
NTSTATUS StatusOfError(DWORD error) {
  switch (error) {
    case ERROR_ALREADY_EXISTS:
      return STATUS_OBJECT_NAME_COLLISION;
    case ERROR_NOT_SAME_DEVICE:
      return STATUS_NOT_SAME_DEVICE;
    case ERROR_NOT_SUPPORTED:
      return STATUS_NOT_SUPPORTED;
    case ERROR_DISK_FULL:
      return STATUS_DISK_FULL;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Links the file the descriptor holds at the Linux path. Through its /proc
// entry, so a file without a name (an unnamed temporary file) is linked as
// well as a named one; the descriptor, not a name, says which file.
DWORD LinkDescriptor(int fd, const std::string& target) {
  const std::string entry = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is itself a symbolic link, so AT_SYMLINK_FOLLOW is what makes linkat reach the
  // open file instead of trying to link the entry inside /proc.
  if (::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return ERROR_SUCCESS;
  return LinkError(errno, target);
}

}  // namespace

NTSTATUS NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS informationClass) {
  // Every return goes through here, so the status block, when the caller gave one, agrees with the
  // returned status.
  const auto finish = [ioStatus](NTSTATUS status) {
    if (ioStatus) {
      ioStatus->Status = status;
      ioStatus->Information = 0;
    }
    return status;
  };
  if (informationClass != FileLinkInformation) {
    platform::FailUnsupported("NtSetInformationFile", "an information class other than FileLinkInformation",
                              ERROR_NOT_SUPPORTED);
    return finish(STATUS_NOT_SUPPORTED);
  }
  // The fixed part must fit before any field is read; the length of the name is known only from
  // inside it.
  if (!information || length < sizeof(FILE_LINK_INFORMATION)) return finish(STATUS_INVALID_PARAMETER);
  const auto* link = static_cast<const FILE_LINK_INFORMATION*>(information);
  if (link->ReplaceIfExists || link->RootDirectory) {
    platform::FailUnsupported("NtSetInformationFile", "replacing a name or a name relative to a directory",
                              ERROR_NOT_SUPPORTED);
    return finish(STATUS_NOT_SUPPORTED);
  }
  const size_t characters = link->FileNameLength / sizeof(WCHAR);
  // FileNameLength counts bytes and no terminator is expected, so it must be whole characters and
  // end within the caller's buffer. With a 2-byte WCHAR, 28 bytes are 14 characters.
  if (link->FileNameLength % sizeof(WCHAR) != 0 ||
      offsetof(FILE_LINK_INFORMATION, FileName) + link->FileNameLength > length)
    return finish(STATUS_INVALID_PARAMETER);
  std::wstring name(link->FileName, characters);
  const std::wstring prefix = L"\\??\\";
  if (name.compare(0, prefix.size(), prefix) != 0) return finish(STATUS_OBJECT_NAME_INVALID);
  name.erase(0, prefix.size());

  // The shared pointer keeps the object alive until the return, even if another thread closes the
  // handle meanwhile.
  std::shared_ptr<FileObject> object = FileFromHandle(file);
  if (!object) return finish(STATUS_INVALID_HANDLE);
  // Refused here because linkat answers EPERM for a directory, which LinkError would turn into
  // ERROR_NOT_SUPPORTED.
  if (object->IsDirectory()) return finish(STATUS_ACCESS_DENIED);
  std::string target;
  if (!ToLinux(name.c_str(), target)) return finish(STATUS_OBJECT_NAME_INVALID);
  const DWORD error = LinkDescriptor(object->Fd(), target);
  SetLastError(error);
  return finish(error == ERROR_SUCCESS ? STATUS_SUCCESS : StatusOfError(error));
}

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS:
      return ERROR_SUCCESS;
    case STATUS_OBJECT_NAME_COLLISION:
      return ERROR_ALREADY_EXISTS;
    case STATUS_NOT_SAME_DEVICE:
      return ERROR_NOT_SAME_DEVICE;
    case STATUS_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case STATUS_DISK_FULL:
      return ERROR_DISK_FULL;
    case STATUS_ACCESS_DENIED:
      return ERROR_ACCESS_DENIED;
    case STATUS_OBJECT_PATH_NOT_FOUND:
      return ERROR_PATH_NOT_FOUND;
    case STATUS_OBJECT_NAME_INVALID:
      return ERROR_INVALID_NAME;
    case STATUS_INVALID_HANDLE:
      return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER:
      return ERROR_INVALID_PARAMETER;
    default:
      return 317;  // ERROR_MR_MID_NOT_FOUND
  }
}

BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, LPSECURITY_ATTRIBUTES securityAttributes) {
  if (securityAttributes) {
    platform::FailUnsupported("CreateHardLinkW", "security attributes", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::string target;
  std::string existing;
  // The new name is translated first, so when both are bad the last error is the one for
  // `fileName`.
  if (!ToLinux(fileName, target) || !ToLinux(existingFileName, existing)) return FALSE;
  // Without AT_SYMLINK_FOLLOW a link at the existing name gets the new name
  // itself, as NTFS does with a symbolic link.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, target.c_str(), 0) == 0) return TRUE;
  // Saved at once, since the lstat below may overwrite errno.
  const int error = errno;
  if (error == ENOENT) {
    struct stat st;
    // ENOENT can mean either name. lstat does not follow links, so a dangling symbolic link still
    // counts as an existing source; if the source is there, the new name's directory is what is
    // missing, and LinkError reports on `target`.
    if (::lstat(existing.c_str(), &st) != 0) return platform::files::FailPath(ENOENT, existing);
  }
  return FailWith(LinkError(error, target));
}
