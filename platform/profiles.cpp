// Accounts and profiles; see profiles.h for the layout they follow.
#include "platform/profiles.h"

#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/security.h"
#include "platform/security_internal.h"
#include "platform/shell.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const wchar_t* kProfileListKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const wchar_t* kProfileImagePath = L"ProfileImagePath";
constexpr const wchar_t* kSidValue = L"Sid";
constexpr const char* kUsersFolder = "users";
constexpr const char* kHiveLinkName = "ntuser.dat";
constexpr uid_t kFirstUserUid = 1000;
constexpr uid_t kNobodyUid = 65534;

// stat follows symbolic links, so a link to a folder counts as a folder. A path that can't be
// examined counts as none.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Root, and uids from 1000 except nobody: 999 has no profile, 1000 has one, 65534 has none.
// Service accounts thus stay out of the ProfileList.
bool HasProfile(const platform::Account& account) {
  return account.uid == 0 || (account.uid >= kFirstUserUid && account.uid != kNobodyUid);
}

// An empty result means the path has no Windows form. RefreshProfileList counts that as a failure
// for the account, while NetUserGetInfo hands it on as an empty home directory.
std::wstring WindowsPathOf(const std::string& linuxPath) {
  std::wstring windows;
  return platform::LinuxPathToWindows(linuxPath, windows) ? windows : std::wstring();
}

// Makes ntuser.dat in the profile folder the user's hive file: a hard link,
// or a symbolic link across file systems. An existing ntuser.dat that is
// another file is left alone (it is the user's own data).
bool LinkHive(const std::string& hive, const std::string& folder) {
  if (!IsDirectory(folder)) return true;  // no profile folder yet: nothing to link into
  const std::string link = folder + "/" + kHiveLinkName;
  struct stat existing;
  // lstat looks at the name itself, so a symbolic link whose target is gone also counts as
  // existing and is left as it is.
  if (lstat(link.c_str(), &existing) == 0) return true;
  // EEXIST means that someone else made the name since the lstat above; that is treated like a
  // file found there at the start.
  if (::link(hive.c_str(), link.c_str()) == 0 || errno == EEXIST) return true;
  // A hard link can't cross file systems (EXDEV), which is the one error that leads to a symbolic
  // link.
  if (errno == EXDEV && symlink(hive.c_str(), link.c_str()) == 0) return true;
  platform::SetLastErrorFromErrno();
  return false;
}

// Makes the user's hive and its ntuser.dat link, and writes the user's
// folders into the hive's shell-folder keys, as Explorer keeps them there.
bool PrepareUserHive(const platform::Account& account) {
  // The order matters: EnsureUserHive gives the path of the hive file, which must exist before it
  // can be linked, and the shell folders are written into that hive last. The first step that
  // fails ends the work.
  const std::wstring sid = platform::UserSidString(account.uid);
  std::string hive;
  if (sid.empty() || !platform::EnsureUserHive(sid, hive)) return false;
  return LinkHive(hive, platform::ProfileFolderOf(account.name, account.home)) &&
         platform::UpdateShellFolders(account.uid);
}

// The slash at the end keeps a sibling such as "users2/ann" from matching "users". The comparison
// is on text alone, so links in the path aren't resolved.
bool IsBelowMachineRoot(const std::string& path) {
  const std::string users = platform::MachineRootFile(kUsersFolder) + "/";
  return path.compare(0, users.size(), users) == 0;
}

// The binary form of a SID text, copied so that the block from ConvertStringSidToSidW can be freed
// here. Text that isn't a SID gives an empty vector.
std::vector<BYTE> SidBytes(const std::wstring& text) {
  PSID sid = nullptr;
  std::vector<BYTE> bytes;
  if (!ConvertStringSidToSidW(text.c_str(), &sid)) return bytes;
  const BYTE* start = static_cast<const BYTE*>(sid);
  bytes.assign(start, start + GetLengthSid(sid));
  LocalFree(sid);
  return bytes;
}

// True for ERROR_SUCCESS; any other status becomes the last error.
bool Check(LSTATUS status) {
  return status == ERROR_SUCCESS || platform::FailWith(static_cast<DWORD>(status), false);
}

// RegCreateKeyExW opens the entry when it is already there, so a refresh overwrites the two values
// in place. The first call that fails leaves its status as the last error.
bool WriteProfileEntry(HKEY list, const std::wstring& sid, const std::wstring& path) {
  platform::ScopedRegKey entry;
  if (!Check(RegCreateKeyExW(list, sid.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, entry.Out(), nullptr)))
    return false;
  const std::vector<BYTE> bytes = SidBytes(sid);
  // Registry sizes are in bytes and include the terminator: a path of 5 characters is stored as 6
  // times sizeof(WCHAR) bytes.
  const DWORD pathSize = static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR));
  return Check(RegSetValueExW(entry.Get(), kProfileImagePath, 0, REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE*>(path.c_str()), pathSize)) &&
         Check(RegSetValueExW(entry.Get(), kSidValue, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())));
}

// Returns copies of the names, so that the caller can delete keys afterwards; deleting while
// enumerating by index would shift the keys still to come. A status other than success ends the
// list, not just the end of the keys.
std::vector<std::wstring> SubKeyNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    // Set anew in each round, because the call replaces the buffer's size with the length of the
    // name it found.
    DWORD size = 256;
    if (RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// Set while this thread fills the key, so that its own opens don't recurse.
thread_local bool t_filling = false;

// The profile loads this process holds, one map entry for each key handle given out. There is no
// separate counter: the number of entries with a SID is that user's load count. Hold the lock for
// each access to the map.
struct ProfileLoads {
  std::mutex lock;
  std::map<HKEY, std::wstring> keys;  // hProfile → SID
};

// Made on first use, which C++ guarantees to happen once even when several threads arrive
// together.
ProfileLoads& Loads() {
  static ProfileLoads loads;
  return loads;
}

}  // namespace

namespace platform {

std::string ProfileFolderOf(const std::string& name, const std::string& home) {
  // The folder below the machine root wins whenever it exists, and that is looked up on each call.
  // Creating users/<name> later therefore moves the account's profile there at the next refresh or
  // load.
  const std::string folder = MachineRootFile(std::string(kUsersFolder) + "/" + name);
  return IsDirectory(folder) ? folder : home;
}

bool RefreshProfileList() {
  // The member initializer saves the old flag before the constructor's body sets it, and the
  // destructor puts it back on every way out. The guard must stand before the first registry call:
  // opening the ProfileList leads back to EnsureProfileListFilled, which returns at once while the
  // flag is set.
  struct FillingGuard {
    bool previous = t_filling;
    FillingGuard() { t_filling = true; }
    ~FillingGuard() { t_filling = previous; }
  } filling;
  ScopedRegKey list;
  if (!Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, list.Out(),
                             nullptr)))
    return false;
  // SIDs whose entry was written in this run. An account that fails below is not among them, so
  // the last loop also removes an entry it had from an earlier run.
  std::set<std::wstring> current;
  bool ok = true;
  for (const Account& account : ListAccounts()) {
    if (!HasProfile(account)) continue;
    const std::wstring sid = UserSidString(account.uid);
    const std::wstring path = WindowsPathOf(ProfileFolderOf(account.name, account.home));
    // One account that can't be written makes the result false, but the others are still handled.
    if (sid.empty() || path.empty() || !WriteProfileEntry(list.Get(), sid, path)) {
      ok = false;
      continue;
    }
    current.insert(sid);
    // Only profile folders below the machine root get their hive here; a
    // home directory elsewhere is the user's own, touched only when the
    // profile is loaded. A profile whose hive can't be made keeps its entry.
    if (IsBelowMachineRoot(ProfileFolderOf(account.name, account.home)) && !PrepareUserHive(account)) ok = false;
  }
  // Whatever is not in the current set belongs to an account that has gone or was not written just
  // now.
  for (const std::wstring& name : SubKeyNames(list.Get()))
    if (!current.count(name)) RegDeleteTreeW(list.Get(), name.c_str());
  return ok;
}

void EnsureProfileListFilled() {
  // This thread is inside RefreshProfileList already; going on would start a second fill from
  // within the first.
  if (t_filling) return;
  static std::mutex lock;
  static std::set<std::string> filled;  // machine roots
  const std::string root = MachineRootPath();
  {
    // The root is marked before the fill and the lock is given up again, so the registry calls of
    // the fill don't run under it. The mark stays whatever the fill's outcome; a later
    // RefreshProfileList is the way to fill again.
    std::lock_guard<std::mutex> guard(lock);
    if (!filled.insert(root).second) return;
  }
  // Only root may write HKLM; everyone else reads what root filled.
  if (CurrentUid() == 0) {
    // The fill is a side effect of somebody's registry call, so its errors must not replace the
    // last error that caller sees.
    const DWORD saved = GetLastError();
    RefreshProfileList();
    SetLastError(saved);
  }
}

unsigned UserProfileLoadCount(const std::wstring& sid) {
  ProfileLoads& loads = Loads();
  std::lock_guard<std::mutex> guard(loads.lock);
  unsigned count = 0;
  for (const auto& entry : loads.keys)
    if (entry.second == sid) ++count;
  return count;
}

}  // namespace platform

// ---------------------------------------------------------------------------
// NetUserGetInfo

namespace {

// Copies the texts after the structure in one malloc block.
class InfoBlock {
 public:
  // Only remembers the field and a copy of the text. The pointer can't be set before Build knows
  // the block, and a field added twice would end up with the later text.
  void Add(LPWSTR USER_INFO_3::*field, const std::wstring& text) { texts_.emplace_back(field, text); }
  // First adds up the sizes, then lays the texts one after another behind the structure. "ann" and
  // "" need 4 + 1 characters with their terminators: the first starts at 0, the second at 4. The
  // caller owns the block and frees it as a whole; malloc here has to match the free in
  // NetApiBufferFree. Null when there is no memory.
  USER_INFO_3* Build(const USER_INFO_3& fixed) const {
    size_t size = sizeof(USER_INFO_3);
    for (const auto& text : texts_) size += (text.second.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<BYTE*>(std::malloc(size));
    if (!block) return nullptr;
    auto* info = reinterpret_cast<USER_INFO_3*>(block);
    *info = fixed;
    auto* next = reinterpret_cast<WCHAR*>(block + sizeof(USER_INFO_3));
    for (const auto& text : texts_) {
      std::memcpy(next, text.second.c_str(), (text.second.size() + 1) * sizeof(WCHAR));
      info->*(text.first) = next;
      next += text.second.size() + 1;
    }
    return info;
  }

 private:
  std::vector<std::pair<LPWSTR USER_INFO_3::*, std::wstring>> texts_;
};

// Builds a token for the account and asks whether it is a member of S-1-5-32-544, the built-in
// Administrators group. A token or SID that can't be made, or a check that fails, counts as not an
// administrator.
bool IsAdministratorAccount(const platform::Account& account) {
  HANDLE token = platform::CreateUserToken(account.uid, account.gid);
  if (!token) return false;
  PSID admins = nullptr;
  BOOL member = FALSE;
  if (ConvertStringSidToSidW(L"S-1-5-32-544", &admins)) {
    if (!CheckTokenMembership(token, admins, &member)) member = FALSE;
    LocalFree(admins);
  }
  CloseHandle(token);
  return member != FALSE;
}

}  // namespace

namespace {

// This computer's name, with or without the leading backslashes, in any
// case.
bool IsLocalComputerName(const wchar_t* serverName) {
  std::wstring name(serverName);
  // Longer than 2, so that two backslashes with no name behind them are kept and compared as they
  // are.
  if (name.size() > 2 && name[0] == L'\\' && name[1] == L'\\') name.erase(0, 2);
  const std::wstring local = platform::ComputerName();
  // Equal lengths let the loop below use one index for both names.
  if (name.size() != local.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::towupper(name[i]) != std::towupper(local[i])) return false;
  }
  return true;
}

}  // namespace

// The result is the returned status. The output pointer is cleared before the remaining checks, so
// a caller finds null there after any later error; a null buffer or user name is refused before
// that.
NET_API_STATUS NetUserGetInfo(LPCWSTR serverName, LPCWSTR userName, DWORD level, LPBYTE* buffer) {
  if (!buffer || !userName) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (serverName && *serverName && !IsLocalComputerName(serverName)) {
    platform::FailUnsupported("NetUserGetInfo", "another computer", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  if (level != 3) {
    platform::FailUnsupported("NetUserGetInfo", "an information level other than 3", ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  platform::Account account;
  if (!platform::FindAccountByName(platform::WindowsNameToLinux(userName), account)) return NERR_UserNotFound;

  // Starts from all zeros, so the fields not set below, such as the password age, the logon times
  // and the logon hours pointer, read as 0 or null.
  USER_INFO_3 fixed = {};
  fixed.usri3_priv = IsAdministratorAccount(account) ? USER_PRIV_ADMIN : USER_PRIV_USER;
  fixed.usri3_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
  fixed.usri3_acct_expires = TIMEQ_FOREVER;
  fixed.usri3_max_storage = USER_MAXSTORAGE_UNLIMITED;
  fixed.usri3_user_id = account.uid;
  fixed.usri3_primary_group_id = account.gid;
  InfoBlock block;
  block.Add(&USER_INFO_3::usri3_name, platform::LinuxNameToWindows(account.name));
  block.Add(&USER_INFO_3::usri3_full_name, platform::LinuxNameToWindows(account.fullName));
  block.Add(&USER_INFO_3::usri3_home_dir, WindowsPathOf(account.home));
  // The roaming profile: local accounts have none.
  block.Add(&USER_INFO_3::usri3_profile, std::wstring());
  // Each of these gets a terminator of its own in the block, so a reader can take the text without
  // a null check.
  for (LPWSTR USER_INFO_3::*empty :
       {&USER_INFO_3::usri3_password, &USER_INFO_3::usri3_comment, &USER_INFO_3::usri3_script_path,
        &USER_INFO_3::usri3_usr_comment, &USER_INFO_3::usri3_parms, &USER_INFO_3::usri3_workstations,
        &USER_INFO_3::usri3_logon_server, &USER_INFO_3::usri3_home_dir_drive})
    block.Add(empty, std::wstring());
  USER_INFO_3* info = block.Build(fixed);
  if (!info) return ERROR_NOT_ENOUGH_MEMORY;
  // Windows never hands out a password: the field is null.
  info->usri3_password = nullptr;
  *buffer = reinterpret_cast<LPBYTE>(info);
  return NERR_Success;
}

// Also takes null, which free ignores.
NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  std::free(buffer);
  return NERR_Success;
}

// ---------------------------------------------------------------------------
// Profiles

namespace {

// Finds the user behind a token: uid, then SID text, then account. A uid that the account database
// doesn't know fails with ERROR_NO_SUCH_USER; by then sid is already filled, so use the outputs
// only after true.
bool TokenAccount(HANDLE token, platform::Account& account, std::wstring& sid) {
  uid_t uid = 0;
  if (!platform::TokenUid(token, uid)) return false;
  sid = platform::UserSidString(uid);
  if (sid.empty()) return false;
  if (!platform::FindAccountByUid(uid, account)) {
    SetLastError(ERROR_NO_SUCH_USER);
    return false;
  }
  return true;
}

}  // namespace

// The size must match exactly. lpUserName must be there, but the account is taken from the token,
// not from that name. hProfile is written only on success.
BOOL LoadUserProfileW(HANDLE token, LPPROFILEINFOW profile) {
  if (!profile || profile->dwSize != sizeof(PROFILEINFOW) || !profile->lpUserName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (profile->lpProfilePath || profile->lpServerName || profile->lpPolicyPath) {
    platform::FailUnsupported("LoadUserProfileW", "roaming profiles and policies", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Comes before the token is looked at and before any hive is made, so a refused call changes
  // nothing on disk.
  if (!platform::ProcessHoldsBackupAndRestorePrivileges()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  platform::Account account;
  std::wstring sid;
  if (!TokenAccount(token, account, sid)) return FALSE;
  // The hive has to exist before its key under HKEY_USERS can be opened below.
  if (!PrepareUserHive(account)) return FALSE;
  // A plain handle rather than a ScopedRegKey, because it must outlive this call: it goes to the
  // caller in hProfile and is closed by UnloadUserProfile.
  HKEY key = nullptr;
  if (!Check(RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_ALL_ACCESS, &key))) return FALSE;
  ProfileLoads& loads = Loads();
  std::lock_guard<std::mutex> guard(loads.lock);
  loads.keys.emplace(key, sid);
  profile->hProfile = key;
  return TRUE;
}

// The token must belong to the user whose profile was loaded. A handle that is not in the table,
// one already unloaded included, and another user's handle both give ERROR_INVALID_HANDLE.
BOOL UnloadUserProfile(HANDLE token, HANDLE profile) {
  uid_t uid = 0;
  if (!platform::TokenUid(token, uid)) return FALSE;
  HKEY key = static_cast<HKEY>(profile);
  {
    ProfileLoads& loads = Loads();
    std::lock_guard<std::mutex> guard(loads.lock);
    const auto it = loads.keys.find(key);
    if (it == loads.keys.end() || it->second != platform::UserSidString(uid)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Removed before the key is closed. Of two threads unloading the same handle only one finds
    // the entry, and a handle value reused by a new load can't meet its old entry.
    loads.keys.erase(it);
  }
  RegCloseKey(key);
  return TRUE;
}
