// The Win32 registry on SQLite hive files under the machine root.
//
// Hives: HKLM is registry/machine.db; each user's hive is
// registry/users/<SID>.db and appears under HKU\<SID>; HKCU is the calling
// user's hive; HKCR is a view of HKLM\Software\Classes. Key and value names
// compare without regard to case and keep their case; enumeration is in
// name order. Every change is one SQLite transaction with a busy time-out,
// so several processes may write one hive at once without losing anything,
// and change notifications reach the waiters of every process.
//
// HKU lists the SIDs whose hive files exist and the hives loaded there.
// HKEY_PERFORMANCE_DATA, HKEY_CURRENT_CONFIG and HKEY_DYN_DATA have no store
// here: every call on them fails with ERROR_NOT_SUPPORTED and a diagnostic
// line. A hive that has no file yet reads as empty; its file is made by the
// first change.
//
// Access: a key handle carries the rights it was opened with (a KEY_READ
// handle refuses RegSetValueExW with ERROR_ACCESS_DENIED), and opening asks
// the hive file: machine.db is root's with mode 0644, so every user reads
// HKLM and only root changes it; a user's hive is that user's, mode 0600.
// A key of HKLM may grant a group the setting of some or all of its values
// (platform::GrantMachineKeyValues): those values live in a file of their
// own that the group may write, and nothing else of HKLM changes for it.
// REG_OPTION_BACKUP_RESTORE grants what the process's backup and restore
// privileges allow, whatever it asked for (ERROR_PRIVILEGE_NOT_HELD without
// either). A handle whose key was deleted, here or in another process, fails
// with ERROR_KEY_DELETED. Volatile keys and registry links are not supported.
//
// The 64-bit and 32-bit views are one tree. Strings are wide (wchar_t);
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ data are stored, sized and returned
// in WCHAR units as a Windows program expects: data sizes are byte counts
// of WCHAR arrays. Every value's data is kept exactly as given.
#pragma once

#include "platform/security.h"
#include "platform/types.h"

#include <string>
#include <vector>

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000004u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000005u)))
#define HKEY_DYN_DATA (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000006u)))

// Access rights.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                                                 \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | \
    KEY_CREATE_LINK) &                                                                                                 \
   ~SYNCHRONIZE)

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Key creation options and dispositions.
#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_OPTION_CREATE_LINK 0x2u
#define REG_OPTION_BACKUP_RESTORE 0x4u
#define REG_OPTION_OPEN_LINK 0x8u
#define REG_CREATED_NEW_KEY 0x1u
#define REG_OPENED_EXISTING_KEY 0x2u

// Change filters.
#define REG_NOTIFY_CHANGE_NAME 0x1u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x2u
#define REG_NOTIFY_CHANGE_LAST_SET 0x4u
#define REG_NOTIFY_CHANGE_SECURITY 0x8u
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000u

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegFlushKey(HKEY key);

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Enumeration in name order. The name sizes are in WCHAR units, the
// terminating NUL included on input and excluded on output, as on Windows.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR className,
                      LPDWORD classSize, PFILETIME lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptorSize, PFILETIME lastWriteTime);

// Deletes a key without sub-keys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved);
// Deletes the sub-keys and values of a key (and the key itself when subKey
// names one).
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// Signals the event (asynchronous) or returns (synchronous) once the key,
// or with watchSubtree any key below it, changes in any process in a way
// the filter names: REG_NOTIFY_CHANGE_NAME for a sub-key made or deleted,
// REG_NOTIFY_CHANGE_LAST_SET for a value set or deleted; the attribute and
// security filters are accepted but have nothing to report. The key's own
// deletion (or its hive's unloading) fires every registration on it. One
// registration fires once; closing the key handle signals the registrations
// made through it. A change in another process is seen within about 100 ms.
// A watch on HKLM's root does not reach into hives loaded below it.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);

// Attaches a hive file (a Windows path) as HKLM\<subKey> or HKU\<subKey>
// for every process (a missing file becomes a new, empty hive); detaches it
// again (ERROR_ACCESS_DENIED while this process has a key of it open; keys
// other processes hold open fail with ERROR_KEY_DELETED afterwards). Both
// need the backup and restore privileges. RegReplaceKeyW (restore
// privilege) records that the file behind a loaded hive or a user's hive
// is to be replaced by newFile at the next start, the current file being
// kept as oldFile; platform::ApplyPendingHiveReplacements carries that out.
LSTATUS RegLoadKeyW(HKEY key, LPCWSTR subKey, LPCWSTR file);
LSTATUS RegUnLoadKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegReplaceKeyW(HKEY key, LPCWSTR subKey, LPCWSTR newFile, LPCWSTR oldFile);

namespace platform {

// What a restart does on Windows for RegReplaceKeyW: each pending
// replacement is carried out (the hive's file becomes the old file's name,
// the new file takes its place). The service host calls this as it starts,
// before any key is open and before other processes use the registry. A replacement whose hive this process has open
// stays pending. FALSE (last error set) when any could not be applied; those
// that failed for another reason are dropped with a diagnostic line, so a
// broken entry does not fail every start.
BOOL ApplyPendingHiveReplacements();

// Makes the user's hive file (registry/users/<SID>.db, the user's, mode
// 0600) when it is missing and gives its Linux path. False with the last
// error set when the caller may not make it.
bool EnsureUserHive(const std::wstring& sid, std::string& path);

// Lets the members of a Linux group set and delete the named values of the
// HKLM key `subKey` (made when missing), or every value of it: the Linux
// form of an access list that gives a group KEY_ALL_ACCESS on a key. The
// group gets nothing else: the key's other values, its sub-keys, the key
// itself and every other key stay root's. A handle of the key opened by a
// member may ask for KEY_WRITE; a covered value then reads, changes and
// notifies as any other, in every process. The values the key already has
// under covered names move into the grant. Only the machine's administrator
// (root) may grant; a grant made again replaces the names it covers.
// Deleting the key leaves the granted values to a key made again there.
LSTATUS GrantMachineKeyValues(LPCWSTR subKey, DWORD group, const std::vector<std::wstring>& valueNames,
                              bool everyValue = false);

}  // namespace platform
