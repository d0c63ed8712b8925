// User accounts and their profiles: NetUserGetInfo, the ProfileList key,
// the users' hives as their ntuser.dat, and LoadUserProfileW.
//
// A user's profile folder is `users/<name>/` below the machine root when
// that folder exists (test users), else the user's home directory.
//
// HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList has a
// sub-key per user (root and the accounts with uids from 1000, nobody
// aside), named by the SID, with "ProfileImagePath" (REG_EXPAND_SZ, the
// profile folder as a Windows path) and "Sid" (REG_BINARY). The layer fills
// it from the account database the first time a process of a machine root
// opens the key or below it, and on RefreshProfileList; it then holds
// exactly the current accounts. Writing HKLM needs root, so a process of
// another user reads what was filled before.
//
// The hive a user's ntuser.dat stands for is the one the registry serves as
// HKU\<SID> (registry/users/<SID>.db): ntuser.dat in the profile folder is
// a hard link to that file, made with the hive by RefreshProfileList and
// LoadUserProfileW (a symbolic link when the profile is on another file
// system). RefreshProfileList does so for profile folders below the
// machine root only; a home directory elsewhere gets its ntuser.dat when
// the profile is loaded. Loading ntuser.dat with RegLoadKeyW therefore
// attaches the same data that HKU\<SID> shows.
//
// Wherever they make or refresh a user's hive, RefreshProfileList and
// LoadUserProfileW also write the user's folders into the hive's keys
// Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders and
// User Shell Folders, as Explorer does on Windows (shell.h:
// platform::UpdateShellFolders), so the values follow the user's XDG
// directories from one refresh to the next.
#pragma once

#include "platform/types.h"

#include <string>

typedef DWORD NET_API_STATUS;

#define NERR_Success 0u
#define NERR_UserNotFound 2221u
#define NERR_InvalidComputer 2351u

#define USER_PRIV_GUEST 0u
#define USER_PRIV_USER 1u
#define USER_PRIV_ADMIN 2u
#define UF_SCRIPT 0x0001u
#define UF_NORMAL_ACCOUNT 0x0200u
#define TIMEQ_FOREVER 0xFFFFFFFFu
#define USER_MAXSTORAGE_UNLIMITED 0xFFFFFFFFu

typedef struct _USER_INFO_3 {
  LPWSTR usri3_name;
  LPWSTR usri3_password;
  DWORD usri3_password_age;
  DWORD usri3_priv;
  LPWSTR usri3_home_dir;
  LPWSTR usri3_comment;
  DWORD usri3_flags;
  LPWSTR usri3_script_path;
  DWORD usri3_auth_flags;
  LPWSTR usri3_full_name;
  LPWSTR usri3_usr_comment;
  LPWSTR usri3_parms;
  LPWSTR usri3_workstations;
  DWORD usri3_last_logon;
  DWORD usri3_last_logoff;
  DWORD usri3_acct_expires;
  DWORD usri3_max_storage;
  DWORD usri3_units_per_week;
  BYTE* usri3_logon_hours;
  DWORD usri3_bad_pw_count;
  DWORD usri3_num_logons;
  LPWSTR usri3_logon_server;
  DWORD usri3_country_code;
  DWORD usri3_code_page;
  DWORD usri3_user_id;
  DWORD usri3_primary_group_id;
  LPWSTR usri3_profile;
  LPWSTR usri3_home_dir_drive;
  DWORD usri3_password_expired;
} USER_INFO_3, *PUSER_INFO_3, *LPUSER_INFO_3;

// Level 3 of a local account (a null or empty server name, or this
// computer's name): the name, the full name (GECOS up to its first comma),
// the home directory as a Windows path, the uid as user id, the privilege
// level (USER_PRIV_ADMIN for administrators). Every other text is empty,
// never null, the roaming profile path included; no password data. One block, released with NetApiBufferFree.
NET_API_STATUS NetUserGetInfo(LPCWSTR serverName, LPCWSTR userName, DWORD level, LPBYTE* buffer);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

typedef struct _PROFILEINFOW {
  DWORD dwSize;
  DWORD dwFlags;
  LPWSTR lpUserName;
  LPWSTR lpProfilePath;
  LPWSTR lpDefaultPath;
  LPWSTR lpServerName;
  LPWSTR lpPolicyPath;
  HANDLE hProfile;
} PROFILEINFOW, *LPPROFILEINFOW;

#define PI_NOUI 1u

// Loads the token's user's profile: makes its hive and ntuser.dat when
// missing, brings its shell-folder keys up to date and sets hProfile to a
// key of the hive's root (HKU\<SID>, all access), for the registry calls.
// The process needs the backup and restore privileges, as on Windows (also
// while the calling thread impersonates someone). Loads are counted
// per process; UnloadUserProfile closes the key and counts one down.
BOOL LoadUserProfileW(HANDLE token, LPPROFILEINFOW profile);
BOOL UnloadUserProfile(HANDLE token, HANDLE profile);

namespace platform {

// Refills the ProfileList key from the account database and makes the
// users' hives, their ntuser.dat links and shell-folder keys. False (last
// error set) when it can't.
bool RefreshProfileList();

// Called by the registry before it opens HKLM's ProfileList or a key below
// it: fills the key once per process and machine root.
void EnsureProfileListFilled();

// The Linux path of an account's profile folder.
std::string ProfileFolderOf(const std::string& name, const std::string& home);

// How many loads of the user's profile (by SID text) this process holds.
unsigned UserProfileLoadCount(const std::wstring& sid);

}  // namespace platform
