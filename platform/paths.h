// Paths, drives and names: the base that the layer's file functions stand on.
//
// Inside the system every path is a Windows path. The drive map says which
// Linux directory each drive letter stands for; the translation functions
// here turn a Windows path into the Linux path to call with, and a Linux
// path (a directory listing, the current directory) back into the Windows
// path the system sees.
//
// The drive map is the text file `drives.conf` in the machine root, one
// mapping a line:
//
//   # comment
//   C: /
//   Q: /srv/backup source
//
// a drive letter (either case), a colon, white space, and then the rest of
// the line verbatim as the Linux directory (it may hold spaces). Blank lines
// and lines starting with `#` are ignored; a malformed line is ignored with
// a diagnostic line; when a letter appears twice, the later line holds. The
// directory must be absolute and is normalised lexically. C: is `/` unless
// the file maps it elsewhere, so C: always exists.
//
// Map order is letter order, A to Z. The volume table numbers its volumes
// (\Device\HarddiskVolumeN) in this order, so it is part of the contract.
//
// Names: a Linux name may hold characters no Windows name can (`\ : * ? " <
// > |` and the control characters 1 to 31) and bytes that are not UTF-8.
// Each such character becomes U+F000 plus its code and each such byte
// U+F200 plus the byte, and back again on the way out, so every path inside
// the system is a valid Windows path. Two Linux names that differ only in
// case stay two names: nothing here folds case.
#pragma once

#include <string>
#include <vector>

namespace platform {

constexpr const char* kDriveMapFile = "drives.conf";

struct DriveMapping {
  wchar_t letter;         // upper case, L'A' to L'Z'
  std::string linuxRoot;  // absolute, normalised, no trailing slash but for "/"
};

// The drive map in letter order. Parsed once and cached; re-read when the
// machine root changes or drives.conf is replaced or rewritten (its inode,
// size or modification time differs). Safe to call from any thread.
std::vector<DriveMapping> GetDriveMap();

// While one lives, the calling thread's drive map (GetDriveMap and every
// path translation) is the one the first of them read, instead of each
// looking at drives.conf again: for work that translates many paths at one
// moment (the placing of a batch of restored files), where a change of the
// map in the middle of it would make one answer disagree with the next
// anyway. The thread's own changes of the map (SetDriveMapping,
// RemoveDriveMapping) are seen at once. Scopes nest; the outermost one's end
// lets the next call look again. Another thread's calls are not affected.
class DriveMapScope {
 public:
  DriveMapScope();
  ~DriveMapScope();
  DriveMapScope(const DriveMapScope&) = delete;
  DriveMapScope& operator=(const DriveMapScope&) = delete;
};

// Maps a drive letter (either case) to a Linux directory, replacing the
// letter's line in drives.conf or adding one; comments and other lines stay.
// The file is replaced atomically (a temporary file renamed over it), so a
// reader never sees half a map. The directory need not exist yet.
// Fails with ERROR_INVALID_DRIVE for a character that is not a letter and
// ERROR_INVALID_PARAMETER for a directory that is not absolute or holds a
// line end or NUL (the file could not store it).
bool SetDriveMapping(wchar_t letter, const std::string& linuxRoot);

// Removes the letter's line from drives.conf. Fails with
// ERROR_PATH_NOT_FOUND when the file has none. Removing C: brings back its
// default, `/`.
bool RemoveDriveMapping(wchar_t letter);

// One Linux path component as the system sees it. The reverse of
// WindowsNameToLinux for every Linux name except one that already holds
// U+F000 plus an escaped code or U+F280..U+F2FF: such a private-use
// character passes through unchanged and comes back as the character or
// byte it stands for (the convention's own ambiguity).
std::wstring LinuxNameToWindows(const std::string& name);

// One Windows path component as its Linux name: the escapes above undone,
// everything else encoded as UTF-8. A value that is no Unicode character
// (a surrogate, above U+10FFFF) becomes U+FFFD; the path functions refuse
// such names before they get here. Never yields '/' or a NUL byte.
std::string WindowsNameToLinux(const std::wstring& name);

// A Windows path as the Linux path to call with. Both `\` and `/` separate;
// `X:`, `X:\` and `\\?\X:\` name drive X's root; `\dir` is on the drive of
// the current directory; `X:dir` is relative to the current directory when
// that lies on X, else to X's root (as on Windows); other relative paths
// stay relative, unless `..` climbs above their start, then they are taken
// from the current directory so that `..` can never leave a drive's root.
// `.` and `..` are resolved lexically and clamp at the root (`Q:\..\x` is
// `Q:\x`); a trailing separator is dropped. Trailing dots and spaces are
// kept, since Linux names may end in them.
//
// Fails (last error set) with ERROR_PATH_NOT_FOUND for an empty path, a
// drive the map does not name, or a current directory on no drive;
// ERROR_INVALID_NAME for a character no Windows name may hold (NUL, control
// characters, `" * : < > ? |`, a non-character value): wildcards are for the
// caller to split off first; ERROR_NOT_SUPPORTED (with a diagnostic line)
// for UNC paths, `\\.\` device paths and other `\\?\` forms such as volume
// GUID paths.
bool WindowsPathToLinux(const std::wstring& windowsPath, std::string& linuxPath);

// An absolute Linux path as the Windows path the system sees: normalised
// lexically, on the drive whose root is its longest leading run of whole
// components (the first such drive in map order when two share a root),
// each component escaped. A drive's root itself is `X:\`.
// Fails with ERROR_INVALID_PARAMETER for a relative path, ERROR_INVALID_NAME
// for a path holding a NUL byte, and ERROR_PATH_NOT_FOUND when no drive
// covers the path.
bool LinuxPathToWindows(const std::string& linuxPath, std::wstring& windowsPath);

// A Linux path as the Windows path on one given drive, `X:\` and the
// escaped components below the drive's root, even where another drive's
// root lies deeper: for a path whose Windows form named its drive, so that
// resolving never moves it to another drive (C: is the whole tree). False,
// with no last error, when the path does not lie on that drive.
bool LinuxPathToWindowsOnDrive(const DriveMapping& drive, const std::string& linuxPath, std::wstring& windowsPath);

// The Linux path a Windows path names with every link on the way resolved
// (realpath): what a folder really is, to compare two folders whatever
// links or drives name them. Fails (last error set) as WindowsPathToLinux
// does, or as the system does for a path that does not exist.
bool RealLinuxPath(const std::wstring& windowsPath, std::string& realPath);

// The components of a Linux path with `.` and `..` resolved lexically; `..`
// at the root stays at the root, as Linux itself does. The path is read as
// absolute: a relative one is made absolute by its caller first.
std::vector<std::string> LinuxPathComponents(const std::string& linuxPath);

// The path those components make: `/` for none, else `/` before each.
std::string NormaliseLinuxPath(const std::string& linuxPath);

// A name as /proc/self/mountinfo and /proc/swaps write it, with a blank,
// tab, line end or backslash as a backslash and three octal digits, back in
// its own bytes.
std::string UnescapeProcText(const std::string& field);

// Whether the character separates the components of a Windows path.
inline bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace platform
