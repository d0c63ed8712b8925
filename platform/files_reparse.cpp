// Reparse points through DeviceIoControl: symbolic links and folder mount
// points read as junctions or symbolic links, and an empty directory made
// a junction.
#include "platform/files.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/files_internal.h"
#include "platform/filter_device_internal.h"
#include "platform/paths.h"
#include "platform/volumes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::FailWith;
using platform::files::AbsoluteOf;
using platform::files::FileObject;
using platform::files::ParentOf;

constexpr size_t kHeaderSize = REPARSE_DATA_BUFFER_HEADER_SIZE;
constexpr size_t kMountPointFields = 8;  // four USHORTs
constexpr size_t kSymbolicLinkFields = 12;  // four USHORTs and the flags
constexpr wchar_t kNtPrefix[] = L"\\??\\";

// The memcpy helpers work at any alignment, in the machine's byte order. They check no bounds: the
// caller must know that the bytes at that offset exist.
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
  // readlinkat neither adds a NUL nor reports truncation, so a completely filled buffer is taken
  // as a target that was cut off.
  if (static_cast<size_t>(length) >= buffer.size()) return FailWith(ERROR_FILENAME_EXCED_RANGE, false);
  target.assign(buffer.data(), static_cast<size_t>(length));
  // A relative target counts from the link's own folder: b in /x/link becomes /x/b. Parts such as
  // .. stay in the text.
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

// Works out what the handle holds and builds the complete data before looking at the caller's
// buffer, so an object that is no reparse point fails as such even when the buffer is too small.
BOOL GetReparsePoint(const FileObject& file, LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned) {
  struct stat st;
  // The empty path and these flags examine the opened object itself, so a link is seen as a link
  // and not as its target.
  if (::fstatat(file.Fd(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    return FailWith(platform::Win32ErrorFromErrno(errno));
  DWORD tag = 0;
  std::wstring substituteName, printName;
  std::wstring volumeGuidPath;
  if (S_ISDIR(st.st_mode) && platform::FolderMountVolume(AbsoluteOf(file.Path()), volumeGuidPath)) {
    // A folder mount point, as Windows' mount manager writes it: the
    // volume's GUID path in the native namespace, no print name.
    tag = IO_REPARSE_TAG_MOUNT_POINT;
    substituteName = kNtPrefix + volumeGuidPath.substr(4);
  } else {
    if (!S_ISLNK(st.st_mode)) return FailWith(ERROR_NOT_A_REPARSE_POINT);
    std::string target;
    if (!LinkTarget(file, target)) return FALSE;
    if (!platform::LinuxPathToWindows(target, printName)) {
      platform::FailUnsupported("DeviceIoControl", "reading a link whose target lies on no drive", ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    substituteName = kNtPrefix + printName;
    struct stat targetStat;
    // stat follows the link, so the tag depends on where it leads now: an existing directory reads
    // as a junction, a file or a dangling target as a symbolic link.
    const bool directory = ::stat(file.Path().c_str(), &targetStat) == 0 && S_ISDIR(targetStat.st_mode);
    tag = directory ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
  }
  const size_t fields = tag == IO_REPARSE_TAG_MOUNT_POINT ? kMountPointFields : kSymbolicLinkFields;
  // Must come before ReparseData: within this limit the lengths and offsets fit the 16-bit fields
  // they are cast to.
  if (kHeaderSize + fields + (substituteName.size() + printName.size() + 2) * sizeof(WCHAR) >
      MAXIMUM_REPARSE_DATA_BUFFER_SIZE)
    return FailWith(ERROR_FILENAME_EXCED_RANGE);
  const std::vector<unsigned char> data = ReparseData(tag, substituteName, printName);

  if (outBufferSize < kHeaderSize || !outBuffer) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  // A short buffer still gets what fits: with 44 bytes of data and room for 20, it receives 20,
  // bytesReturned says 20 and the call fails with ERROR_MORE_DATA. The header is always among
  // them, so the caller can work out the full size.
  const size_t copied = std::min<size_t>(data.size(), outBufferSize);
  std::memcpy(outBuffer, data.data(), copied);
  *bytesReturned = static_cast<DWORD>(copied);
  if (copied < data.size()) return FailWith(ERROR_MORE_DATA);
  return TRUE;
}

// One name of a junction buffer: offset and length in bytes into the path
// area, both inside it and whole characters.
bool ReadName(const unsigned char* pathArea, size_t areaBytes, uint16_t offset, uint16_t length, std::wstring& name) {
  if (offset % sizeof(WCHAR) != 0 || length % sizeof(WCHAR) != 0) return false;
  // Added as size_t, the sum can't wrap at 16 bits. In an area of 28 bytes, offset 18 with length
  // 8 ends at 26 and passes; offset 24 ends at 32 and fails.
  if (static_cast<size_t>(offset) + length > areaBytes) return false;
  name.assign(length / sizeof(WCHAR), L'\0');
  std::memcpy(&name[0], pathArea + offset, length);
  return true;
}

// Puts a symbolic link in the place of the empty directory the handle holds. The buffer is checked
// and the target converted before the directory is touched, so malformed data changes nothing on
// disk.
BOOL SetReparsePoint(const FileObject& file, LPVOID inBuffer, DWORD inBufferSize) {
  if (!inBuffer || inBufferSize < kHeaderSize) return FailWith(ERROR_INVALID_REPARSE_DATA);
  const auto* in = static_cast<const unsigned char*>(inBuffer);
  const uint32_t tag = GetU32(in, 0);
  const size_t dataLength = GetU16(in, 4);
  if (kHeaderSize + dataLength > inBufferSize) return FailWith(ERROR_INVALID_REPARSE_DATA);
  if (tag != IO_REPARSE_TAG_MOUNT_POINT) {
    platform::FailUnsupported("DeviceIoControl", "setting a reparse point other than a junction",
                              ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Keeps the subtraction for areaBytes from wrapping to a huge size. With the earlier check of
  // dataLength against the buffer, it also keeps the four fields at bytes 8 to 15 inside the
  // input.
  if (dataLength < kMountPointFields) return FailWith(ERROR_INVALID_REPARSE_DATA);
  const unsigned char* pathArea = in + kHeaderSize + kMountPointFields;
  const size_t areaBytes = dataLength - kMountPointFields;
  std::wstring substitute, print;
  if (!ReadName(pathArea, areaBytes, GetU16(in, 8), GetU16(in, 10), substitute) ||
      !ReadName(pathArea, areaBytes, GetU16(in, 12), GetU16(in, 14), print))
    return FailWith(ERROR_INVALID_REPARSE_DATA);
  const std::wstring prefix = kNtPrefix;
  if (substitute.compare(0, prefix.size(), prefix) != 0 || substitute.size() == prefix.size())
    return FailWith(ERROR_INVALID_REPARSE_DATA);
  const std::wstring windowsTarget = substitute.substr(prefix.size());
  if (windowsTarget.size() < 2 || windowsTarget[1] != L':') return FailWith(ERROR_INVALID_REPARSE_DATA);
  std::string target;
  if (!platform::WindowsPathToLinux(windowsTarget, target)) return FALSE;

  if (!file.IsDirectory()) return FailWith(ERROR_NOT_A_REPARSE_POINT);
  if (!file.CanWriteAttributes() && !file.CanWrite()) return FailWith(ERROR_ACCESS_DENIED);
  // The path must still name the directory the handle holds, so the link
  // never replaces some other directory moved there since the open.
  struct stat held, named;
  if (::fstat(file.Fd(), &held) != 0 || ::lstat(file.Path().c_str(), &named) != 0)
    return FailWith(platform::Win32ErrorFromErrno(errno));
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return FailWith(ERROR_FILE_NOT_FOUND);
  // rmdir itself refuses a directory with entries, which is the test for emptiness. It has to go
  // first, because symlink fails on an existing name.
  if (::rmdir(file.Path().c_str()) != 0)
    return FailWith(errno == EEXIST || errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : platform::Win32ErrorFromErrno(errno));
  if (::symlink(target.c_str(), file.Path().c_str()) != 0) {
    // Saved before mkdir can overwrite it, so the caller learns why symlink failed.
    const int error = errno;
    ::mkdir(file.Path().c_str(), held.st_mode & 07777);  // put the empty directory back
    return FailWith(platform::Win32ErrorFromErrno(error));
  }
  return TRUE;
}

}  // namespace

using platform::files::FileFromHandle;

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
  if (overlapped) {
    platform::FailUnsupported("DeviceIoControl", "overlapped I/O", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Asked before FileFromHandle, and handed the caller's own bytesReturned, which may still be
  // null here.
  if (platform::filterdevice::IsFilterDeviceHandle(device))
    return platform::filterdevice::FilterDeviceControl(device, ioControlCode, inBuffer, inBufferSize, outBuffer,
                                                       outBufferSize, bytesReturned);
  std::shared_ptr<FileObject> file = FileFromHandle(device);
  if (!file) return FALSE;
  DWORD ignored = 0;
  // Lets GetReparsePoint store the count without a null test. Starting from 0, a failed call
  // reports no bytes unless part of the data was copied.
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

