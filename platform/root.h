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

// The Linux path of the machine root, read from PLATFORM_ROOT at each call
// (tests point it at a fresh directory), without a trailing slash.
std::string MachineRootPath();

// The Linux path of a file or directory below the machine root
// ("registry/machine.db", "drives.conf" ...).
std::string MachineRootFile(const std::string& relative);

// Makes a directory below the machine root, with its parents, and returns
// its Linux path. On failure sets the last error and returns an empty text.
std::string EnsureMachineRootDirectory(const std::string& relative, unsigned mode = 0755);

// The Windows paths of what the layer keeps for itself below the machine
// root and no backup should take, whether they exist yet or not, in this
// order: the folders registry (the hives), run (pipe sockets, service
// status, the mount points of network shares and their credentials files),
// protect (the data-protection machine key) and crypto (the key-container
// records), and the file protected.conf (the protected settings). Those
// that no drive covers are left out.
std::vector<std::wstring> GetPlatformStatePaths();

}  // namespace platform
