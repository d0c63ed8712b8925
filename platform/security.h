// Identities: Linux users as Windows SIDs, tokens, and the privileges a
// process holds.
//
// uid 0 is the local system account S-1-5-18; any other uid is
// S-1-5-21-<a>-<b>-<c>-<uid>, where a, b and c are the machine SID's three
// 32-bit numbers, drawn once per machine root and kept in the file
// `machine.sid` there ("S-1-5-21-<a>-<b>-<c>" and a line end, mode 0644).
// A group is the same prefix with its gid. Where a user and a group share a
// number (the usual private group of a user) the SID names the user when it
// is looked up; a token lists it for both.
//
// Accounts come from the passwd and group databases, or, when the machine
// root holds a file `passwd` (and `group`) in the formats of passwd(5) and
// group(5), from those files alone: tests make their users there without
// touching the system's.
//
// A privilege is held when the process has the matching capabilities in its
// effective set: SeBackupPrivilege is CAP_DAC_READ_SEARCH, SeRestorePrivilege
// is CAP_DAC_OVERRIDE with CAP_CHOWN and CAP_FOWNER, SeShutdownPrivilege is
// CAP_SYS_BOOT, SeTcbPrivilege and SeSecurityPrivilege are CAP_SYS_ADMIN.
// A token of another user (one the layer makes for a peer) holds all of them
// for uid 0 and none otherwise.
//
// Tokens are handles closed with CloseHandle. The process token is one
// object: every OpenProcessToken handle shares its enabled privileges, as on
// Windows; DuplicateTokenEx makes an independent copy. A token's enabled
// state is bookkeeping only: it never grants what the capabilities don't.
//
// Impersonation is per thread. While a thread impersonates, its effective
// token (CheckTokenMembership with a null token, GetUserNameW, the HKCU
// hive through CurrentUserSidString) is the impersonated user's, and the
// thread's file-system identity (setfsuid, setfsgid and its supplementary
// groups, all per-thread on Linux) is switched to that user, so files it
// touches are checked and owned as that user's. Switching fsuid away from 0
// drops the file capabilities for that thread only; RevertToSelf restores
// all of it. Impersonating another user needs CAP_SETUID and CAP_SETGID
// (ERROR_PRIVILEGE_NOT_HELD otherwise).
#pragma once

#include "platform/system.h"
#include "platform/types.h"

#include <cstdint>
#include <string>
#include <vector>

// --- SIDs --------------------------------------------------------------------

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// The binary layout of a SID: revision 1, the number of sub-authorities,
// the identifier authority as a 48-bit big-endian number, then the
// sub-authorities as 32-bit little-endian numbers.
typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
} SID;

typedef PVOID PSID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE (8 + 4 * SID_MAX_SUB_AUTHORITIES)

typedef enum _SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
} SID_NAME_USE, *PSID_NAME_USE;

// The values that the layer knows; CreateWellKnownSid fails the others.
typedef enum _WELL_KNOWN_SID_TYPE {
  WinInteractiveSid = 11,
  WinLocalSystemSid = 22,
  WinLocalServiceSid = 23,
  WinNetworkServiceSid = 24,
  WinBuiltinAdministratorsSid = 26,
  WinBuiltinUsersSid = 27,
  WinBuiltinBackupOperatorsSid = 33,
} WELL_KNOWN_SID_TYPE;

// String SIDs ("S-1-5-32-544"). The result is released with LocalFree.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);

BOOL IsValidSid(PSID sid);
// The size of a valid SID in bytes (undefined for an invalid one, as on
// Windows; here 0).
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID first, PSID second);
BOOL CopySid(DWORD destinationSize, PSID destination, PSID source);

// A well-known SID of the types above; *size is the buffer's size in bytes
// and is set to the size needed (ERROR_INSUFFICIENT_BUFFER when it was too
// small). A domain SID is not supported.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size);

// Names of local accounts: users and groups of this machine (domain = the
// computer name), the well-known accounts (uid 0 is SYSTEM in NT AUTHORITY)
// and the built-in groups (BUILTIN). The sizes are in characters: the
// buffers' on input, the texts' without their NUL on success, the sizes
// needed with it on ERROR_INSUFFICIENT_BUFFER. ERROR_NONE_MAPPED for an
// unknown account. Only the local system (a null system name) is served.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR domain,
                       LPDWORD domainSize, PSID_NAME_USE use);
// The account name may be "name" or "domain\name"; *sidSize is in bytes.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR domain,
                        LPDWORD domainSize, PSID_NAME_USE use);

// --- Tokens ------------------------------------------------------------------

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES;

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef struct _TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
} TOKEN_GROUPS, *PTOKEN_GROUPS;

typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
} TOKEN_INFORMATION_CLASS;

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation } TOKEN_TYPE;

typedef enum _SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation,
} SECURITY_IMPERSONATION_LEVEL;

#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ADJUST_SESSIONID 0x0100u
#define TOKEN_ALL_ACCESS 0x000F01FFu
#define MAXIMUM_ALLOWED 0x02000000u

#define SE_GROUP_MANDATORY 0x00000001u
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002u
#define SE_GROUP_ENABLED 0x00000004u

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u

#define SE_TCB_NAME L"SeTcbPrivilege"
#define SE_SECURITY_NAME L"SeSecurityPrivilege"
#define SE_BACKUP_NAME L"SeBackupPrivilege"
#define SE_RESTORE_NAME L"SeRestorePrivilege"
#define SE_SHUTDOWN_NAME L"SeShutdownPrivilege"

#define ERROR_NO_IMPERSONATION_TOKEN 1309L

// The pseudo handles of the calling process and thread.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// Only the calling process's token (GetCurrentProcess()).
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// Only the calling thread's (GetCurrentThread()); ERROR_NO_TOKEN while it
// does not impersonate.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token);
// TokenUser, TokenGroups and TokenPrivileges, written as Windows lays them
// out: the structure, then the SIDs it points to. *returnLength is the size
// needed (ERROR_INSUFFICIENT_BUFFER when the buffer is smaller).
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID information, DWORD length,
                         PDWORD returnLength);
// Whether the token (an impersonation token; null = the thread's effective
// token) has the SID as its user or as an enabled group.
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember);
// Only the local system (a null system name).
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// Enables or disables privileges of the token. A privilege the token does
// not hold is left alone and the call succeeds with ERROR_NOT_ALL_ASSIGNED,
// as on Windows; the last error is ERROR_SUCCESS when all were assigned.
// Removing privileges and reporting the previous state are not supported.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength);
BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE token);
// The calling thread acts as the token's user until RevertToSelf.
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

// --- Object access -----------------------------------------------------------
//
// A file's access list is its owner, group and mode bits: the DACL the layer
// reports has one allowing entry for the owner's SID, one for the group's
// and one for Everyone (S-1-1-0), each with the read, write and execute
// rights that the class's r, w and x bits give (an entry without rights is
// left out). Setting a DACL maps it back: only allowing entries without
// inheritance flags, for those three SIDs or for Users (S-1-5-32-545, which
// every local user is in, so its rights go to the other class as Everyone's
// do), with rights that are unions of the generic read, write and execute
// sets, can be expressed; anything
// else fails with ERROR_NOT_SUPPORTED and changes nothing. Where the
// owner's SID is also the group's (a user's private group), the first
// entry for it is the owner's and a second one the group's, as the layer
// reports them; a single entry sets both. An empty DACL
// takes every permission away, unless it comes with
// UNPROTECTED_DACL_SECURITY_INFORMATION: then the file gets what a new file
// in its directory would get without a umask, the directory's own
// permission bits (without execute bits for a file).

typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
} ACE_HEADER;

typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_ALLOWED_ACE, ACCESS_DENIED_ACE;

#define ACL_REVISION 2
#define ACL_REVISION_DS 4
#define ACCESS_ALLOWED_ACE_TYPE 0
#define ACCESS_DENIED_ACE_TYPE 1

#define NO_INHERITANCE 0x0u
#define OBJECT_INHERIT_ACE 0x1u
#define CONTAINER_INHERIT_ACE 0x2u
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 0x3u

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u
#define FILE_ALL_ACCESS 0x001F01FFu

typedef DWORD SECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000u
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000u

typedef PVOID PSECURITY_DESCRIPTOR;

typedef enum _SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_KERNEL_OBJECT = 6 } SE_OBJECT_TYPE;

typedef enum _ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS,
  SET_ACCESS,
  DENY_ACCESS,
  REVOKE_ACCESS,
} ACCESS_MODE;

typedef enum _TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME } TRUSTEE_FORM;
typedef enum _TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER,
  TRUSTEE_IS_GROUP,
  TRUSTEE_IS_DOMAIN,
  TRUSTEE_IS_ALIAS,
  TRUSTEE_IS_WELL_KNOWN_GROUP,
} TRUSTEE_TYPE;
typedef enum _MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0 } MULTIPLE_TRUSTEE_OPERATION;

typedef struct _TRUSTEE_W {
  struct _TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // a PSID for TRUSTEE_IS_SID
} TRUSTEE_W;

typedef struct _EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
} EXPLICIT_ACCESS_W, *PEXPLICIT_ACCESS_W;

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
// A new ACL (LocalFree) of the old one's entries changed by the requests:
// GRANT_ACCESS adds rights to the trustee's allowing entry, SET_ACCESS
// replaces the trustee's entries, REVOKE_ACCESS removes them, DENY_ACCESS
// adds a denying entry. Trustees by SID or by account name.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl);
// SE_FILE_OBJECT only; the owner, group and DACL of a file (a Windows path).
// The descriptor is released with LocalFree; the returned pointers point
// into it.
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
// SE_FILE_OBJECT with DACL_SECURITY_INFORMATION only (see above).
DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                            PACL dacl, PACL sacl);
// The same for a handle: SE_KERNEL_OBJECT on a pipe's server end only. Its
// access list is the pipe socket's owner, group and mode bits, shared by
// every instance of the name (they share one socket), so a change made
// through one instance holds for all of them. Other handles fail with
// ERROR_NOT_SUPPORTED.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                      PACL dacl, PACL sacl);

// --- Security descriptors of new objects -------------------------------------
//
// The absolute descriptor a caller builds for CreateFileW and
// CreateDirectoryW (through SECURITY_ATTRIBUTES). Only its DACL can be
// expressed: the new file gets exactly the permission bits the DACL maps to
// by the rules above (no umask applies), for the owner and group the file
// is created with. One difference: where the owner's SID is also the
// group's, a single entry for it gives the owner alone its rights, so a new
// object is never opened to a group its caller did not name. No DACL
// (SE_DACL_PRESENT clear) gives what the object would get without a
// descriptor. A null DACL, an owner, a group, a SACL or a self-relative
// descriptor can't be expressed and fails the creating call with
// ERROR_NOT_SUPPORTED before anything is made.
typedef WORD SECURITY_DESCRIPTOR_CONTROL;

typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

#define SE_OWNER_DEFAULTED 0x0001u
#define SE_GROUP_DEFAULTED 0x0002u
#define SE_DACL_PRESENT 0x0004u
#define SE_DACL_DEFAULTED 0x0008u
#define SE_SACL_PRESENT 0x0010u
#define SE_SELF_RELATIVE 0x8000u

#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif

// An empty absolute descriptor: no owner, group, SACL or DACL. A revision
// other than SECURITY_DESCRIPTOR_REVISION fails with ERROR_UNKNOWN_REVISION.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
// Sets or clears the DACL of an absolute descriptor; the ACL is not copied
// and must outlive the descriptor's use. A self-relative descriptor fails
// with ERROR_INVALID_SECURITY_DESCR.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted);

// --- Names -------------------------------------------------------------------
//
// The computer name (GetComputerNameW) is in system.h.

#define UNLEN 256

typedef enum _EXTENDED_NAME_FORMAT {
  NameUnknown = 0,
  NameFullyQualifiedDN = 1,
  NameSamCompatible = 2,
  NameDisplay = 3,
} EXTENDED_NAME_FORMAT;

// The thread's effective user's account name (SYSTEM for uid 0). *size in
// characters with the NUL, on success too; ERROR_INSUFFICIENT_BUFFER.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
// NameSamCompatible only: "COMPUTER\user" ("NT AUTHORITY\SYSTEM" for uid
// 0). *size in characters, without the NUL on success, with it on
// ERROR_MORE_DATA.
BOOLEAN GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, PULONG size);

// --- Random numbers ----------------------------------------------------------

typedef ULONG_PTR HCRYPTPROV;

#define PROV_RSA_FULL 1u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

#define NTE_BAD_UID static_cast<DWORD>(0x80090001u)
#define NTE_BAD_FLAGS static_cast<DWORD>(0x80090009u)
#define NTE_EXISTS static_cast<DWORD>(0x8009000Fu)
#define NTE_BAD_PROV_TYPE static_cast<DWORD>(0x80090014u)
#define NTE_BAD_KEYSET static_cast<DWORD>(0x80090016u)

// PROV_RSA_FULL only. With CRYPT_VERIFYCONTEXT the context has no key
// container. Otherwise it names one (null = the user's account name) of
// the calling user, kept as a record under the machine root
// (crypto/<SID>/<name>): CRYPT_NEWKEYSET makes it (NTE_EXISTS when it is
// there), no flag opens it (NTE_BAD_KEYSET when it isn't). Containers hold
// no keys: the layer offers no key functions.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD type, DWORD flags);
// getrandom.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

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
// caller" is: the impersonated user while the thread impersonates, else the
// effective uid.
std::wstring CurrentUserSidString();

// The SID text of a gid (the machine SID prefix and the gid).
std::wstring GroupSidString(uint32_t gid);

// The layer's own view of identities in Linux's terms (the calling thread's
// uid, tokens of uids, the account database, the mode bits of a new
// object's descriptor) is in security_internal.h.

// The uid a SID text stands for on this machine (case of the leading "S" is
// ignored); false for a SID of another machine, a group or a malformed text.
bool UidFromSidString(const std::wstring& sid, uint32_t& uid);

// A token of the local user a SID text names, for a service that acts
// with that user's rights (an impersonation token, as
// ImpersonateLoggedOnUser takes it; its groups as the account database
// lists them). Null with ERROR_NONE_MAPPED when the SID names no account of
// this machine.
HANDLE CreateUserTokenOfSid(const std::wstring& sid);

// Whether the process holds the backup or the restore privilege now.
bool HoldsBackupPrivilege();
bool HoldsRestorePrivilege();
// Whether the process holds both, also while the calling thread
// impersonates someone.
bool ProcessHoldsBackupAndRestorePrivileges();

}  // namespace platform
