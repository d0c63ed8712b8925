// The machine's protected deployment settings: protected.conf in the
// machine root, which holds the secrets a deployment is given (data
// protection is in protect.h).
#pragma once

#include "platform/root.h"
#include "platform/types.h"

#include <string>

namespace platform {

// protected.conf: deployment secrets of the machine, in the machine root.
// One `name=value` a line; blank lines and lines starting with `#` are
// ignored, white space around the name is dropped, the value is everything
// after the first '=' up to the line end, and a later line wins. It holds
// the stored-value key ("storedvalue.key", 56 printable characters other
// than space and '=') and IV ("storedvalue.iv", 8 decimal digits). Its name,
// kProtectedConfFile, is in root.h with the rest of the machine root's
// layout.
constexpr const wchar_t* kStoredValueKeySetting = L"storedvalue.key";
constexpr const wchar_t* kStoredValueIvSetting = L"storedvalue.iv";

// The value of a protected setting, read at this call. The file must be a
// regular file owned by root with mode 0640 or stricter, and a group that
// can read it must be the program group (system.conf's `program.group` when
// that names a group, else root's group); anything else is refused with
// ERROR_ACCESS_DENIED and a diagnostic line. A process that may not open the
// file fails with ERROR_ACCESS_DENIED, a missing file or name with
// ERROR_FILE_NOT_FOUND.
//
// A caller that acts as root (a thread impersonating another user does not)
// first makes sure the stored-value key and IV are there: when the file or
// either entry is missing it draws them (getrandom) and adds them, once
// across all processes. A new file is published whole with a hard link,
// owned by root with the program group and mode 0640; an existing one is
// completed under an exclusive lock on it and replaced by a rename, keeping
// its owner, group and mode. Other callers never make them.
BOOL ReadProtectedSetting(const wchar_t* name, std::wstring& value);

// The program group: the group of the programs that share the service's
// files besides root (system.conf's `program.group` when that names a
// group, else root's group).
DWORD GetProgramGroupId();  // a Linux group id

}  // namespace platform
