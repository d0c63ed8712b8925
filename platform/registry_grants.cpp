// Keys of the machine hive whose values a group may set: the grants
// (key_grants in machine.db), the grant files that hold the granted values
// (see registry_internal.h), and the one way a grant is made.
#include "platform/registry.h"

#include "platform/errors_internal.h"
#include "platform/registry_internal.h"
#include "platform/root.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace registry {
namespace {

constexpr const char* kGrantedDirectory = "registry/granted";
constexpr mode_t kGrantedDirectoryMode = 0755;
constexpr mode_t kGrantFileMode = 0664;  // every user reads HKLM, the group writes these

constexpr const char* kGrantSchemaSql =
    "CREATE TABLE IF NOT EXISTS key_grants("
    " path TEXT PRIMARY KEY, file TEXT NOT NULL, every_value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS key_grant_values("
    " path TEXT NOT NULL, folded TEXT NOT NULL, PRIMARY KEY(path, folded)) WITHOUT ROWID;";

// A grant file's name as machine.db records it: "key-<id>.db", nothing
// that could leave the directory.
bool GrantFileName(const std::string& name) {
  const std::string head = "key-", tail = ".db";
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  for (size_t i = head.size(); i < name.size() - tail.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

std::shared_ptr<Hive> GrantHive(const std::string& file) {
  Registry& registry = Registry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.HiveFor(platform::MachineRootFile(std::string(kGrantedDirectory) + "/" + file), HiveKind::Granted,
                          0);
}

template <typename Transaction>
bool HasGrantTables(Transaction& tx) {
  if (tx.Empty()) return false;
  Statement query(tx.hive, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'key_grants'");
  return query.Step();
}

struct GrantRow {
  std::string path;
  std::string file;
  bool everyValue;
};

// The grants whose key path `pick` accepts, read in one transaction.
template <typename Pick>
std::vector<KeyGrant> ReadGrants(Pick pick) {
  std::vector<GrantRow> rows;
  std::vector<std::vector<std::string>> names;
  {
    ReadTransaction tx(*MachineHive());
    if (!HasGrantTables(tx)) return {};
    {
      Statement query(tx.hive, "SELECT path, file, every_value FROM key_grants ORDER BY path");
      while (query.Step()) {
        GrantRow row{query.Bytes(0), query.Bytes(1), query.Int(2) != 0};
        if (pick(row.path) && GrantFileName(row.file)) rows.push_back(row);
      }
    }
    for (const GrantRow& row : rows) {
      names.emplace_back();
      Statement query(tx.hive, "SELECT folded FROM key_grant_values WHERE path = ?");
      query.Bind(1, row.path);
      while (query.Step()) names.back().push_back(query.Bytes(0));
    }
  }
  std::vector<KeyGrant> grants;
  for (size_t i = 0; i < rows.size(); ++i) {
    KeyGrant grant;
    grant.path = rows[i].path;
    grant.hive = GrantHive(rows[i].file);
    grant.everyValue = rows[i].everyValue;
    grant.names = std::move(names[i]);
    grants.push_back(std::move(grant));
  }
  return grants;
}

// The granted values a grant file holds: its root key's rows of the names
// the grant covers, whatever else a member may have written there.
std::vector<ValueRow> GrantedValues(const KeyGrant& grant) {
  std::vector<ValueRow> rows;
  ReadTransaction tx(*grant.hive);
  if (tx.Empty()) return rows;
  Statement query(tx.hive, "SELECT folded, name, type, data FROM key_values WHERE key = ? ORDER BY folded");
  query.Bind(1, kRootKeyId);
  while (query.Step()) {
    ValueRow row{query.Bytes(0), query.Text(1), static_cast<DWORD>(query.Int(2)), query.Bytes(3)};
    if (grant.Covers(row.folded)) rows.push_back(std::move(row));
  }
  return rows;
}

// Makes (or takes back) a file of the grant directory for the group, mode
// 0664, never through a link. The directory is root's alone, so nobody
// else can have put anything there.
void PrepareGrantFile(const std::string& path, gid_t group) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kGrantFileMode);
  if (fd < 0) FailErrno(errno);
  struct stat st;
  int failure = fstat(fd, &st) == 0 ? 0 : errno;
  if (failure == 0 && !S_ISREG(st.st_mode)) failure = EINVAL;
  if (failure == 0 && fchown(fd, static_cast<uid_t>(-1), group) != 0) failure = errno;
  if (failure == 0 && fchmod(fd, kGrantFileMode) != 0) failure = errno;
  close(fd);
  if (failure != 0) FailErrno(failure);
}

}  // namespace

bool KeyGrant::Covers(const std::string& folded) const {
  return everyValue || std::find(names.begin(), names.end(), folded) != names.end();
}

std::optional<KeyGrant> FindGrant(const KeyRef& ref) {
  if (ref.usersRoot || !ref.hive || ref.hive->kind != HiveKind::Machine) return std::nullopt;
  std::vector<KeyGrant> grants = ReadGrants([&](const std::string& path) { return path == ref.path; });
  if (grants.empty()) return std::nullopt;
  return std::move(grants.front());
}

std::vector<KeyGrant> ListGrants() {
  return ReadGrants([](const std::string&) { return true; });
}

REGSAM GrantedRights(const KeyRef& ref) {
  const std::optional<KeyGrant> grant = FindGrant(ref);
  if (!grant || !AccessOf(*grant->hive).write) return 0;
  // KEY_WRITE asks for sub-keys too; making one still needs machine.db.
  return KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
}

std::vector<ValueRow> ListValues(const KeyRef& ref, LSTATUS missing) {
  const std::optional<KeyGrant> grant = FindGrant(ref);
  std::vector<ValueRow> rows;
  {
    ReadTransaction tx(*ref.hive);
    const int64_t id = ExistingKey(tx, ref, missing);
    Statement query(tx.hive, "SELECT folded, name, type, data FROM key_values WHERE key = ? ORDER BY folded");
    query.Bind(1, id);
    while (query.Step()) {
      ValueRow row{query.Bytes(0), query.Text(1), static_cast<DWORD>(query.Int(2)), query.Bytes(3)};
      if (!grant || !grant->Covers(row.folded)) rows.push_back(std::move(row));
    }
  }
  if (!grant) return rows;
  std::vector<ValueRow> granted = GrantedValues(*grant);
  rows.insert(rows.end(), granted.begin(), granted.end());
  std::sort(rows.begin(), rows.end(), [](const ValueRow& a, const ValueRow& b) { return a.folded < b.folded; });
  return rows;
}

}  // namespace registry
}  // namespace platform

using namespace platform::registry;

LSTATUS platform::GrantMachineKeyValues(LPCWSTR subKey, DWORD group, const std::vector<std::wstring>& valueNames,
                                        bool everyValue) {
  return Guarded([&]() -> LSTATUS {
    if (!subKey || !*subKey || (!everyValue && valueNames.empty())) Fail(ERROR_INVALID_PARAMETER);
    if (!IsMachineAdministrator()) Fail(ERROR_ACCESS_DENIED);
    const KeyRef ref =
        OpenKey(LookupKey(HKEY_LOCAL_MACHINE, "GrantMachineKeyValues"), SplitKeyPath(subKey), KEY_ALL_ACCESS, 0, true,
                nullptr, nullptr);
    if (ref.hive->kind != HiveKind::Machine || ref.IsHiveRoot())
      FailUnsupportedRequest("GrantMachineKeyValues", "a grant outside the machine hive's own keys");
    std::vector<std::string> names;
    for (const std::wstring& name : valueNames) names.push_back(MakeValueName(name.c_str()).folded);

    // The file and its journal first, then the values the key already has,
    // and last the grant itself: until it is recorded the key's values are
    // read where they always were.
    if (platform::EnsureMachineRootDirectory(kGrantedDirectory, kGrantedDirectoryMode).empty())
      Fail(static_cast<LSTATUS>(GetLastError()));
    const std::string file = "key-" + std::to_string(ref.id) + ".db";
    const std::shared_ptr<Hive> hive = GrantHive(file);
    PrepareGrantFile(hive->path, static_cast<gid_t>(group));
    PrepareGrantFile(JournalOf(hive->path), static_cast<gid_t>(group));
    KeyGrant grant{ref.path, hive, everyValue, names};

    std::vector<ValueRow> moving;
    {
      ReadTransaction tx(*ref.hive);
      const int64_t id = ExistingKey(tx, ref, ERROR_KEY_DELETED);
      Statement query(tx.hive, "SELECT folded, name, type, data FROM key_values WHERE key = ?");
      query.Bind(1, id);
      while (query.Step()) {
        ValueRow row{query.Bytes(0), query.Text(1), static_cast<DWORD>(query.Int(2)), query.Bytes(3)};
        if (grant.Covers(row.folded)) moving.push_back(std::move(row));
      }
    }
    {
      WriteTransaction tx(*hive);
      // A value the group has set since an earlier grant wins over the
      // machine's copy.
      for (const ValueRow& row : moving) {
        Statement insert(tx.hive,
                         "INSERT INTO key_values(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?) "
                         "ON CONFLICT(key, folded) DO NOTHING");
        insert.Bind(1, kRootKeyId).Bind(2, ToUtf8(row.name)).Bind(3, row.folded);
        insert.Bind(4, static_cast<int64_t>(row.type)).BindBlob(5, row.data.data(), row.data.size()).Run();
      }
      if (!moving.empty()) tx.Record(ref.path, kChangeLastSet);
      tx.Commit();
    }
    WriteTransaction tx(*ref.hive);
    const int64_t id = ExistingKey(tx, ref, ERROR_KEY_DELETED);
    const int rc = sqlite3_exec(tx.hive.db, kGrantSchemaSql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) FailSqlite(tx.hive, rc);
    Statement(tx.hive, "INSERT OR REPLACE INTO key_grants(path, file, every_value) VALUES(?, ?, ?)")
        .Bind(1, ref.path)
        .Bind(2, file)
        .Bind(3, everyValue ? 1 : 0)
        .Run();
    Statement(tx.hive, "DELETE FROM key_grant_values WHERE path = ?").Bind(1, ref.path).Run();
    for (const std::string& name : names)
      Statement(tx.hive, "INSERT OR IGNORE INTO key_grant_values(path, folded) VALUES(?, ?)")
          .Bind(1, ref.path)
          .Bind(2, name)
          .Run();
    for (const ValueRow& row : moving)
      Statement(tx.hive, "DELETE FROM key_values WHERE key = ? AND folded = ?").Bind(1, id).Bind(2, row.folded).Run();
    tx.Record(ref.path, kChangeLastSet);
    tx.Commit();
    return ERROR_SUCCESS;
  });
}
