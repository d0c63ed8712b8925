// The machine root: the one directory under which the layer keeps all it
// stores on disk (registry hives, the drive map, pipe sockets, service
// status, the Windows directory, profile folders of test users in users/,
// the account files `passwd` and `group` that replace the system's when
// present, crypto/ for key container records, ProgramData and Program Files
// for the machine-wide known folders).
#pragma once

#include <string>
#include <vector>

namespace platform {

constexpr const char* kMachineRootVariable = "PLATFORM_ROOT";
constexpr const char* kDefaultMachineRoot = "/var/lib/platform-root";

// The protected deployment settings (protected_settings.h), named here
// because the machine root's list of the layer's own state holds it.
constexpr const char* kProtectedConfFile = "protected.conf";

// The Linux path of the machine root, read from PLATFORM_ROOT at each call
// (tests point it at a fresh directory), without a trailing slash.
std::string MachineRootPath();

// The Linux path of a file or directory below the machine root
// ("registry/machine.db", "drives.conf" ...).
std::string MachineRootFile(const std::string& relative);

// Makes a directory below the machine root, with its parents, and returns
// its Linux path. On failure sets the last error and returns an empty text.
std::string EnsureMachineRootDirectory(const std::string& relative, unsigned mode = 0755);

// The whole of a file below the machine root that only root can have
// written, such as the extra TLS roots a deployment trusts: no ordinary
// user may plant or change it. The file must be a regular file, not a
// symbolic link, and both it and the directory that holds it must be owned
// by root with no write bit for the group or others (a POSIX access list
// that lets anyone else write shows in the group bits, so it is refused
// too). The directory's own parents are not checked: whichever directory
// the path reaches, only root can have put the file in it.
//
// False, with `contents` empty and the last error set, otherwise:
// ERROR_FILE_NOT_FOUND when the file or its directory is missing,
// ERROR_ACCESS_DENIED when it is no regular file or its ownership or modes
// (or its directory's) are wrong, which also writes a diagnostic line
// naming the file and why, ERROR_FILE_TOO_LARGE past 16 MiB,
// ERROR_INVALID_PARAMETER for a path that names no file ("", "dir/").
bool ReadProtectedMachineFile(const std::string& relative, std::string& contents);

// The Windows paths of what the layer keeps for itself below the machine
// root and no backup should take, whether they exist yet or not, in this
// order: the folders registry (the hives), run (pipe sockets, service
// status, the mount points of network shares and their credentials files),
// protect (the data-protection machine key) and crypto (the key-container
// records), and the file protected.conf (the protected settings). Those
// that no drive covers are left out.
std::vector<std::wstring> GetPlatformStatePaths();

}  // namespace platform
