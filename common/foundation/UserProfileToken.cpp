#include "common/foundation/UserProfileToken.h"

#include "common/foundation/CriticalSectionLocker.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/ThreadLogNull.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/messages.h"

#include <wx/arrstr.h>
#include <wx/log.h>

#include <cstdint>
#include <vector>

namespace {

constexpr const wchar_t* kProfileListKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const wchar_t* kProfileImagePath = L"ProfileImagePath";
constexpr const wchar_t* kSidValue = L"Sid";
constexpr const wchar_t* kHiveFileName = L"\\ntuser.dat";
constexpr const wchar_t* kUsersRootName = L"HKEY_USERS\\";
constexpr DWORD kAccountInfoLevel = 3;

// The process-wide hive state; everything in it changes under `lock`.
struct UserHives {
  UserHives() { InitializeCriticalSection(&lock); }
  ~UserHives() { DeleteCriticalSection(&lock); }
  UserHives(const UserHives&) = delete;
  UserHives& operator=(const UserHives&) = delete;

  CRITICAL_SECTION lock;
  uint32_t useCount = 0;   // loads not yet matched by an unload
  wxArrayString loaded;    // SID texts of the hives this process loaded
  UserHiveMap hiveMap;
  uint32_t loadCount = 0;  // hives loaded since the process started
};

UserHives& Hives() {
  static UserHives hives;
  return hives;
}

// The text form of a SID held as registry bytes; empty when the bytes are
// no whole SID.
wxString SidTextOf(const MemoryBuffer& bytes) {
  const size_t length = bytes.GetDataLen();
  const auto* data = static_cast<const BYTE*>(bytes.GetData());
  // Revision and count, the authority, then the count's sub-authorities:
  // all of it must lie within the value before the SID is read.
  constexpr size_t kFixedPart = 8;
  if (length < kFixedPart || length < kFixedPart + 4u * data[1]) return wxString();
  PSID sid = const_cast<BYTE*>(data);
  if (!IsValidSid(sid)) return wxString();
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return wxString();
  const wxString result(text);
  LocalFree(text);
  return result;
}

// The SAM-compatible name ("DOMAIN\user") of the thread's user; empty when
// it can't be had.
std::wstring SamCompatibleUserName() {
  ULONG size = 0;
  GetUserNameExW(NameSamCompatible, nullptr, &size);
  if (size == 0) return std::wstring();
  std::vector<wchar_t> name(size);
  if (!GetUserNameExW(NameSamCompatible, name.data(), &size)) return std::wstring();
  return std::wstring(name.data(), size);
}

}  // namespace

UserProfileToken::UserProfileToken() : m_profile() {
  m_profile.dwSize = sizeof m_profile;
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, FALSE, &token)) return;
  m_token.Reset(token);

  const std::wstring samName = SamCompatibleUserName();
  if (samName.empty()) return;
  const size_t backslash = samName.find(L'\\');
  const std::wstring domain = backslash == std::wstring::npos ? std::wstring() : samName.substr(0, backslash);
  m_userName = backslash == std::wstring::npos ? samName : samName.substr(backslash + 1);

  LPBYTE buffer = nullptr;
  if (NetUserGetInfo(domain.c_str(), m_userName.c_str(), kAccountInfoLevel, &buffer) == NERR_Success && buffer) {
    const auto* account = reinterpret_cast<const USER_INFO_3*>(buffer);
    // An account without a roaming profile has an empty path: then there
    // is none to name.
    if (account->usri3_profile) m_profilePath = account->usri3_profile;
  }
  if (buffer) NetApiBufferFree(buffer);

  m_profile.lpUserName = m_userName.data();
  if (!m_profilePath.empty()) m_profile.lpProfilePath = m_profilePath.data();
  if (!LoadUserProfileW(m_token.Get(), &m_profile)) m_profile.hProfile = nullptr;
}

UserProfileToken::~UserProfileToken() {
  if (m_profile.hProfile) UnloadUserProfile(m_token.Get(), m_profile.hProfile);
}

void LoadUserRegistryHives() {
  UserHives& hives = Hives();
  const CriticalSectionLocker locker(&hives.lock);
  if (hives.useCount++ != 0) return;

  // Users without a profile, a SID or a hive file are common (service
  // accounts, users who never logged on): none of that is worth a line.
  const ThreadLogNull quiet;
  RegistryKey profileList(RegistryKey::HKLM, kProfileListKey);
  if (!profileList.Open(RegistryKey::Backup | RegistryKey::Read)) return;
  wxString name;
  long index = 0;
  for (bool more = profileList.GetFirstKey(name, index); more; more = profileList.GetNextKey(name, index))
    LoadUserRegistryHive(profileList, name);
}

void LoadUserRegistryHive(RegistryKey& profileList, const wxString& subKeyName) {
  RegistryKey entry(profileList, subKeyName);
  if (!entry.Open(RegistryKey::Backup | RegistryKey::Read)) return;
  wxString profilePath;
  MemoryBuffer sidBytes(0);
  if (!entry.QueryStringValue(kProfileImagePath, profilePath) || !entry.QueryBinaryValue(kSidValue, sidBytes)) return;
  const wxString hiveFile = profilePath + kHiveFileName;
  if (GetFileAttributesW(hiveFile.wc_str()) == INVALID_FILE_ATTRIBUTES) return;
  const wxString sid = SidTextOf(sidBytes);
  if (sid.empty()) return;

  UserHives& hives = Hives();
  const CriticalSectionLocker locker(&hives.lock);
  // Present already: the user is logged on, or the hive is loaded.
  if (RegistryKey::KeyExists(HKEY_USERS, sid, RegistryKey::Backup | RegistryKey::Read)) return;
  if (RegLoadKeyW(HKEY_USERS, sid.wc_str(), hiveFile.wc_str()) != ERROR_SUCCESS) return;
  ++hives.loadCount;
  hives.loaded.Add(sid);
  hives.hiveMap[kUsersRootName + sid] = sid;
}

void UnloadUserRegistryHives() {
  UserHives& hives = Hives();
  const CriticalSectionLocker locker(&hives.lock);
  if (hives.useCount-- != 1) return;
  for (const wxString& sid : hives.loaded) {
    const LSTATUS status = RegUnLoadKeyW(HKEY_USERS, sid.wc_str());
    if (status != ERROR_SUCCESS) wxLogError("Unable to unload temp reg hive %s: %d", sid, static_cast<int>(status));
  }
  hives.loaded.clear();
  hives.hiveMap.clear();
}

UserHiveMap GetLoadedUserHives() {
  UserHives& hives = Hives();
  const CriticalSectionLocker locker(&hives.lock);
  return hives.hiveMap;
}
