// Local accounts and the calling user's names (see security.h): the passwd
// and group databases, or the machine root's own `passwd` and `group` files
// when it has them.
#include "platform/security.h"

#include "platform/buffers_internal.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/security_internal.h"
#include "platform/system.h"

#include <algorithm>
#include <cstdio>
#include <grp.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {
namespace {

using security::GroupEntry;

constexpr const char* kPasswdOverride = "passwd";
constexpr const char* kGroupOverride = "group";
// Groups whose members count as administrators.
const char* const kAdministratorGroups[] = {"sudo", "wheel"};

// The database calls of glibc keep iteration state per process.
std::mutex& DatabaseMutex() {
  static std::mutex mutex;
  return mutex;
}

bool OverrideActive() { return access(MachineRootFile(kPasswdOverride).c_str(), F_OK) == 0; }

Account AccountFrom(const passwd& entry) {
  Account account;
  account.name = entry.pw_name ? entry.pw_name : "";
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  const std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
  account.fullName = gecos.substr(0, gecos.find(','));
  account.home = entry.pw_dir ? entry.pw_dir : "";
  return account;
}

GroupEntry GroupFrom(const group& entry) {
  GroupEntry result;
  result.name = entry.gr_name ? entry.gr_name : "";
  result.gid = entry.gr_gid;
  for (char** member = entry.gr_mem; member && *member; ++member) result.members.push_back(*member);
  return result;
}

// The two databases as glibc's reentrant calls serve them: the entry those
// calls fill and what it becomes here, the buffer an entry's strings need,
// the machine root's file that stands in for the database, and the calls
// that read the next entry of such a file or of the database.
struct UserDatabase {
  using Raw = passwd;
  using Entry = Account;
  static constexpr const char* kOverrideFile = kPasswdOverride;
  static constexpr size_t kBufferSize = 16384;
  static constexpr auto kNextOfFile = &fgetpwent_r;
  static constexpr auto kRewind = &setpwent;
  static constexpr auto kNext = &getpwent_r;
  static constexpr auto kEnd = &endpwent;
  static Entry From(const Raw& raw) { return AccountFrom(raw); }
};

struct GroupDatabase {
  using Raw = group;
  using Entry = GroupEntry;
  static constexpr const char* kOverrideFile = kGroupOverride;
  static constexpr size_t kBufferSize = 65536;
  static constexpr auto kNextOfFile = &fgetgrent_r;
  static constexpr auto kRewind = &setgrent;
  static constexpr auto kNext = &getgrent_r;
  static constexpr auto kEnd = &endgrent;
  static Entry From(const Raw& raw) { return GroupFrom(raw); }
};

template <typename Database>
using EntryOf = typename Database::Entry;

// The entries of a file in the database's format, in its order.
template <typename Database>
std::vector<EntryOf<Database>> ReadDatabaseFile(const std::string& path) {
  std::vector<EntryOf<Database>> entries;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return entries;
  typename Database::Raw entry;
  typename Database::Raw* result = nullptr;
  std::vector<char> buffer(Database::kBufferSize);
  while (Database::kNextOfFile(file.get(), &entry, buffer.data(), buffer.size(), &result) == 0 && result)
    entries.push_back(Database::From(entry));
  return entries;
}

// Every entry, in the order of the machine root's file or the database.
template <typename Database>
std::vector<EntryOf<Database>> ListEntries() {
  if (OverrideActive()) return ReadDatabaseFile<Database>(MachineRootFile(Database::kOverrideFile));
  std::vector<EntryOf<Database>> entries;
  std::lock_guard<std::mutex> guard(DatabaseMutex());
  Database::kRewind();
  typename Database::Raw entry;
  typename Database::Raw* result = nullptr;
  std::vector<char> buffer(Database::kBufferSize);
  while (Database::kNext(&entry, buffer.data(), buffer.size(), &result) == 0 && result)
    entries.push_back(Database::From(entry));
  Database::kEnd();
  return entries;
}

// One entry: the one `lookup` finds for `key` in the database, or, where
// the machine root has its own files, the first entry of the file that
// `matches`.
template <typename Database, typename Key, typename Matches>
bool FindEntry(int (*lookup)(Key, typename Database::Raw*, char*, size_t, typename Database::Raw**), Key key,
               Matches matches, EntryOf<Database>& found) {
  if (OverrideActive()) {
    for (EntryOf<Database>& entry : ReadDatabaseFile<Database>(MachineRootFile(Database::kOverrideFile))) {
      if (!matches(entry)) continue;
      found = std::move(entry);
      return true;
    }
    return false;
  }
  typename Database::Raw entry;
  typename Database::Raw* result = nullptr;
  std::vector<char> buffer(Database::kBufferSize);
  if (lookup(key, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
  found = Database::From(entry);
  return true;
}

}  // namespace

namespace security {

bool FindGroupByGid(gid_t gid, GroupEntry& found) {
  return FindEntry<GroupDatabase>(getgrgid_r, gid, [gid](const GroupEntry& entry) { return entry.gid == gid; },
                                  found);
}

bool FindGroupByName(const std::string& name, GroupEntry& found) {
  return FindEntry<GroupDatabase>(getgrnam_r, name.c_str(),
                                  [&name](const GroupEntry& entry) { return entry.name == name; }, found);
}

std::vector<gid_t> AccountGroups(const std::string& name, gid_t primary) {
  std::vector<gid_t> gids{primary};
  for (const GroupEntry& entry : ListEntries<GroupDatabase>()) {
    if (std::find(entry.members.begin(), entry.members.end(), name) != entry.members.end() &&
        std::find(gids.begin(), gids.end(), entry.gid) == gids.end())
      gids.push_back(entry.gid);
  }
  return gids;
}

bool IsAdministrator(uid_t uid, const std::vector<gid_t>& gids) {
  if (uid == 0) return true;
  for (const char* name : kAdministratorGroups) {
    GroupEntry entry;
    if (FindGroupByName(name, entry) && std::find(gids.begin(), gids.end(), entry.gid) != gids.end()) return true;
  }
  return false;
}

bool CurrentAccountName(std::wstring& name) {
  const uid_t uid = CurrentUid();
  if (uid == 0) {
    name = L"SYSTEM";
    return true;
  }
  Account account;
  if (!FindAccountByUid(uid, account)) return FailWith(ERROR_NONE_MAPPED, false);
  name = LinuxNameToWindows(account.name);
  return true;
}

}  // namespace security

bool FindAccountByUid(uid_t uid, Account& account) {
  return FindEntry<UserDatabase>(getpwuid_r, uid, [uid](const Account& entry) { return entry.uid == uid; },
                                 account);
}

bool FindAccountByName(const std::string& name, Account& account) {
  return FindEntry<UserDatabase>(getpwnam_r, name.c_str(),
                                 [&name](const Account& entry) { return entry.name == name; }, account);
}

bool FindGroupId(const std::string& name, gid_t& gid) {
  GroupEntry entry;
  if (!security::FindGroupByName(name, entry)) return false;
  gid = entry.gid;
  return true;
}

std::vector<Account> ListAccounts() { return ListEntries<UserDatabase>(); }

}  // namespace platform

// ===========================================================================
// The calling user's names

using platform::FailWith;

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) return FailWith(ERROR_INVALID_PARAMETER);
  std::wstring name;
  if (!platform::security::CurrentAccountName(name)) return FALSE;
  const bool fits = buffer && platform::FitsWithNul(name, *size);
  *size = static_cast<DWORD>(name.size() + 1);
  if (!fits) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  platform::CopyWithNul(name, buffer);
  return TRUE;
}

BOOLEAN GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR buffer, PULONG size) {
  if (!size) return FailWith(ERROR_INVALID_PARAMETER);
  if (format != NameSamCompatible) {
    platform::FailUnsupported("GetUserNameExW", "a name format other than NameSamCompatible", ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::wstring name;
  if (!platform::security::CurrentAccountName(name)) return FALSE;
  const std::wstring full = (platform::CurrentUid() == 0 ? std::wstring(L"NT AUTHORITY") : platform::ComputerName()) +
                            L"\\" + name;
  if (!buffer || *size < full.size() + 1) {
    *size = static_cast<ULONG>(full.size() + 1);
    return FailWith(ERROR_MORE_DATA);
  }
  platform::CopyWithNul(full, buffer);
  *size = static_cast<ULONG>(full.size());
  return TRUE;
}
