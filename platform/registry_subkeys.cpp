// The sub-keys of a key: listing them (HKEY_USERS and HKLM's root merge in
// the hives loaded there), RegEnumKeyExW, RegQueryInfoKeyW, and deleting
// keys with everything below them.
#include "platform/registry.h"

#include "platform/registry_internal.h"
#include "platform/root.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace registry {
namespace {

// Gives 0 both for a missing row and for a null parent. DeleteWholeKey reads 0 as "no parent to
// touch".
int64_t ParentOf(WriteTransaction& tx, int64_t id) {
  Statement query(tx.hive, "SELECT parent FROM keys WHERE id = ?");
  return query.Bind(1, id).Step() && !query.IsNull(0) ? query.Int(0) : 0;
}

// LIMIT 1 stops at the first child, so the cost does not grow with the number of sub-keys.
bool HasSubKeys(WriteTransaction& tx, int64_t id) {
  Statement query(tx.hive, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
  return query.Bind(1, id).Step();
}

// One sub-key as enumeration and RegQueryInfoKeyW see it.
struct SubKey {
  std::wstring name;
  // The merge key in VirtualSubKeys: two entries with equal folded names collapse into one, and
  // its byte order is the order of the list. RegEnumKeyExW's plain query leaves it empty.
  std::string folded;
  std::wstring className;
  int64_t lastWrite = 0;
};

// Gives 0 for a hive that is empty or has no root row, as well as for one that can't be read, so
// one bad hive can't fail the whole listing.
int64_t HiveRootLastWrite(const std::shared_ptr<Hive>& hive) {
  try {
    ReadTransaction tx(*hive);
    if (tx.Empty()) return 0;
    Statement query(tx.hive, "SELECT last_write FROM keys WHERE id = 1");
    return query.Step() ? query.Int(0) : 0;
  } catch (const RegistryError&) {
    return 0;  // an unreadable hive still has its name in the list
  }
}

// The sub-keys of HKEY_USERS (the users' hive files and the hives loaded
// there) or of HKLM's root (its keys and the hives loaded there), in name
// order. A loaded hive hides a key of the same name.
std::vector<SubKey> VirtualSubKeys(const KeyRef& ref) {
  std::map<std::string, SubKey> merged;
  if (ref.usersRoot) {
    const std::string directory = platform::MachineRootFile(kUsersDirectory);
    if (DIR* dir = opendir(directory.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        std::string file = entry->d_name;
        const size_t extension = std::strlen(kHiveFileExtension);
        // The "<=" also drops a file whose whole name is the extension, which would leave an empty
        // SID.
        if (file.size() <= extension || file.compare(file.size() - extension, extension, kHiveFileExtension) != 0)
          continue;
        file.resize(file.size() - extension);
        std::string sid;
        // The name must come back from CanonicalSid unchanged, so a file spelled in another way is
        // left out instead of being listed under a name that is not its own.
        if (!CanonicalSid(std::wstring(file.begin(), file.end()), sid) || sid != file) continue;
        SubKey key;
        key.name.assign(sid.begin(), sid.end());
        key.folded = sid;
        key.lastWrite = HiveRootLastWrite(UserHive(sid));
        merged[key.folded] = key;
      }
      closedir(dir);
    }
  } else {
    // This transaction ends with the block, before the mounts are listed and their hives opened.
    ReadTransaction tx(*ref.hive);
    if (!tx.Empty()) {
      Statement query(tx.hive, "SELECT name, folded, class, last_write FROM keys WHERE parent = ?");
      query.Bind(1, kRootKeyId);
      while (query.Step()) merged[query.Bytes(1)] = SubKey{query.Text(0), query.Bytes(1), query.Text(2), query.Int(3)};
    }
  }
  // Mounts have to be merged last: assigning to merged replaces a key already there under the same
  // folded name.
  for (const Mount& mount : ListMounts(ref.usersRoot ? kUsersMounts : kMachineMounts)) {
    SubKey key;
    key.name = mount.name;
    key.folded = MakeName(mount.name).folded;
    key.lastWrite = HiveRootLastWrite(LoadedHiveRoot(mount).hive);
    merged[key.folded] = key;
  }
  std::vector<SubKey> list;
  for (auto& entry : merged) list.push_back(std::move(entry.second));
  return list;
}

// Tells both query functions where children come from: the merged list, or one SQL query on the
// key's own hive. They must agree, or the reported count would not match the enumeration.
bool HasVirtualSubKeys(const KeyRef& ref) { return ref.usersRoot || ref.IsMachineRoot(); }

// Without a buffer this is a size query: it succeeds and reports the length without the
// terminator. The size pointer may be null only in that case.
LSTATUS CopyClass(const std::wstring& className, LPWSTR buffer, LPDWORD size) {
  if (!buffer) {
    if (size) *size = static_cast<DWORD>(className.size());
    return ERROR_SUCCESS;
  }
  return CopyName(className, buffer, size);
}

// Deletes a key and everything below it. Must not be a hive's root.
void DeleteWholeKey(const KeyRef& target, bool refuseSubKeys) {
  if (target.usersRoot || target.IsHiveRoot() || !target.prefix.empty()) Fail(ERROR_ACCESS_DENIED);
  CheckMountAlive(target);
  WriteTransaction tx(*target.hive);
  if (!KeyExists(tx, target.id)) Fail(ERROR_KEY_DELETED);
  if (refuseSubKeys && HasSubKeys(tx, target.id)) Fail(ERROR_ACCESS_DENIED);
  // Read before the delete, because the parent's id is stored in the row that goes away.
  const int64_t parent = ParentOf(tx, target.id);
  Statement(tx.hive, "DELETE FROM keys WHERE id = ?").Bind(1, target.id).Run();
  if (parent != 0) TouchKey(tx, parent, NowFileTime());
  // Two records, since two kinds of watch are concerned: one on the deleted key, and one on its
  // parent, whose list of names has changed.
  tx.Record(target.path, kChangeKeyDeleted);
  tx.Record(ParentPath(target.path), kChangeName);
  tx.Commit();
}

// Shared body of the three delete calls. The flag is turned round on the way: tree true means
// DeleteWholeKey must not refuse sub-keys.
LSTATUS DeleteKey(HKEY key, LPCWSTR subKey, bool tree, const char* function) {
  return Guarded([&]() -> LSTATUS {
    const KeyRef base = LookupKey(key, function);
    const std::vector<std::wstring> parts = SplitKeyPath(subKey);
    if (parts.empty()) {
      // With an empty path the handle's own key is the target. OpenKey, which asks for DELETE in
      // the other branch, is not called, so the right is checked on the handle here.
      Require(base, DELETE);
      DeleteWholeKey(base, !tree);
    } else {
      DeleteWholeKey(OpenKey(base, parts, DELETE, 0, false, nullptr, nullptr), !tree);
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace
}  // namespace registry
}  // namespace platform

using namespace platform::registry;

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR className,
                      LPDWORD classSize, PFILETIME lastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    if (!name || !nameSize || reserved || (className && !classSize)) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegEnumKeyExW", KEY_ENUMERATE_SUB_KEYS);
    SubKey entry;
    if (HasVirtualSubKeys(ref)) {
      // The list is rebuilt for each call, so an index refers to the children as they are now, not
      // as they were when the caller began to enumerate.
      const std::vector<SubKey> list = VirtualSubKeys(ref);
      if (index >= list.size()) Fail(ERROR_NO_MORE_ITEMS);
      entry = list[index];
    } else {
      CheckMountAlive(ref);
      ReadTransaction tx(*ref.hive);
      const int64_t id = ExistingKey(tx, ref, ERROR_NO_MORE_ITEMS);
      Statement query(tx.hive,
                      "SELECT name, class, last_write FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?");
      // The index is a row offset in folded order: with five children, 4 gives the last and 5
      // finds no row. Deleting a child between two calls moves the later ones down by one.
      if (!query.Bind(1, id).Bind(2, static_cast<int64_t>(index)).Step()) Fail(ERROR_NO_MORE_ITEMS);
      entry.name = query.Text(0);
      entry.className = query.Text(1);
      entry.lastWrite = query.Int(2);
    }
    // The name is copied first. If its buffer is too short, the class and time outputs are left
    // untouched.
    const LSTATUS copied = CopyName(entry.name, name, nameSize);
    if (copied != ERROR_SUCCESS) return copied;
    if (className) {
      const LSTATUS classCopied = CopyName(entry.className, className, classSize);
      if (classCopied != ERROR_SUCCESS) return classCopied;
    }
    StoreFileTime(entry.lastWrite, lastWriteTime);
    return ERROR_SUCCESS;
  });
}

// Results are gathered in locals and stored at the end, so a failure on the way leaves the count
// and length outputs as the caller had them.
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptorSize, PFILETIME lastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    if (reserved || (className && !classSize)) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegQueryInfoKeyW", KEY_QUERY_VALUE);
    int64_t subKeyCount = 0, subKeyLength = 0, classLength = 0;
    int64_t valueCount = 0, valueNameLength = 0, valueLength = 0, lastWrite = 0;
    bool granted = false;
    std::wstring ownClass;
    if (HasVirtualSubKeys(ref)) {
      for (const SubKey& sub : VirtualSubKeys(ref)) {
        ++subKeyCount;
        subKeyLength = std::max<int64_t>(subKeyLength, static_cast<int64_t>(sub.name.size()));
        classLength = std::max<int64_t>(classLength, static_cast<int64_t>(sub.className.size()));
      }
    }
    // HKEY_USERS has no hive row of its own, so it reports no values, an empty class and a last
    // write time of 0.
    if (!ref.usersRoot) {
      CheckMountAlive(ref);
      ReadTransaction tx(*ref.hive);
      const int64_t id = ResolveKey(tx, ref);
      // An id of 0 means there is no row to describe; the zeros stand and the call still succeeds.
      if (id != 0) {
        if (!HasVirtualSubKeys(ref)) {
          // SQLite's max() over no rows is null, hence the ifnull: a key without children reports
          // a length of 0.
          Statement keys(tx.hive,
                         "SELECT count(*), ifnull(max(length(name)), 0), ifnull(max(length(class)), 0) "
                         "FROM keys WHERE parent = ?");
          if (keys.Bind(1, id).Step()) {
            subKeyCount = keys.Int(0);
            subKeyLength = keys.Int(1);
            classLength = keys.Int(2);
          }
        }
        Statement valueInfo(tx.hive,
                            "SELECT count(*), ifnull(max(length(name)), 0), ifnull(max(length(data)), 0) "
                            "FROM key_values WHERE key = ?");
        if (valueInfo.Bind(1, id).Step()) {
          valueCount = valueInfo.Int(0);
          valueNameLength = valueInfo.Int(1);
          valueLength = valueInfo.Int(2);
        }
        granted = ref.hive->kind == HiveKind::Machine;
        Statement self(tx.hive, "SELECT class, last_write FROM keys WHERE id = ?");
        if (self.Bind(1, id).Step()) {
          ownClass = self.Text(0);
          lastWrite = self.Int(1);
        }
      }
    }
    // A granted key's values are counted with those its grant file holds.
    if (granted && FindGrant(ref)) {
      // ListValues gives the whole set, so the hive's own counts are dropped first. Otherwise a
      // value that stayed in the machine hive would be counted twice.
      valueCount = valueNameLength = valueLength = 0;
      for (const ValueRow& row : ListValues(ref, ERROR_KEY_DELETED)) {
        ++valueCount;
        valueNameLength = std::max<int64_t>(valueNameLength, static_cast<int64_t>(row.name.size()));
        valueLength = std::max<int64_t>(valueLength, static_cast<int64_t>(row.data.size()));
      }
    }
    if (className || classSize) {
      const LSTATUS copied = CopyClass(ownClass, className, classSize);
      // A failure implies a buffer, and a buffer without a size was refused at the top, so
      // classSize can be written here.
      if (copied != ERROR_SUCCESS) {
        *classSize = static_cast<DWORD>(ownClass.size());
        return copied;
      }
    }
    if (subKeys) *subKeys = static_cast<DWORD>(subKeyCount);
    if (maxSubKeyLength) *maxSubKeyLength = static_cast<DWORD>(subKeyLength);
    if (maxClassLength) *maxClassLength = static_cast<DWORD>(classLength);
    if (values) *values = static_cast<DWORD>(valueCount);
    if (maxValueNameLength) *maxValueNameLength = static_cast<DWORD>(valueNameLength);
    if (maxValueLength) *maxValueLength = static_cast<DWORD>(valueLength);
    // Keys carry no security descriptors of their own: their access is the
    // hive file's.
    if (securityDescriptorSize) *securityDescriptorSize = 0;
    StoreFileTime(lastWrite, lastWriteTime);
    return ERROR_SUCCESS;
  });
}

// A null sub-key is refused, but an empty one goes on and names the handle's own key.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, false, "RegDeleteKeyW");
}

// The view is checked for unknown bits and then plays no further part: both views reach the same
// key.
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved) {
  if (!subKey || reserved != 0 || (view & ~kViewFlags) != 0) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, false, "RegDeleteKeyExW");
}

// A named sub-key is deleted together with its tree. A null or empty name instead clears the
// children and values of the handle's key, which stays usable.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  if (subKey && *subKey) return DeleteKey(key, subKey, true, "RegDeleteTreeW");
  // No sub-key: empty the key itself but keep it.
  return Guarded([&]() -> LSTATUS {
    const KeyRef ref =
        LookupKey(key, "RegDeleteTreeW", DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE);
    RequireHiveKey(ref, ERROR_ACCESS_DENIED);
    const std::optional<KeyGrant> grant = FindGrant(ref);
    {
      WriteTransaction tx(*ref.hive);
      const int64_t id = ResolveKey(tx, ref);
      if (id == 0) return static_cast<LSTATUS>(ERROR_SUCCESS);
      // The names are collected before the rows are deleted, because the change records need them.
      // The inner block finishes the query before the writes begin.
      std::vector<std::string> children;
      {
        Statement query(tx.hive, "SELECT folded FROM keys WHERE parent = ?");
        query.Bind(1, id);
        while (query.Step()) children.push_back(query.Bytes(0));
      }
      for (const std::string& child : children) tx.Record(ChildPath(ref.path, child), kChangeKeyDeleted);
      if (!children.empty()) tx.Record(ref.path, kChangeName);
      Statement(tx.hive, "DELETE FROM keys WHERE parent = ?").Bind(1, id).Run();
      Statement(tx.hive, "DELETE FROM key_values WHERE key = ?").Bind(1, id).Run();
      // sqlite3_changes reports the latest delete, insert or update on the connection, so no other
      // write may come between the DELETE above and this line.
      if (sqlite3_changes(tx.hive.db) > 0) tx.Record(ref.path, kChangeLastSet);
      TouchKey(tx, id, NowFileTime());
      tx.Commit();
    }
    // The key's granted values go with the rest.
    if (grant) {
      // The grant is a hive file of its own, with its values on its root key, so it needs a second
      // transaction.
      WriteTransaction granted(*grant->hive);
      Statement(granted.hive, "DELETE FROM key_values WHERE key = ?").Bind(1, kRootKeyId).Run();
      if (sqlite3_changes(granted.hive.db) > 0) granted.Record(ref.path, kChangeLastSet);
      granted.Commit();
    }
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}
