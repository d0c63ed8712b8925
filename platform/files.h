// Files and directories: attributes, searches, file handles and their I/O,
// moving, deleting and the path queries, on the Linux file system through
// the drive map of paths.h.
//
// Attributes as the system sees them:
//   FILE_ATTRIBUTE_DIRECTORY      a directory (or a symbolic link to one)
//   FILE_ATTRIBUTE_READONLY       the owner has no write bit
//   FILE_ATTRIBUTE_HIDDEN         the name starts with a dot
//   FILE_ATTRIBUTE_REPARSE_POINT  a symbolic link; the attributes are the
//                                 link's own, as Windows reports them.
//                                 Also a folder mount point (volumes.h):
//                                 a directory where a volume is mounted
//                                 inside a drive, with the junction tag,
//                                 as Windows marks one
//   FILE_ATTRIBUTE_ARCHIVE        every regular file (Windows sets it on
//                                 every file written, and nothing here
//                                 clears it, so a backup sees each file)
//   FILE_ATTRIBUTE_SYSTEM         a device, FIFO or socket: nothing a backup
//                                 can read as a file's data
// Times come from statx: creation from the birth time where the file system
// keeps one, else the change time; file times count 100 ns since 1601 UTC.
//
// Share modes are kept in a table of this process: an open conflicts with
// the other opens of the same file (device and inode) in this process as on
// Windows, and deleting or moving a file that an open denies delete sharing
// fails with ERROR_SHARING_VIOLATION. Other processes are not seen: Linux
// has no mandatory share locks that would make them so.
#pragma once

#include "platform/types.h"

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_READ_DATA 0x00000001u
#define FILE_WRITE_DATA 0x00000002u
#define FILE_READ_ATTRIBUTES 0x00000080u
#define FILE_WRITE_ATTRIBUTES 0x00000100u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define SYNCHRONIZE 0x00100000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

typedef enum _GET_FILEEX_INFO_LEVELS {
  GetFileExInfoStandard,
  GetFileExMaxInfoLevel
} GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

// dwReserved0 holds the reparse tag of a reparse point, as on Windows.
typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

#define FSCTL_SET_REPARSE_POINT 0x000900A4u
#define FSCTL_GET_REPARSE_POINT 0x000900A8u
#define MAXIMUM_REPARSE_DATA_BUFFER_SIZE (16u * 1024u)

// A reparse point's data as FSCTL_GET_REPARSE_POINT returns it and
// FSCTL_SET_REPARSE_POINT takes it. Offsets and lengths count bytes into
// PathBuffer, as on Windows, but a WCHAR is four bytes here (types.h): the
// buffer is an in-process structure, and a caller that stores it converts
// its names at that boundary. The names carry no NUL within their lengths;
// GET puts one after each. ReparseDataLength counts the bytes after the
// 8-byte header.
typedef struct _REPARSE_DATA_BUFFER {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  union {
    struct {
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      ULONG Flags;
      WCHAR PathBuffer[1];
    } SymbolicLinkReparseBuffer;
    struct {
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      WCHAR PathBuffer[1];
    } MountPointReparseBuffer;
    struct {
      UCHAR DataBuffer[1];
    } GenericReparseBuffer;
  };
} REPARSE_DATA_BUFFER, *PREPARSE_DATA_BUFFER;

#define REPARSE_DATA_BUFFER_HEADER_SIZE 8u

// Synchronous I/O on files takes none, and ReadFile, WriteFile and
// DeviceIoControl refuse one there; pipe handles run overlapped (pipes.h).
// LockFileEx and UnlockFileEx read the start of their byte range from
// Offset and OffsetHigh, as Windows does for every handle; hEvent must be
// null there (no asynchronous completion).
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u

// The attributes of the file itself (a symbolic link is not followed).
// A missing last component fails with ERROR_FILE_NOT_FOUND, a missing or
// non-directory component on the way with ERROR_PATH_NOT_FOUND.
DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID information);

// Searches one directory. The last component is the pattern: `*` any run,
// `?` one character, compared without case; `*.*` is every name, and a
// pattern ending in `.*` also matches the names without that extension
// (`P_*.*` finds `P_12` as well as `P_7.tmp`), as Windows matches. A pattern
// without wildcards names one entry. A directory that is not a drive's root
// lists "." and ".." first when the pattern matches them. Names come back
// escaped (paths.h). The entries are read at FindFirstFileW; the handle
// is closed with FindClose.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE find);

// Reads a whole directory in one pass, for walkers that visit every entry:
// each entry but "." and ".." goes to the visitor with its escaped name
// (paths.h) and its attribute record, in the order the directory gives
// them. With LIST_DIRECTORY_TYPES_ONLY a regular file's record comes from
// the directory entry alone (FILE_ATTRIBUTE_ARCHIVE, with hidden from its
// name; no read-only, sizes or times), so no file is looked at; directories
// and symbolic links are still looked at, to tell a folder mount or a
// link's target, as is any entry whose type the directory does not say.
// Without the flag every record is whole, as FindFirstFileW's: times,
// size, every attribute. An entry that vanishes between the read and the
// look is skipped. Fails as FindFirstFileW does for a directory that can't
// be opened (ERROR_PATH_NOT_FOUND when it is missing); an empty directory
// succeeds with no visit.
#define LIST_DIRECTORY_TYPES_ONLY 0x1u
typedef void (*PLIST_DIRECTORY_VISITOR)(void* context, LPCWSTR name, const WIN32_FILE_ATTRIBUTE_DATA* data);
BOOL ListDirectoryW(LPCWSTR directory, DWORD flags, PLIST_DIRECTORY_VISITOR visitor, void* context);

// Opens or creates a file (or, with FILE_FLAG_BACKUP_SEMANTICS, a directory;
// with FILE_FLAG_OPEN_REPARSE_POINT, a symbolic link itself). Access:
// GENERIC_READ, GENERIC_WRITE, FILE_READ_DATA, FILE_WRITE_DATA,
// FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES, DELETE, READ_CONTROL,
// SYNCHRONIZE. Flags: FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE,
// FILE_FLAG_BACKUP_SEMANTICS, FILE_FLAG_OPEN_REPARSE_POINT,
// FILE_FLAG_SEQUENTIAL_SCAN (a hint, ignored), FILE_FLAG_WRITE_THROUGH.
// Anything else (overlapped I/O, a template file) fails with
// ERROR_NOT_SUPPORTED. CREATE_ALWAYS and OPEN_ALWAYS on an existing file
// succeed with the last error ERROR_ALREADY_EXISTS. A FIFO opens without
// waiting for its other end, and reads from it never block.
//
// A pipe name (`\\.\pipe\NAME`, pipes.h) opens the client end of the pipe
// instead, with OPEN_EXISTING and at most FILE_FLAG_OVERLAPPED.
//
// CREATE_NEW makes the file or fails with ERROR_FILE_EXISTS, also when the
// name is a symbolic link (dangling or not): a link is never followed to
// make a file somewhere else.
//
// A security descriptor (security.h, "Security descriptors of new
// objects") sets the permission bits of a file this call creates: the file
// is made with none and given exactly the DACL's bits before the call
// returns, so nobody else can open it in between. As on Windows, it is
// ignored when the file exists already. A descriptor that can't be
// expressed fails the call before anything is created.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Synchronous only on files: an OVERLAPPED fails with ERROR_NOT_SUPPORTED
// (pipe handles take one, see pipes.h and completion.h). A read at
// the end of the file succeeds with 0 bytes; a write writes everything or
// fails.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);

// SetFileTime changes the access and write times (a null or zero time, or
// all ones, leaves one as it is). Linux can't set a creation time: one that
// differs from the file's own fails the call with ERROR_NOT_SUPPORTED
// before anything changes.
BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime);

typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// The open file's attributes (hidden from the name it was opened by), times,
// size, link count, and its device and inode as the volume serial number
// and file index; on any file handle, whatever its access.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime);

typedef enum _FILE_INFO_BY_HANDLE_CLASS {
  FileBasicInfo = 0,
} FILE_INFO_BY_HANDLE_CLASS;

// Times are file times (100 ns since 1601 UTC) in LARGE_INTEGERs.
typedef struct _FILE_BASIC_INFO {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  DWORD FileAttributes;
} FILE_BASIC_INFO, *PFILE_BASIC_INFO;

// FileBasicInfo only (any other class fails with ERROR_NOT_SUPPORTED), on a
// handle with FILE_WRITE_ATTRIBUTES or GENERIC_WRITE (ERROR_ACCESS_DENIED
// otherwise); a buffer smaller than FILE_BASIC_INFO fails with
// ERROR_BAD_LENGTH. Every argument is checked before anything changes.
//
// Times: 0 leaves a time as it is. The access and write times are set, and
// a creation time is taken, as SetFileTime does (the file's own creation
// time is accepted, another fails with ERROR_NOT_SUPPORTED). Linux can't
// set the change time either: any ChangeTime but 0 fails with
// ERROR_NOT_SUPPORTED, as do negative times (Windows' -1 and -2, which stop
// and resume the system's own updates for the handle).
//
// FileAttributes: 0 leaves the attributes as they are; otherwise they are
// the file's whole set (FILE_ATTRIBUTE_NORMAL alone: none). Read-only,
// hidden, system, archive, temporary and not-content-indexed may be given
// (FILE_ATTRIBUTE_NORMAL too); any other attribute fails with
// ERROR_NOT_SUPPORTED. Only read-only is kept, in the write bits, as the
// attributes are read: given, the file loses every write bit (owner, group
// and others); not given, the owner gets its write bit back (the group's
// and others' bits stay as they are). The other five have no place in a
// Linux file system: they are accepted without an error and not kept, so
// the attributes read afterwards are what they always are (hidden follows
// the name's leading dot, archive marks every regular file, system a
// device, FIFO or socket). A directory keeps its permission bits (on
// Windows read-only does not stop anyone from adding to a directory); a
// symbolic link opened itself (FILE_FLAG_OPEN_REPARSE_POINT) has none of
// its own, so read-only fails on it with ERROR_NOT_SUPPORTED.
//
// The times are set first, then the permission bits, both on the file the
// handle holds: a name swapped for another file or a symbolic link since
// the open is never followed.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID information,
                                DWORD bufferSize);

// Renames a file or directory. Without MOVEFILE_REPLACE_EXISTING an
// existing target fails with ERROR_ALREADY_EXISTS; a directory is never
// replaced (ERROR_ACCESS_DENIED). Across file systems a file (or symbolic
// link) is copied, with its times and mode, when MOVEFILE_COPY_ALLOWED is
// given, else ERROR_NOT_SAME_DEVICE; a directory always fails so.
// MOVEFILE_WRITE_THROUGH flushes the data and the target's directory
// before returning.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);

// Deletes a file or a symbolic link (never its target). A directory or a
// read-only file fails with ERROR_ACCESS_DENIED, as on Windows.
BOOL DeleteFileW(LPCWSTR fileName);
// A security descriptor sets the new directory's permission bits as for
// CreateFileW: it is made with none and then given exactly the DACL's.
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
// Removes an empty directory, or a symbolic link to a directory (a
// junction) without touching its target. Anything else: ERROR_DIRECTORY;
// a drive's root: ERROR_ACCESS_DENIED.
BOOL RemoveDirectoryW(LPCWSTR pathName);

// The buffer protocol of these three: the length without the NUL on
// success; when the buffer is too small, the size it needs with the NUL.
// GetFullPathNameW resolves lexically (the file need not exist) and keeps
// a trailing separator. GetLongPathNameW returns the path as given once it
// exists: long and short names are the same here.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);
// TMPDIR (or /tmp) as a Windows path with a trailing backslash.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// The process's working directory as a Windows path (buffer protocol as
// above, sizes in characters); 0 with the last error on failure.
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes);

// File-system controls on a file handle; any other code, or an OVERLAPPED,
// fails with ERROR_NOT_SUPPORTED.
//
// FSCTL_GET_REPARSE_POINT, on a symbolic link opened with
// FILE_FLAG_OPEN_REPARSE_POINT: a link to a directory reads as a junction
// (IO_REPARSE_TAG_MOUNT_POINT), any other as IO_REPARSE_TAG_SYMLINK with
// Flags 0 (the names are absolute). The substitute name is "\??\" and the
// target's Windows path, the print name the Windows path alone. On a folder
// mount point (a directory, FILE_FLAG_BACKUP_SEMANTICS) it reads as the
// mount manager writes one: IO_REPARSE_TAG_MOUNT_POINT, the substitute name
// "\??\Volume{…}\" of the mounted volume and an empty print name. Another
// handle fails with ERROR_NOT_A_REPARSE_POINT. A buffer that can't hold the
// 8-byte header fails with ERROR_INSUFFICIENT_BUFFER; one that holds the
// header but not all gets what fits and ERROR_MORE_DATA.
//
// FSCTL_SET_REPARSE_POINT, with a junction buffer on a handle of an empty
// directory opened for writing (FILE_FLAG_BACKUP_SEMANTICS): the directory
// is replaced by a symbolic link to the target's Linux path. Every offset
// and length is checked against the sizes given, never read past them:
// a buffer that does not add up fails with ERROR_INVALID_REPARSE_DATA.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// Byte-range locks, on Linux open-file-description locks: they belong to the
// handle, as on Windows, so two handles conflict whether they are in one
// thread, two threads or two processes, and closing the handle releases its
// locks. The range starts at the OVERLAPPED's offset; a range reaching past
// the largest Linux offset (2^63 - 1), such as the whole-file lock of
// 0xFFFFFFFF:0xFFFFFFFF bytes from 0, covers every offset from its start.
// An offset from 2^63 on, or a range of no bytes, fails with
// ERROR_NOT_SUPPORTED.
//
// LOCKFILE_EXCLUSIVE_LOCK asks for an exclusive lock (the handle needs write
// access here, as Linux locks for writing only through a writable
// descriptor), else a shared one (the handle needs read access); without
// LOCKFILE_FAIL_IMMEDIATELY the call waits until the range is free, with it
// a conflict fails at once with ERROR_LOCK_VIOLATION. A request that
// overlaps an exclusive lock of the same handle, or an exclusive request
// that overlaps any lock of it, fails with ERROR_LOCK_VIOLATION at once,
// with or without the flag (waiting for itself would never end). Shared
// locks of one handle that overlap can't be held apart (Linux merges what
// Windows counts): ERROR_NOT_SUPPORTED. UnlockFileEx must name exactly a
// range the handle locked (ERROR_NOT_LOCKED otherwise).
//
// The locks are advisory: ReadFile and WriteFile through other handles are
// not stopped by them, so the programs that share a file lock before they
// touch the ranges they agree on.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesToLockLow, DWORD bytesToLockHigh,
                LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesToUnlockLow, DWORD bytesToUnlockHigh,
                  LPOVERLAPPED overlapped);
