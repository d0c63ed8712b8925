// What the files of the registry share: the Win32 registry on SQLite hive
// files under the machine root.
//
// A hive file (machine.db, users/<SID>.db, or any file RegLoadKeyW attached)
// holds these tables:
//
//   keys(id, parent, name, folded, class, last_write)
//       One row a key. Row 1 is the hive's root (parent NULL, empty name).
//       `folded` is the name upper-cased character by character (towupper):
//       the unique index (parent, folded) makes names case-insensitive while
//       `name` keeps the case it was created with, and enumeration runs in
//       `folded` order. Ids come from AUTOINCREMENT and are never reused, so
//       a handle that names a deleted key can't reach a newer key of the same
//       path: that is how an operation on it knows to fail with
//       ERROR_KEY_DELETED. Sub-keys and values go with their key (ON DELETE
//       CASCADE). last_write is a FILETIME (100 ns units since 1601).
//   key_values(key, name, folded, type, data)
//       data is stored exactly as the caller gave it.
//   change_counter(id = 1, value)
//       Bumped by every writing transaction.
//   change_log(seq, path, kind)
//       What each transaction touched: `seq` is the counter value of that
//       transaction, `path` the folded path of the key below the hive's
//       root ('\' between names, empty for the root), `kind` a notification
//       filter bit (NAME on the parent of a created or deleted key, LAST_SET
//       on the key of a set or deleted value) or kChangeKeyDeleted on a key
//       that went away with everything below it. Rows older than
//       kChangeLogKept transactions are pruned.
//   hive_mounts, pending_hive_replacements
//       Used in machine.db only: the hives RegLoadKeyW attached (visible to
//       every process) and the replacements RegReplaceKeyW left for the next
//       start.
//   key_grants(path, file, every_value), key_grant_values(path, folded)
//       Used in machine.db only, made by the first grant: the keys whose
//       values a group may set (platform::GrantMachineKeyValues), the file
//       below registry/granted/ that holds those values, and which value
//       names the grant covers (every value when every_value is 1).
//
// A grant file is a hive of its own whose root key holds the granted
// values of one machine key; its change log names the machine key's path,
// so a watch on that key reads it as it reads machine.db. The file and its
// rollback journal are made by root, group the granted group, mode 0664, in
// a directory only root may change: the group writes the two files and
// nothing else (no link, rename or new file), and the journal is kept
// (journal_mode PERSIST) rather than made and deleted by each transaction.
// Whatever else a member writes into the file is never read: only the root
// key's rows of covered names count.
//
// Several processes share these files. Every change is one transaction
// (BEGIN IMMEDIATE, so writers queue on the file lock instead of failing on
// an upgrade) with a busy time-out, and the database keeps its rollback
// journal rather than a write-ahead log, because a process that may only
// read a hive (HKLM for an ordinary user) can't write a WAL's shared-memory
// file. Each process keeps one connection per hive, guarded by the hive's
// mutex.
#pragma once

#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/registry.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
namespace registry {

// ---------------------------------------------------------------------------
// Constants

constexpr int64_t kRootKeyId = 1;
constexpr int64_t kChangeLogKept = 1000;
constexpr size_t kMaxKeyNameLength = 255;

constexpr const char* kUsersDirectory = "registry/users";
constexpr const char* kMachineHiveFile = "registry/machine.db";
constexpr const char* kHiveFileExtension = ".db";

// The two places RegLoadKeyW may attach a hive, as hive_mounts.root says.
constexpr const char* kMachineMounts = "HKLM";
constexpr const char* kUsersMounts = "HKU";

constexpr DWORD kChangeName = REG_NOTIFY_CHANGE_NAME;
constexpr DWORD kChangeLastSet = REG_NOTIFY_CHANGE_LAST_SET;
constexpr DWORD kChangeKeyDeleted = 0x100;

constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

constexpr uintptr_t kFirstKeyHandle = 0x1000;

// ---------------------------------------------------------------------------
// Failures
//
// A SQLite statement can fail at any step, so the functions below throw one
// exception type carrying the Win32 code, and each API function catches it
// at its edge. Transactions and locks are scope objects, so a failure rolls
// back and unlocks on the way out.

struct RegistryError {
  LSTATUS status;
};

[[noreturn]] inline void Fail(LSTATUS status) { throw RegistryError{status}; }

[[noreturn]] inline void FailUnsupportedRequest(const char* function, const char* what) {
  platform::FailUnsupported(function, what, ERROR_NOT_SUPPORTED);
  Fail(ERROR_NOT_SUPPORTED);
}

[[noreturn]] void FailErrno(int error);

template <typename Body>
LSTATUS Guarded(Body&& body) {
  try {
    return body();
  } catch (const RegistryError& error) {
    return error.status;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception& error) {
    platform::ReportDiagnostic((std::string("registry: ") + error.what()).c_str());
    return ERROR_INTERNAL_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Names and paths (registry_names.cpp)

// Names are stored as UTF-8 text; a WCHAR that is no Unicode character has
// no such form and is refused as an invalid name.
std::string ToUtf8(const std::wstring& text);
// The reverse of ToUtf8 for text this code stored; a damaged sequence reads
// as U+FFFD rather than failing the whole enumeration.
std::wstring FromUtf8(const std::string& text);

// A key or value name in the forms the tables hold.
struct Name {
  std::string stored;  // as given
  std::string folded;
};

Name MakeName(const std::wstring& text);
Name MakeValueName(LPCWSTR valueName);

// Splits a sub-key path into names. Null and empty name the key itself; one
// trailing backslash is allowed, as on Windows; a leading one or an empty
// name in between is a bad path.
std::vector<std::wstring> SplitKeyPath(LPCWSTR subKey);

std::string ChildPath(const std::string& parent, const std::string& folded);
std::string ParentPath(const std::string& path);
// Whether `path` lies strictly below `ancestor`.
bool IsBelow(const std::string& path, const std::string& ancestor);

// A SID as a hive file name: "S-" and dash-separated decimal numbers, the
// "S" upper-cased. Anything else (a dot, a slash) never reaches a path.
bool CanonicalSid(const std::wstring& text, std::string& sid);

int64_t NowFileTime();
void StoreFileTime(int64_t value, PFILETIME out);

// Copies a name into a caller's buffer whose size counts WCHARs with the
// terminating NUL; on success the size becomes the length without it. A
// short buffer leaves the size as it was, as Windows does.
LSTATUS CopyName(const std::wstring& name, LPWSTR buffer, LPDWORD size);
// Copies value data; a short buffer is ERROR_MORE_DATA with the size needed,
// a null buffer just asks for the size.
LSTATUS CopyData(const std::string& bytes, LPBYTE data, LPDWORD dataSize);

// ---------------------------------------------------------------------------
// Hive files (registry_hives.cpp)

enum class HiveKind { Machine, User, Loaded, Granted };

// One hive file and this process's connection to it. Everything but the
// constant members is guarded by `mutex`.
class Hive {
 public:
  Hive(std::string path, HiveKind kind, uid_t owner) : path(std::move(path)), kind(kind), owner(owner) {}
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const std::string path;  // Linux path
  const HiveKind kind;
  const uid_t owner;  // the uid a user's hive must belong to

  std::mutex mutex;
  sqlite3* db = nullptr;
  bool writable = false;
  bool hasSchema = false;
  bool abandoned = false;
  std::unordered_map<const char*, sqlite3_stmt*> statements;
};

std::string DirectoryOf(const std::string& path);
std::string CanonicalOrSelf(const std::string& path);
bool FileExists(const std::string& path);

struct HiveAccess {
  bool read;
  bool write;
};

// What the file's owner and mode allow the effective user. A missing hive
// reads as empty; whether it may be written is whether it may be created.
HiveAccess AccessOf(const Hive& hive);

// Makes an empty hive file with the hive's mode (not the umask's) and owner.
void CreateHiveFile(const std::string& path, mode_t mode, uid_t owner);
// Makes the hive's own file, as its kind allows the caller.
void CreateHiveFileFor(const Hive& hive);

// Whether the caller may change machine.db: root, or the owner of a machine
// root that an ordinary user made for themselves.
bool IsMachineAdministrator();

// A grant file's rollback journal.
std::string JournalOf(const std::string& path);

// A failure a person would want to know about gets a line naming the file;
// an access refusal is an answer, not an incident.
[[noreturn]] void FailSqlite(const Hive& hive, int rc);

// The hive objects of machine.db and of a user's hive file.
std::shared_ptr<Hive> MachineHive();
std::string UserHivePath(const std::string& sid);
std::shared_ptr<Hive> UserHive(const std::string& sid);

// A prepared statement from the hive's cache (keyed by the SQL text's
// address, so pass string constants), reset when it goes out of scope.
class Statement {
 public:
  Statement(Hive& hive, const char* sql) : hive_(hive) {
    auto it = hive.statements.find(sql);
    if (it == hive.statements.end()) {
      sqlite3_stmt* stmt = nullptr;
      const int rc = sqlite3_prepare_v3(hive.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (rc != SQLITE_OK) FailSqlite(hive, rc);
      it = hive.statements.emplace(sql, stmt).first;
    }
    stmt_ = it->second;
  }
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value) { return Check(sqlite3_bind_int64(stmt_, index, value)); }
  Statement& Bind(int index, const std::string& text) {
    return Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  Statement& BindBlob(int index, const void* data, size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    static const char kNothing = 0;
    return Check(sqlite3_bind_blob64(stmt_, index, size ? data : &kNothing, size, SQLITE_TRANSIENT));
  }
  Statement& BindNull(int index) { return Check(sqlite3_bind_null(stmt_, index)); }

  // True while there is a row.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    FailSqlite(hive_, rc);
  }
  void Run() {
    while (Step()) {
    }
  }

  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Bytes(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
  }
  std::wstring Text(int column) const { return FromUtf8(Bytes(column)); }

 private:
  Statement& Check(int rc) {
    if (rc != SQLITE_OK) FailSqlite(hive_, rc);
    return *this;
  }

  Hive& hive_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The hive's lock and a read transaction: all reads inside it see one state
// of the file. Empty() when there is no file or no schema yet: then only
// the root key exists, with nothing in it.
class ReadTransaction {
 public:
  explicit ReadTransaction(Hive& hive);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

  bool Empty() const { return empty_; }

  Hive& hive;

 private:
  std::unique_lock<std::mutex> lock_;
  bool open_ = false;
  bool empty_ = true;
};

// The hive's lock and one writing transaction, which creates the file and
// its tables when they are missing. Commit() also bumps the change counter
// and logs what Record() was told; without Commit() everything rolls back.
class WriteTransaction {
 public:
  explicit WriteTransaction(Hive& hive);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  bool Empty() const { return false; }

  void Record(const std::string& path, DWORD kind) { changes_.emplace_back(path, kind); }

  // The last use of the transaction. The hive's lock goes, and this
  // process's waiters are told, when the transaction goes out of scope.
  void Commit();

  Hive& hive;

 private:
  std::unique_lock<std::mutex> lock_;
  bool open_ = false;
  bool createsSchema_ = false;
  int64_t committedSeq_ = 0;
  std::vector<std::pair<std::string, DWORD>> changes_;
};

// ---------------------------------------------------------------------------
// Keys inside one hive (registry_keys.cpp)

template <typename Transaction>
bool KeyExists(Transaction& tx, int64_t id) {
  if (tx.Empty()) return id == kRootKeyId;
  Statement query(tx.hive, "SELECT 1 FROM keys WHERE id = ?");
  return query.Bind(1, id).Step();
}

template <typename Transaction>
int64_t FindChild(Transaction& tx, int64_t parent, const std::string& folded) {
  if (tx.Empty()) return 0;
  Statement query(tx.hive, "SELECT id FROM keys WHERE parent = ? AND folded = ?");
  return query.Bind(1, parent).Bind(2, folded).Step() ? query.Int(0) : 0;
}

void TouchKey(WriteTransaction& tx, int64_t id, int64_t now);

// ---------------------------------------------------------------------------
// Where a key handle points (registry_keys.cpp)

// A key as a handle or a predefined root names it. `prefix` is only used by
// HKEY_CLASSES_ROOT: the names below `id` that lead to the key and that
// need not exist yet (HKLM\Software\Classes of a fresh machine).
struct KeyRef {
  bool usersRoot = false;  // HKEY_USERS itself: made of hive files, not a key of a hive
  std::shared_ptr<Hive> hive;
  int64_t id = kRootKeyId;
  std::vector<std::wstring> prefix;
  std::string path;     // folded, below the hive's root, prefix included
  int64_t mountId = 0;  // the hive_mounts row of a loaded hive
  REGSAM granted = 0;

  bool IsHiveRoot() const { return !usersRoot && id == kRootKeyId && prefix.empty(); }
  bool IsMachineRoot() const { return IsHiveRoot() && hive->kind == HiveKind::Machine; }
};

// The key's id inside a transaction: ERROR_KEY_DELETED when the handle's key
// is gone; 0 when it does not exist yet (a missing hive, a missing prefix)
// and may not be created here.
template <typename Transaction>
int64_t ResolveKey(Transaction& tx, const KeyRef& ref) {
  if (!KeyExists(tx, ref.id)) Fail(ERROR_KEY_DELETED);
  if (tx.Empty()) return 0;
  int64_t id = ref.id;
  for (const std::wstring& part : ref.prefix) {
    id = FindChild(tx, id, MakeName(part).folded);
    if (id == 0) return 0;
  }
  return id;
}

// The same, making a missing prefix.
int64_t ResolveOrCreateKey(WriteTransaction& tx, const KeyRef& ref);

// Everything a handle to the hive can be granted when it asks for the most.
REGSAM MaximumAllowed(const Hive& hive);

// The key a handle or a predefined root stands for.
KeyRef LookupKey(HKEY key, const char* function);
// The same, refused with ERROR_ACCESS_DENIED unless the handle was granted
// `rights`.
KeyRef LookupKey(HKEY key, const char* function, REGSAM rights);
void Require(const KeyRef& ref, REGSAM rights);

// What a call on a key's own values or sub-keys checks first: HKEY_USERS
// itself has none (the call answers `atUsersRoot`), and a key of a loaded
// hive needs that hive still loaded.
void RequireHiveKey(const KeyRef& ref, LSTATUS atUsersRoot);

// The key's id inside a transaction; `missing` when it does not exist yet.
template <typename Transaction>
int64_t ExistingKey(Transaction& tx, const KeyRef& ref, LSTATUS missing) {
  const int64_t id = ResolveKey(tx, ref);
  if (id == 0) Fail(missing);
  return id;
}

// A new handle of the key (registry_keys.cpp).
HKEY AddHandle(KeyRef ref);

// Opens (and with `create` makes) the key `parts` names below `base`.
KeyRef OpenKey(const KeyRef& base, const std::vector<std::wstring>& parts, REGSAM desired, DWORD options, bool create,
               const std::wstring* className, DWORD* disposition);

// ---------------------------------------------------------------------------
// Process-wide state: the hive cache, the key handles, the registrations
// and the watcher thread (registry_state.cpp, registry_notify.cpp).

struct Registration {
  uint64_t id;
  uint64_t group;  // the registrations of one call: the first to fire ends the others
  uintptr_t handle;  // the key handle it came from (signalled when that closes)
  std::shared_ptr<Hive> hive;
  std::string path;
  bool subtree;
  DWORD filter;
  HANDLE event;
  int64_t since;  // the change counter when it was made
};

class Watcher {
 public:
  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the thread on the first registration. Must hold the registry lock.
  void Start();
  void Kick();
  void Stop();
  // In a child after fork() the thread does not exist; its object is left
  // alone rather than destroyed (that would terminate the process).
  void ForgetAfterFork();

  std::atomic<size_t> registrations{0};
  std::mutex mutex;  // innermost lock: nothing else is taken while it is held

 private:
  void Run();
  void PollOnce();
  // How long the thread may sleep: for ever with nothing to watch, the
  // long fallback while the kernel tells of every write, else the short one.
  int SleepMs();
  // Reads the kernel's pending write reports: whether one concerns a
  // watched hive file (or may have, when reports were lost).
  bool TakeWrites();
  // Watches the folders of the watched hives' files, and no others.
  void WatchFolders();

  bool kicked_ = false;
  bool stopping_ = false;
  // Descriptors made by Start, -1 when they could not be made.
  int wakeFd_ = -1;    // eventfd: Kick and Stop
  int writesFd_ = -1;  // inotify on the folders of the watched hives
  // The watcher thread's own (and a forked child's, before it has one):
  // each folder watch and the hive files in that folder (their journals
  // share the name's start); whether every folder could be watched.
  std::map<int, std::vector<std::string>> folders_;
  bool allWatched_ = false;
  std::unique_ptr<std::thread> thread_;
};

// Wakes the watcher after a change this process made, when anything waits.
void KickWatcher();
// Signals this process's registrations on the hive that the committed
// change `seq` concerns. Must hold no lock.
void FireOwnChange(const Hive& hive, int64_t seq, const std::vector<std::pair<std::string, DWORD>>& changes);

class Registry {
 public:
  static Registry& Get();
  ~Registry() { watcher.Stop(); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The hive object of a file: one per file per process. A cache entry
  // that nothing else holds is dropped when the machine root changes
  // (tests give each test its own). Must hold `lock`.
  std::shared_ptr<Hive> HiveFor(const std::string& path, HiveKind kind, uid_t owner);

  // Closes the connection to a file nobody in this process uses any more
  // (before it is renamed or detached). Must hold `lock`.
  bool DropHiveIfUnused(const std::string& path);

  bool HiveInUse(const std::string& path);

  // Signals and removes the registrations the predicate picks. Must hold
  // `lock`: the registration is gone before its event is set, so a waiter
  // that wakes may close the event at once.
  // The other registrations of a fired one's call go with it, unsignalled.
  template <typename Predicate>
  void FireRegistrations(Predicate pick) {
    std::vector<std::pair<uint64_t, HANDLE>> fired;
    for (Registration& reg : registrations) {
      bool known = false;
      for (const auto& done : fired) known = known || done.first == reg.group;
      if (!known && pick(reg)) fired.emplace_back(reg.group, reg.event);
    }
    if (fired.empty()) return;
    for (auto it = registrations.begin(); it != registrations.end();) {
      bool gone = false;
      for (const auto& done : fired) gone = gone || done.first == it->group;
      it = gone ? registrations.erase(it) : it + 1;
    }
    watcher.registrations = registrations.size();
    for (const auto& done : fired) SetEvent(done.second);
  }

  std::mutex lock;  // taken before any hive's mutex, never while holding one
  std::unordered_map<uintptr_t, KeyRef> handles;
  uintptr_t nextHandle = kFirstKeyHandle;
  std::vector<Registration> registrations;
  uint64_t nextRegistration = 1;
  Watcher watcher;

 private:
  Registry();

  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  void ResetAfterFork();

  std::atomic<bool> forkedChild_{false};
  std::map<std::string, std::shared_ptr<Hive>> hives_;
  std::string hivesRoot_;
};

// ---------------------------------------------------------------------------
// Loaded hives (registry_mounts.cpp)

struct Mount {
  int64_t id;
  std::wstring name;
  std::string file;
};

std::optional<Mount> FindMount(const char* root, const std::string& folded);
std::vector<Mount> ListMounts(const char* root);

// A loaded hive's keys stay usable only while it is loaded, in whichever
// process unloaded it.
void CheckMountAlive(const KeyRef& ref);

KeyRef LoadedHiveRoot(const Mount& mount);

// ---------------------------------------------------------------------------
// Keys whose values a group may set (registry_grants.cpp)

struct KeyGrant {
  std::string path;  // the machine key's folded path
  std::shared_ptr<Hive> hive;
  bool everyValue = false;
  std::vector<std::string> names;  // folded

  bool Covers(const std::string& folded) const;
};

// The grant of a machine key, if it has one.
std::optional<KeyGrant> FindGrant(const KeyRef& ref);
std::vector<KeyGrant> ListGrants();

// What a grant adds to the rights a handle of the key may get: setting
// values (and asking for KEY_WRITE) when the caller may write the grant
// file.
REGSAM GrantedRights(const KeyRef& ref);

// The values of a key, its granted ones included, in folded name order.
struct ValueRow {
  std::string folded;
  std::wstring name;
  DWORD type;
  std::string data;
};
std::vector<ValueRow> ListValues(const KeyRef& ref, LSTATUS missing);

}  // namespace registry
}  // namespace platform
