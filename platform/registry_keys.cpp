// Key handles and the keys they stand for: the predefined roots, the keys
// of one hive, opening and creating keys with the rights a handle gets, and
// RegCloseKey and RegFlushKey. RegOpenKeyExW and RegCreateKeyExW are in
// registry_openers.cpp, above the areas whose keys they bring up to date.
#include "platform/registry.h"

#include "platform/handles.h"
#include "platform/registry_internal.h"
#include "platform/root.h"
#include "platform/security.h"

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace registry {
namespace {

// The key of HKLM that HKEY_CLASSES_ROOT shows.
const wchar_t* const kClassesRootPath[] = {L"Software", L"Classes"};

constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;
constexpr REGSAM kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | READ_CONTROL;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

int64_t InsertKey(WriteTransaction& tx, int64_t parent, const Name& name, const std::wstring* className, int64_t now) {
  Statement insert(tx.hive, "INSERT INTO keys(parent, name, folded, class, last_write) VALUES(?, ?, ?, ?, ?)");
  insert.Bind(1, parent).Bind(2, name.stored).Bind(3, name.folded);
  if (className)
    insert.Bind(4, ToUtf8(*className));
  else
    insert.BindNull(4);
  insert.Bind(5, now).Run();
  return sqlite3_last_insert_rowid(tx.hive.db);
}

// Walks (and creates) names below a key in one writing transaction;
// records a NAME change on the parent of each key it makes. Returns the
// last key's id; `created` says whether the last one was made.
int64_t CreatePath(WriteTransaction& tx, int64_t start, const std::string& startPath,
                   const std::vector<std::wstring>& parts, const std::wstring* className, bool& created) {
  int64_t id = start;
  std::string path = startPath;
  const int64_t now = NowFileTime();
  created = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Name name = MakeName(parts[i]);
    int64_t child = FindChild(tx, id, name.folded);
    created = child == 0;
    if (created) {
      child = InsertKey(tx, id, name, i + 1 == parts.size() ? className : nullptr, now);
      TouchKey(tx, id, now);
      tx.Record(path, kChangeName);
    }
    id = child;
    path = ChildPath(path, name.folded);
  }
  return id;
}

std::string CurrentUserSid() {
  const std::wstring wide = platform::CurrentUserSidString();
  std::string sid;
  if (wide.empty()) Fail(GetLastError() != ERROR_SUCCESS ? static_cast<LSTATUS>(GetLastError()) : ERROR_NO_TOKEN);
  if (!CanonicalSid(wide, sid)) Fail(ERROR_INVALID_SID);
  return sid;
}

KeyRef MachineRoot() {
  KeyRef ref;
  ref.hive = MachineHive();
  ref.granted = MaximumAllowed(*ref.hive);
  return ref;
}

KeyRef ClassesRoot() {
  KeyRef ref = MachineRoot();
  for (const wchar_t* part : kClassesRootPath) {
    ref.prefix.push_back(part);
    ref.path = ChildPath(ref.path, MakeName(part).folded);
  }
  return ref;
}

KeyRef UserRoot(const std::string& sid) {
  KeyRef ref;
  ref.hive = UserHive(sid);
  ref.granted = MaximumAllowed(*ref.hive);
  return ref;
}

KeyRef UsersRoot() {
  KeyRef ref;
  ref.usersRoot = true;
  ref.granted = kReadRights;
  return ref;
}

// HKU\<name>: a hive loaded under that name, else the hive file of that
// SID. The caller's own hive counts as there before its file is made, as
// HKCU is.
KeyRef UsersChild(const std::wstring& name) {
  if (std::optional<Mount> mount = FindMount(kUsersMounts, MakeName(name).folded)) return LoadedHiveRoot(*mount);
  std::string sid;
  if (!CanonicalSid(name, sid)) Fail(ERROR_FILE_NOT_FOUND);
  if (!FileExists(UserHivePath(sid)) && sid != CurrentUserSid()) Fail(ERROR_FILE_NOT_FOUND);
  return UserRoot(sid);
}

bool IsPredefined(HKEY key) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(key);
  return value >= 0x80000000u && value <= 0x80000006u;
}

// The rights a new handle gets. REG_OPTION_BACKUP_RESTORE ignores the
// request and the file's access: it grants what the process's backup
// (read) and restore (write) privileges allow. `extra` is what a grant of
// the key adds for the caller.
REGSAM GrantRights(const Hive* hive, REGSAM desired, DWORD options, REGSAM extra = 0) {
  if (options & REG_OPTION_BACKUP_RESTORE) {
    const bool backup = platform::HoldsBackupPrivilege();
    const bool restore = platform::HoldsRestorePrivilege();
    if (!backup && !restore) Fail(ERROR_PRIVILEGE_NOT_HELD);
    return (backup ? KEY_READ : 0) | (restore ? KEY_WRITE | DELETE : 0);
  }
  if (desired & kGenericAll) desired |= KEY_ALL_ACCESS;
  if (desired & (kGenericRead | kGenericExecute)) desired |= KEY_READ;
  if (desired & kGenericWrite) desired |= KEY_WRITE;
  desired &= ~(kGenericAll | kGenericRead | kGenericExecute | kGenericWrite | kViewFlags | SYNCHRONIZE);
  const HiveAccess access = hive ? AccessOf(*hive) : HiveAccess{true, false};
  const REGSAM allowed = (access.read ? kReadRights : 0) | (access.write ? kWriteRights : 0) | extra;
  if (desired & kMaximumAllowed) {
    if (allowed == 0) Fail(ERROR_ACCESS_DENIED);
    return allowed | (desired & ~(kMaximumAllowed | kReadRights | kWriteRights));
  }
  if ((desired & (kReadRights | kWriteRights) & ~allowed) != 0) Fail(ERROR_ACCESS_DENIED);
  return desired;
}

}  // namespace

HKEY AddHandle(KeyRef ref) {
  Registry& registry = Registry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  const uintptr_t value = registry.nextHandle;
  // Handle values step by four and are never reused, so a stale handle
  // fails instead of reaching a newer key.
  registry.nextHandle += 4;
  registry.handles.emplace(value, std::move(ref));
  return reinterpret_cast<HKEY>(value);
}

void TouchKey(WriteTransaction& tx, int64_t id, int64_t now) {
  Statement(tx.hive, "UPDATE keys SET last_write = ? WHERE id = ?").Bind(1, now).Bind(2, id).Run();
}

int64_t ResolveOrCreateKey(WriteTransaction& tx, const KeyRef& ref) {
  if (!KeyExists(tx, ref.id)) Fail(ERROR_KEY_DELETED);
  bool created = false;
  // The prefix path is where the key ends up; recompute what lies above it.
  std::string above = ref.path;
  for (size_t i = 0; i < ref.prefix.size(); ++i) above = ParentPath(above);
  return CreatePath(tx, ref.id, above, ref.prefix, nullptr, created);
}

REGSAM MaximumAllowed(const Hive& hive) {
  const HiveAccess access = AccessOf(hive);
  return (access.read ? kReadRights : 0) | (access.write ? kWriteRights : 0);
}

KeyRef LookupKey(HKEY key, const char* function) {
  if (key == HKEY_LOCAL_MACHINE) return MachineRoot();
  if (key == HKEY_CLASSES_ROOT) return ClassesRoot();
  if (key == HKEY_CURRENT_USER) return UserRoot(CurrentUserSid());
  if (key == HKEY_USERS) return UsersRoot();
  if (key == HKEY_PERFORMANCE_DATA) FailUnsupportedRequest(function, "HKEY_PERFORMANCE_DATA");
  if (key == HKEY_CURRENT_CONFIG) FailUnsupportedRequest(function, "HKEY_CURRENT_CONFIG");
  if (key == HKEY_DYN_DATA) FailUnsupportedRequest(function, "HKEY_DYN_DATA");
  Registry& registry = Registry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  const auto it = registry.handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == registry.handles.end()) Fail(ERROR_INVALID_HANDLE);
  return it->second;
}

void Require(const KeyRef& ref, REGSAM rights) {
  if ((ref.granted & rights) != rights) Fail(ERROR_ACCESS_DENIED);
}

KeyRef LookupKey(HKEY key, const char* function, REGSAM rights) {
  KeyRef ref = LookupKey(key, function);
  Require(ref, rights);
  return ref;
}

void RequireHiveKey(const KeyRef& ref, LSTATUS atUsersRoot) {
  if (ref.usersRoot) Fail(atUsersRoot);
  CheckMountAlive(ref);
}

KeyRef OpenKey(const KeyRef& base, const std::vector<std::wstring>& parts, REGSAM desired, DWORD options, bool create,
               const std::wstring* className, DWORD* disposition) {
  // HKEY_CLASSES_ROOT itself always exists, even before the key it shows.
  if (parts.empty() && !base.prefix.empty()) {
    KeyRef result = base;
    result.granted = GrantRights(base.hive.get(), desired, options);
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return result;
  }
  KeyRef start = base;
  size_t first = 0;
  // The first name below a virtual root picks the hive.
  if (start.usersRoot && !parts.empty()) {
    try {
      start = UsersChild(parts[0]);
    } catch (const RegistryError& error) {
      // HKU holds only hives: nothing can be made directly below it.
      if (create && error.status == ERROR_FILE_NOT_FOUND) Fail(ERROR_ACCESS_DENIED);
      throw;
    }
    first = 1;
  } else if (start.IsMachineRoot() && !parts.empty()) {
    if (std::optional<Mount> mount = FindMount(kMachineMounts, MakeName(parts[0]).folded)) {
      start = LoadedHiveRoot(*mount);
      first = 1;
    }
  }
  std::vector<std::wstring> rest = start.prefix;
  rest.insert(rest.end(), parts.begin() + static_cast<std::ptrdiff_t>(first), parts.end());
  std::string startPath = start.path;
  for (size_t i = 0; i < start.prefix.size(); ++i) startPath = ParentPath(startPath);

  KeyRef result = start;
  result.prefix.clear();
  result.path = startPath;
  for (const std::wstring& part : rest) result.path = ChildPath(result.path, MakeName(part).folded);
  if (result.usersRoot) {
    result.granted = GrantRights(nullptr, desired, options);
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return result;
  }
  CheckMountAlive(start);

  // The name is resolved before access is checked, so a missing key reads
  // as missing to everyone.
  bool found = false;
  {
    ReadTransaction tx(*start.hive);
    if (!KeyExists(tx, start.id)) Fail(ERROR_KEY_DELETED);
    int64_t id = start.id;
    for (size_t i = 0; i < rest.size() && id != 0; ++i) id = FindChild(tx, id, MakeName(rest[i]).folded);
    // An existing key, or the root of a hive whose file is still to come.
    found = id != 0 || rest.empty();
    if (found) result.id = rest.empty() ? start.id : id;
  }
  if (found) {
    const REGSAM extra = (options & REG_OPTION_BACKUP_RESTORE) ? 0 : GrantedRights(result);
    result.granted = GrantRights(result.hive.get(), desired, options, extra);
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return result;
  }
  if (!create) Fail(ERROR_FILE_NOT_FOUND);
  result.granted = GrantRights(result.hive.get(), desired, options);
  // Making a key needs KEY_CREATE_SUB_KEY on the key the caller named; below
  // a virtual root that is the root of the hive the first name picked.
  const REGSAM parentRights = first == 0 ? base.granted : MaximumAllowed(*start.hive);
  if (!(parentRights & KEY_CREATE_SUB_KEY) && (options & REG_OPTION_BACKUP_RESTORE) == 0) Fail(ERROR_ACCESS_DENIED);
  WriteTransaction tx(*start.hive);
  if (!KeyExists(tx, start.id)) Fail(ERROR_KEY_DELETED);
  bool created = false;
  result.id = CreatePath(tx, start.id, startPath, rest, className, created);
  tx.Commit();
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return result;
}

}  // namespace registry
}  // namespace platform

using namespace platform::registry;

LSTATUS RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  return Guarded([&]() -> LSTATUS {
    Registry& registry = Registry::Get();
    KeyRef released;  // its hive is let go outside the lock
    std::lock_guard<std::mutex> guard(registry.lock);
    const uintptr_t value = reinterpret_cast<uintptr_t>(key);
    const auto it = registry.handles.find(value);
    if (it == registry.handles.end()) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
    released = std::move(it->second);
    registry.handles.erase(it);
    // As on Windows, closing the key signals the events still waiting on it.
    registry.FireRegistrations([value](const Registration& reg) { return reg.handle == value; });
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS RegFlushKey(HKEY key) {
  // Every change is committed (and synced) when its call returns.
  return Guarded([&]() -> LSTATUS {
    LookupKey(key, "RegFlushKey");
    return ERROR_SUCCESS;
  });
}
