// User profiles and the users' registry hives.
//
// The service runs as the system account but now and then needs a user's
// registry: that of the client it serves over the pipe (UserProfileToken,
// made while the serving thread impersonates the client), or that of every
// local user at once, logged on or not (LoadUserRegistryHives).
//
// The users' hives are loaded process-wide under HKEY_USERS, named by the
// users' SIDs, and counted: the first LoadUserRegistryHives loads them, the
// matching last UnloadUserRegistryHives unloads them, and the calls between
// share that one load. A hive that was there already (the user is logged on)
// is left alone: it is neither loaded nor unloaded here and does not appear
// among the loaded hives. Loading needs the backup and restore privileges.
#pragma once

#include "common/foundation/RegistryKey.h"
#include "platform/profiles.h"
#include "platform/scoped.h"
#include "platform/security.h"

#include <wx/string.h>

#include <map>
#include <string>

// The profile of the user the calling thread impersonates, loaded for the
// object's life.
class UserProfileToken {
 public:
  // Loads nothing when the thread impersonates nobody.
  UserProfileToken();
  // Unloads the profile, then closes the token.
  ~UserProfileToken();
  UserProfileToken(const UserProfileToken&) = delete;
  UserProfileToken& operator=(const UserProfileToken&) = delete;

  // The root of the user's hive (null when no profile was loaded), for
  // RegistryKey::Attach. The key belongs to the profile: it goes when the
  // object goes.
  HKEY GetProfileKey() const { return static_cast<HKEY>(m_profile.hProfile); }

 private:
  platform::ScopedHandle m_token;  // empty when the thread had none
  PROFILEINFOW m_profile;
  // The texts m_profile points to.
  std::wstring m_userName;
  std::wstring m_profilePath;
};

// Hive path under HKEY_USERS ("HKEY_USERS\<SID>") -> SID text, for every
// hive this process loaded.
typedef std::map<wxString, wxString> UserHiveMap;

// Loads every local user's hive on the first call; later calls only count.
void LoadUserRegistryHives();
// Unloads the hives on the call that matches the first load.
void UnloadUserRegistryHives();

// Every local user's hive loaded (counted) for the life of the object.
class ScopedUserRegistryHives {
 public:
  ScopedUserRegistryHives() { LoadUserRegistryHives(); }
  ~ScopedUserRegistryHives() { UnloadUserRegistryHives(); }
  ScopedUserRegistryHives(const ScopedUserRegistryHives&) = delete;
  ScopedUserRegistryHives& operator=(const ScopedUserRegistryHives&) = delete;
};
// Loads the hive of one entry of the profile list
// (HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList) unless
// it is there already; a user whose profile, SID or hive file can't be read
// is skipped.
void LoadUserRegistryHive(RegistryKey& profileList, const wxString& subKeyName);
// The hives loaded now, for callers between their load and unload.
UserHiveMap GetLoadedUserHives();
