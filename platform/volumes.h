// Volumes: the drives of the drive map and the Linux mounts inside them, as
// the system's volume functions and the native symbolic-link calls see them.
//
// The volume table, read afresh at each call:
// - Each drive of the map is a volume, numbered \Device\HarddiskVolumeN in
//   map order from 1. Two drives with the same root are one volume with two
//   drive paths.
// - Each Linux mount point (from /proc/self/mountinfo) strictly below a
//   drive's root, that is a directory and not a kernel pseudo file system
//   (proc, sysfs, cgroup, devpts, ...: no data a backup could take), is a
//   further volume, numbered after the drives in mount order. Its path names
//   are its folder mount paths (`Q:\inner\`) on every drive that holds it.
//   A drive's root that is itself such a mount point stays the drive's one
//   volume and gains the folder paths.
// - A folder mount point is a reparse point, as on Windows: its attributes
//   carry FILE_ATTRIBUTE_REPARSE_POINT and its reparse data names the
//   mounted volume (files.h). A drive's root never is one.
// - A volume's GUID path may stand where a drive root does, also with
//   folders below it (`\\?\Volume{…}\inner\`): the functions here
//   resolve it through the volume's directory.
// - Paths are compared lexically, component by component, with the mount
//   table's spelling; junctions are symbolic links and are not followed.
// - The GUID of a volume (`\\?\Volume{…}\`) is a name-based one: two 64-bit
//   FNV-1a hashes of its Linux root path, marked as a version 8 (custom)
//   UUID, so it is the same in every process and after every restart for
//   as long as the volume stands for the same directory. The serial number
//   is the GUID's first 32 bits.
// - The file-system name is the Linux type that statfs reports ("ext4",
//   "tmpfs", "xfs", "btrfs", "nfs", "cifs", "overlay" ...), the mount
//   table's type name for a magic number not in our list.
// - The drive type is DRIVE_REMOTE for a network file system (NFS, SMB,
//   Ceph, AFS, 9P, SSHFS ...), DRIVE_REMOVABLE when the mount that holds the
//   volume's root is under /media or /run/media (where desktops mount
//   removable media), DRIVE_FIXED otherwise; DRIVE_NO_ROOT_DIR for a drive
//   whose directory is missing.
// - Volumes have no label: the name GetVolumeInformationW gives is empty.
#pragma once

#include "platform/exports.h"
#include "platform/types.h"

#include <string>
#include <vector>

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080u

#define ERROR_DIR_NOT_ROOT 144L

#define STATUS_INVALID_HANDLE static_cast<NTSTATUS>(0xC0000008L)
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000DL)
#define STATUS_BUFFER_TOO_SMALL static_cast<NTSTATUS>(0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH static_cast<NTSTATUS>(0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID static_cast<NTSTATUS>(0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND static_cast<NTSTATUS>(0xC0000034L)

#define SYMBOLIC_LINK_QUERY 0x0001u
#define OBJ_CASE_INSENSITIVE 0x00000040u

// A bit for each drive of the map, bit 0 for A:.
DWORD GetLogicalDrives();
// "C:\", "Q:\" ... each NUL-terminated, then one more NUL. Returns the
// length without the last NUL, or the size needed with it when the buffer
// is too small.
DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer);
// For a drive ("Q:", "Q:\") or a folder mount path ("Q:\inner\"); null is
// the current directory's drive. Anything else is DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeW(LPCWSTR rootPathName);

// "Q:" or "Volume{…}" to the volume's device, as a list ending in two NULs;
// returns the characters stored. A null name (every DOS device) fails with
// ERROR_NOT_SUPPORTED; an unknown one with ERROR_FILE_NOT_FOUND; a buffer
// too small with ERROR_INSUFFICIENT_BUFFER.
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD maxCharacters);

// The volumes' GUID paths in number order, each with its trailing
// backslash. A buffer too small fails with ERROR_FILENAME_EXCED_RANGE; the
// end with ERROR_NO_MORE_FILES.
HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD bufferLength);
BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD bufferLength);
BOOL FindVolumeClose(HANDLE findVolume);

// The folder mount points on a volume (named by its GUID path with the
// trailing backslash), each relative to the volume's root with a trailing
// backslash (`inner\`): the folder paths of the other volumes whose
// nearest enclosing mount path is one of this volume's (a drive root of it
// or one of its own folder paths). A volume with none fails with
// ERROR_NO_MORE_FILES, as does the end of the search; a buffer too small
// with ERROR_FILENAME_EXCED_RANGE, leaving the search where it is; a name
// that is no GUID path with ERROR_INVALID_NAME.
HANDLE FindFirstVolumeMountPointW(LPCWSTR rootPathName, LPWSTR volumeMountPoint, DWORD bufferLength);
BOOL FindNextVolumeMountPointW(HANDLE findVolumeMountPoint, LPWSTR volumeMountPoint, DWORD bufferLength);
BOOL FindVolumeMountPointClose(HANDLE findVolumeMountPoint);

// The drive roots of the volume first, then its folder mount paths, each
// NUL-terminated, then one more NUL. When the buffer is too small: FALSE,
// ERROR_MORE_DATA and the size needed in *returnLength.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR volumePathNames, DWORD bufferLength,
                                      PDWORD returnLength);
// The GUID path of the volume mounted at a drive root or a folder mount
// path (with its trailing backslash). A directory where no volume is
// mounted fails with ERROR_NOT_A_REPARSE_POINT.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength);
// The mount path that holds a path (which need not exist): the deepest
// folder mount path above it on its drive, else the drive's root; with a
// trailing backslash. A path below a volume's GUID path gives that GUID path
// followed by the folders down to the deepest volume mounted on the way
// (`\\?\Volume{…}\` or `\\?\Volume{…}\inner\`); an unknown volume
// fails with ERROR_FILE_NOT_FOUND. A UNC path gives its share, read from the
// text alone (`\\server\share\`; the layer never reaches the network): a
// server or share name that is missing fails with ERROR_INVALID_NAME.
BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength);
// For a drive root, a folder mount path or a GUID path, each with its
// trailing backslash (null: the current drive). A directory that is no
// volume's root fails with ERROR_DIR_NOT_ROOT; a name or file-system-name
// buffer too small with ERROR_INSUFFICIENT_BUFFER.
BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize);

// The object namespace's links to volumes: "\??\Q:", "\DosDevices\Q:" and
// "\GLOBAL??\Q:" name the drive's device, "\??\Volume{…}" the volume's.
// A device name ("\Device\HarddiskVolumeN") is an object but no link:
// STATUS_OBJECT_TYPE_MISMATCH. Names compare without case; an unknown one
// is STATUS_OBJECT_NAME_NOT_FOUND; a root directory handle is not
// supported (STATUS_NOT_IMPLEMENTED). The query gives the target's length
// in bytes (of four-byte WCHARs, see types.h) and a NUL when there is room;
// *returnedLength is the size needed with the NUL, STATUS_BUFFER_TOO_SMALL
// when MaximumLength can't hold the target.
NTSTATUS NtOpenSymbolicLinkObject(PHANDLE linkHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS NtQuerySymbolicLinkObject(HANDLE linkHandle, PUNICODE_STRING linkTarget, PULONG returnedLength);
NTSTATUS NtClose(HANDLE handle);

namespace platform {

// For the layer's file functions: true when a Linux directory (absolute,
// normalised lexically) is a folder mount point, the root of a volume that
// is mounted inside a drive and is no drive's root itself; `guidPath` is
// then that volume's GUID path (`\\?\Volume{…}\`).
bool FolderMountVolume(const std::string& linuxDirectory, std::wstring& guidPath);

// The Windows paths of the mount points of pseudo file systems (proc,
// sysfs, devtmpfs, devpts, cgroup, debugfs and their kind: file systems
// that hold the kernel's state rather than files), from
// /proc/self/mountinfo, together with /proc, /sys, /dev and /run whether
// mounted or not; those that no drive covers are left out. In mount order,
// each once.
std::vector<std::wstring> GetPseudoFileSystemPaths();

// One volume of the volume table with the Linux mount that holds its root
// (the deepest mount point at or above it), for the change monitor, which
// watches whole file systems and names what changed by volume.
struct VolumeRoot {
  std::wstring device;      // \Device\HarddiskVolumeN
  std::string linuxRoot;    // lexically normalised
  std::string holderPoint;  // the mount point of the file system that holds the root
  std::string holderType;   // that mount's type ("ext4", "nfs", "fuse.sshfs", "overlay" ...)
};
// The volume table in number order.
std::vector<VolumeRoot> GetVolumeRoots();

// While one lives, the calling thread's volume functions share the table
// the first of them read, instead of each looking at the drive map and the
// mount table again: for work that asks many of them at one moment (a
// rebuild of a caller's own volume table, a pass over a few files), where a
// change in the middle of it would make one answer disagree with the next
// anyway. Scopes nest; the outermost one's end lets the next call look
// again. Another thread's calls are not affected.
class VolumeLookupScope {
 public:
  VolumeLookupScope();
  ~VolumeLookupScope();
  VolumeLookupScope(const VolumeLookupScope&) = delete;
  VolumeLookupScope& operator=(const VolumeLookupScope&) = delete;
};

}  // namespace platform
