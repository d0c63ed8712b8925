// Environment strings and the Windows directory.
//
// Variables are the process environment's, looked up by name without regard
// to case as Windows does. A few variables every Windows process has are not
// in a Linux environment; the layer supplies them when the environment
// doesn't: SystemRoot and windir (the Windows directory below the machine
// root) and SystemDrive (its drive).
#pragma once

#include "platform/types.h"

#include <string>
#include <vector>

// Replaces each %NAME% by the variable's value; a name that is not set is
// left as it stands, percent signs included. Returns the characters needed,
// the terminating NUL included; when that exceeds `size` the buffer is left
// untouched (apart from being possibly unterminated) and the caller retries.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

// The value of a variable, 0 when it is not set (ERROR_ENVVAR_NOT_FOUND).
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// The Windows directory: "windows" below the machine root, as a Windows
// path. Returns its length without the NUL, or the size needed (with it)
// when the buffer is too small; 0 on failure.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);
// "system32" below the Windows directory.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

namespace platform {

// The same, as texts; empty on failure (with the last error set).
std::wstring WindowsDirectory();
std::wstring ExpandEnvironmentText(const std::wstring& text);

// The Windows paths of the system's shared temporary folders (/tmp and
// /var/tmp); those no drive covers are left out.
std::vector<std::wstring> GetSystemTemporaryPaths();

}  // namespace platform
