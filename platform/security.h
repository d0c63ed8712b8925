// Identities: Linux users as Windows SIDs, and the privileges a process holds.
//
// uid 0 is the local system account S-1-5-18; any other uid is
// S-1-5-21-<a>-<b>-<c>-<uid>, where a, b and c are the machine SID's three
// 32-bit numbers, drawn once per machine root and kept in the file
// `machine.sid` there ("S-1-5-21-<a>-<b>-<c>" and a line end, mode 0644).
//
// A privilege is held when the process has the matching capabilities in its
// effective set: SeBackupPrivilege is CAP_DAC_READ_SEARCH, SeRestorePrivilege
// is CAP_DAC_OVERRIDE with CAP_CHOWN and CAP_FOWNER.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

constexpr const char* kMachineSidFile = "machine.sid";
constexpr const wchar_t* kLocalSystemSid = L"S-1-5-18";

// "S-1-5-21-<a>-<b>-<c>" of the current machine root, made on first use.
// Every process of one machine root sees the same text: the first one to get
// there publishes the file whole (a hard link of a finished file), the others
// read it. On failure sets the last error and returns an empty text.
std::wstring MachineSidPrefix();

// The SID text of a uid; empty (last error set) when the machine SID is not
// available.
std::wstring UserSidString(uint32_t uid);

// The SID text of the calling user: the one function that decides who "the
// caller" is (the effective uid; impersonation will change it here only).
std::wstring CurrentUserSidString();

// The uid a SID text stands for on this machine (case of the leading "S" is
// ignored); false for a SID of another machine, a group or a malformed text.
bool UidFromSidString(const std::wstring& sid, uint32_t& uid);

// Whether the process holds the backup or the restore privilege now.
bool HoldsBackupPrivilege();
bool HoldsRestorePrivilege();

}  // namespace platform
