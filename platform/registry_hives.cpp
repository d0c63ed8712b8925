// Hive files: where they live, who may make, read and write them, this
// process's connection to each, and the transactions every call runs in.
//
// Access: the hive file's owner and mode stand for the key's access list.
// machine.db is owned by the machine's administrator (root) with mode 0644,
// so every user may read HKLM and only root may change it; a user's hive is
// 0600, owned by that user. The users/ directory is world-writable and
// sticky (like /tmp) so that each user can make their own hive; a hive file
// not owned by the user its name says is refused, so nobody can plant a
// hive for someone else.
#include "platform/registry.h"

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/errors_internal.h"
#include "platform/registry_internal.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/security_internal.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace registry {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;
constexpr int kHiveApplicationId = 0x52656748;  // "RegH": tells our hive files from other databases

constexpr const char* kRegistryDirectory = "registry";
constexpr mode_t kRegistryDirectoryMode = 0755;
constexpr mode_t kUsersDirectoryMode = 01777;
constexpr mode_t kMachineHiveMode = 0644;
constexpr mode_t kUserHiveMode = 0600;

bool EffectiveAccess(const std::string& path, int mode) {
  return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// The machine's administrator: root, or the owner of a machine root that
// an ordinary user made for themselves (a developer's own tree).
uid_t MachineRootOwner() {
  struct stat st;
  if (stat(platform::MachineRootPath().c_str(), &st) != 0) return 0;
  return st.st_uid;
}

// The caller is the thread's user: an impersonating thread makes and opens
// hives as the user it acts for (its file-system identity is that user's).
bool MayCreateHive(const Hive& hive) {
  const uid_t self = platform::CurrentUid();
  switch (hive.kind) {
    case HiveKind::Machine: return self == 0 || self == MachineRootOwner();
    case HiveKind::User: return self == 0 || self == hive.owner;
    case HiveKind::Loaded: return false;  // RegLoadKeyW makes its file
    case HiveKind::Granted: return false;  // the grant makes its file
  }
  return false;
}

bool OwnerAcceptable(const Hive& hive, uid_t fileOwner) {
  switch (hive.kind) {
    case HiveKind::Machine: return fileOwner == 0 || fileOwner == MachineRootOwner();
    case HiveKind::User: return fileOwner == hive.owner;
    case HiveKind::Loaded: return true;  // chosen by a privileged caller
    case HiveKind::Granted: return fileOwner == 0 || fileOwner == MachineRootOwner();
  }
  return false;
}

// Whether the caller may change the hive's file. A grant file's directory
// is root's alone: its journal, made with it, stands in for the right to
// make one.
bool Writable(const Hive& hive) {
  if (!EffectiveAccess(hive.path, R_OK | W_OK)) return false;
  if (hive.kind != HiveKind::Granted) return EffectiveAccess(DirectoryOf(hive.path), W_OK | X_OK);
  const std::string journal = JournalOf(hive.path);
  struct stat st;
  return lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && EffectiveAccess(journal, R_OK | W_OK);
}

// registry/ and registry/users/ (world-writable and sticky, so that each
// user may make their own hive and none may remove another's).
void EnsureRegistryDirectories() {
  if (platform::EnsureMachineRootDirectory(kRegistryDirectory, kRegistryDirectoryMode).empty())
    Fail(static_cast<LSTATUS>(GetLastError()));
  const std::string users = platform::MachineRootFile(kUsersDirectory);
  if (mkdir(users.c_str(), kRegistryDirectoryMode) == 0) {
    if (chmod(users.c_str(), kUsersDirectoryMode) != 0) FailErrno(errno);
  } else if (errno != EEXIST) {
    FailErrno(errno);
  }
}

LSTATUS StatusFromSqlite(int rc, sqlite3* db) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CORRUPT: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOTADB: return ERROR_NOT_REGISTRY_FILE;
    case SQLITE_IOERR: return ERROR_REGISTRY_IO_FAILED;
    case SQLITE_CANTOPEN: {
      const int error = db ? sqlite3_system_errno(db) : 0;
      if (error == EACCES || error == EPERM) return ERROR_ACCESS_DENIED;
      if (error == ENOENT) return ERROR_FILE_NOT_FOUND;
      return ERROR_CANTOPEN;
    }
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// Opens this process's connection to the hive if it has none. Returns false
// when the file does not exist and may stay so (a read of a missing hive).
// Must hold hive.mutex.
bool Connect(Hive& hive, bool forWrite) {
  if (hive.db) {
    if (forWrite && !hive.writable) Fail(ERROR_ACCESS_DENIED);
    return true;
  }
  struct stat st;
  if (lstat(hive.path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) FailErrno(errno);
    if (!forWrite) return false;
    if (hive.kind == HiveKind::Loaded) Fail(ERROR_KEY_DELETED);
    if (hive.kind == HiveKind::Granted) Fail(ERROR_ACCESS_DENIED);
    CreateHiveFileFor(hive);
    if (lstat(hive.path.c_str(), &st) != 0) FailErrno(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    platform::ReportDiagnostic(("registry: " + hive.path + " is not a regular file; refused").c_str());
    Fail(ERROR_ACCESS_DENIED);
  }
  if (!OwnerAcceptable(hive, st.st_uid)) {
    platform::ReportDiagnostic(("registry: " + hive.path + " belongs to uid " + std::to_string(st.st_uid) +
                                ", not to the user it is the hive of; refused")
                                   .c_str());
    Fail(ERROR_ACCESS_DENIED);
  }
  const bool writable = Writable(hive);
  if (forWrite && !writable) Fail(ERROR_ACCESS_DENIED);
  if (!EffectiveAccess(hive.path, R_OK)) Fail(ERROR_ACCESS_DENIED);
  // NOFOLLOW: a symbolic link planted under a hive's name is not followed.
  // SQLite refuses a link anywhere in the path then, so the directories
  // (which only the machine's administrator can change) are resolved first:
  // a machine root may well be reached through a linked directory.
  const std::string openPath =
      CanonicalOrSelf(DirectoryOf(hive.path)) + "/" + hive.path.substr(hive.path.rfind('/') + 1);
  const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(openPath.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const LSTATUS status = StatusFromSqlite(rc, db);
    platform::ReportDiagnostic(("registry: cannot open " + hive.path + ": " + sqlite3_errstr(rc)).c_str());
    sqlite3_close_v2(db);
    Fail(status);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  hive.db = db;
  hive.writable = writable;
  hive.hasSchema = false;
  const int fk = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  if (fk != SQLITE_OK) FailSqlite(hive, fk);
  if (hive.kind == HiveKind::Granted) {
    // Others write this file: nothing they put in its schema runs with
    // this process's rights, and the journal stays (see registry_internal.h).
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    const int journal = sqlite3_exec(db, "PRAGMA journal_mode = PERSIST", nullptr, nullptr, nullptr);
    if (journal != SQLITE_OK) FailSqlite(hive, journal);
  }
  return true;
}

void Exec(Hive& hive, const char* sql) {
  const int rc = sqlite3_exec(hive.db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) FailSqlite(hive, rc);
}

constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, folded TEXT NOT NULL, class TEXT,"
    " last_write INTEGER NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS key_values("
    " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, folded TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(key, folded)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS change_counter(id INTEGER PRIMARY KEY CHECK(id = 1), value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO change_counter VALUES(1, 0);"
    "CREATE TABLE IF NOT EXISTS change_log(seq INTEGER NOT NULL, path TEXT NOT NULL, kind INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS change_log_by_seq ON change_log(seq);"
    "CREATE TABLE IF NOT EXISTS hive_mounts("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " root TEXT NOT NULL, name TEXT NOT NULL, folded TEXT NOT NULL, file BLOB NOT NULL UNIQUE,"
    " UNIQUE(root, folded));"
    "CREATE TABLE IF NOT EXISTS pending_hive_replacements("
    " target BLOB PRIMARY KEY, new_file BLOB NOT NULL, old_file BLOB NOT NULL);";

// Whether the hive has its tables (a file just made by another process may
// still be empty). Refuses a database that is not a hive of ours. Must be
// inside a transaction.
bool CheckSchema(Hive& hive) {
  if (hive.hasSchema) return true;
  int64_t application = 0;
  int64_t version = 0;
  {
    Statement query(hive, "PRAGMA application_id");
    if (query.Step()) application = query.Int(0);
  }
  {
    Statement query(hive, "PRAGMA user_version");
    if (query.Step()) version = query.Int(0);
  }
  if (application == kHiveApplicationId && version >= 1) {
    if (version > kSchemaVersion) {
      platform::ReportDiagnostic(("registry: " + hive.path + " is a hive of a newer format").c_str());
      Fail(ERROR_NOT_REGISTRY_FILE);
    }
    hive.hasSchema = true;
    return true;
  }
  Statement tables(hive, "SELECT count(*) FROM sqlite_master");
  if (application == 0 && version == 0 && tables.Step() && tables.Int(0) == 0) return false;
  platform::ReportDiagnostic(("registry: " + hive.path + " is not a registry hive").c_str());
  Fail(ERROR_NOT_REGISTRY_FILE);
}

void CreateSchema(Hive& hive) {
  Exec(hive, kSchemaSql);
  Statement root(
      hive, "INSERT OR IGNORE INTO keys(id, parent, name, folded, class, last_write) VALUES(1, NULL, '', '', NULL, ?)");
  root.Bind(1, NowFileTime()).Run();
  const std::string header = "PRAGMA application_id = " + std::to_string(kHiveApplicationId) +
                             "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
  Exec(hive, header.c_str());
  hive.hasSchema = true;
}

}  // namespace

Hive::~Hive() {
  // After fork() the child must not touch the parent's connection: it is
  // left open and forgotten.
  if (abandoned) return;
  for (auto& entry : statements) sqlite3_finalize(entry.second);
  if (db) sqlite3_close_v2(db);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string CanonicalOrSelf(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

HiveAccess AccessOf(const Hive& hive) {
  if (!FileExists(hive.path)) return HiveAccess{true, MayCreateHive(hive)};
  return HiveAccess{EffectiveAccess(hive.path, R_OK), Writable(hive)};
}

bool IsMachineAdministrator() {
  const uid_t self = platform::CurrentUid();
  return self == 0 || self == MachineRootOwner();
}

std::string JournalOf(const std::string& path) { return path + "-journal"; }

[[noreturn]] void FailErrno(int error) { Fail(static_cast<LSTATUS>(platform::Win32ErrorFromErrno(error))); }

// O_EXCL: when two processes get here at once, one creates it and the other
// simply uses it.
void CreateHiveFile(const std::string& path, mode_t mode, uid_t owner) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    FailErrno(errno);
  }
  int failure = fchmod(fd, mode) == 0 ? 0 : errno;
  if (failure == 0 && platform::CurrentUid() == 0 && owner != 0) {
    gid_t group = static_cast<gid_t>(-1);
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(owner, &entry, buffer, sizeof buffer, &found) == 0 && found) group = found->pw_gid;
    if (fchown(fd, owner, group) != 0) failure = errno;
  }
  close(fd);
  if (failure != 0) {
    unlink(path.c_str());
    FailErrno(failure);
  }
}

void CreateHiveFileFor(const Hive& hive) {
  if (!MayCreateHive(hive)) Fail(ERROR_ACCESS_DENIED);
  EnsureRegistryDirectories();
  CreateHiveFile(hive.path, hive.kind == HiveKind::Machine ? kMachineHiveMode : kUserHiveMode, hive.owner);
}

[[noreturn]] void FailSqlite(const Hive& hive, int rc) {
  const LSTATUS status = StatusFromSqlite(rc, hive.db);
  if (status != ERROR_ACCESS_DENIED) {
    const std::string line = "registry: " + hive.path + ": " + (hive.db ? sqlite3_errmsg(hive.db) : sqlite3_errstr(rc));
    platform::ReportDiagnostic(line.c_str());
  }
  Fail(status);
}

ReadTransaction::ReadTransaction(Hive& hive) : hive(hive), lock_(hive.mutex) {
  if (!Connect(hive, false)) return;
  Exec(hive, "BEGIN");
  open_ = true;
  empty_ = !CheckSchema(hive);
}

ReadTransaction::~ReadTransaction() {
  if (open_) sqlite3_exec(hive.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

WriteTransaction::WriteTransaction(Hive& hive) : hive(hive), lock_(hive.mutex) {
  Connect(hive, true);
  Exec(hive, "BEGIN IMMEDIATE");
  open_ = true;
  if (!CheckSchema(hive)) {
    createsSchema_ = true;
    CreateSchema(hive);
  }
}

WriteTransaction::~WriteTransaction() {
  if (open_) {
    sqlite3_exec(hive.db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Tables made in this transaction went with it.
    if (createsSchema_) hive.hasSchema = false;
    return;
  }
  if (changes_.empty()) return;
  // This process's own waiters learn of the change before the call returns,
  // as on Windows, rather than at the watcher's next look: a cache that a
  // watch keeps never answers with the value this process just replaced.
  // The hive's lock goes first (the registry's lock comes before it). It
  // goes only now: the statements of the transaction's scope, declared
  // after it, have been reset by their destructors, and the next thread to
  // take the hive finds them ready for its own binds.
  lock_.unlock();
  try {
    FireOwnChange(hive, committedSeq_, changes_);
    KickWatcher();
  } catch (...) {
    // Out of memory for the waiters' list: the watcher still sees the
    // change at its next look.
  }
}

void WriteTransaction::Commit() {
  int64_t seq = 0;
  if (!changes_.empty()) {
    Statement(hive, "UPDATE change_counter SET value = value + 1 WHERE id = 1").Run();
    {
      Statement counter(hive, "SELECT value FROM change_counter WHERE id = 1");
      if (counter.Step()) seq = counter.Int(0);
    }
    for (const auto& change : changes_) {
      Statement log(hive, "INSERT INTO change_log(seq, path, kind) VALUES(?, ?, ?)");
      log.Bind(1, seq).Bind(2, change.first).Bind(3, static_cast<int64_t>(change.second)).Run();
    }
    Statement prune(hive, "DELETE FROM change_log WHERE seq <= ?");
    prune.Bind(1, seq - kChangeLogKept).Run();
  }
  Exec(hive, "COMMIT");
  open_ = false;
  committedSeq_ = seq;
}

std::shared_ptr<Hive> MachineHive() {
  Registry& registry = Registry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.HiveFor(platform::MachineRootFile(kMachineHiveFile), HiveKind::Machine, 0);
}

std::string UserHivePath(const std::string& sid) {
  return platform::MachineRootFile(std::string(kUsersDirectory) + "/" + sid + kHiveFileExtension);
}

std::shared_ptr<Hive> UserHive(const std::string& sid) {
  uint32_t uid = 0;
  if (!platform::UidFromSidString(std::wstring(sid.begin(), sid.end()), uid)) uid = 0;
  Registry& registry = Registry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.HiveFor(UserHivePath(sid), HiveKind::User, static_cast<uid_t>(uid));
}

}  // namespace registry
}  // namespace platform

using namespace platform::registry;

bool platform::EnsureUserHive(const std::wstring& sid, std::string& path) {
  const LSTATUS status = Guarded([&]() -> LSTATUS {
    std::string canonical;
    if (!CanonicalSid(sid, canonical)) Fail(ERROR_INVALID_SID);
    const std::shared_ptr<Hive> hive = UserHive(canonical);
    if (!FileExists(hive->path)) CreateHiveFileFor(*hive);
    path = hive->path;
    return ERROR_SUCCESS;
  });
  if (status == ERROR_SUCCESS) return true;
  return FailWith(static_cast<DWORD>(status), false);
}
