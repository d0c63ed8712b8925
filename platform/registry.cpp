// The Win32 registry on SQLite hive files under the machine root.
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
//
// Several processes share these files. Every change is one transaction
// (BEGIN IMMEDIATE, so writers queue on the file lock instead of failing on
// an upgrade) with a busy time-out, and the database keeps its rollback
// journal rather than a write-ahead log, because a process that may only
// read a hive (HKLM for an ordinary user) can't write a WAL's shared-memory
// file. Each process keeps one connection per hive, guarded by the hive's
// mutex.
//
// Change notification: each process that has registrations runs one watcher
// thread. Every kWatchInterval (and at once after a change made by this
// process) it reads the change counter of each watched hive and, when it
// moved past a registration's starting point, the change-log rows since
// then, and signals the events whose key or subtree they touched in a way
// the filter names.
//
// Access: the hive file's owner and mode stand for the key's access list.
// machine.db is owned by the machine's administrator (root) with mode 0644,
// so every user may read HKLM and only root may change it; a user's hive is
// 0600, owned by that user. The users/ directory is world-writable and
// sticky (like /tmp) so that each user can make their own hive; a hive file
// not owned by the user its name says is refused, so nobody can plant a
// hive for someone else.
#include "platform/registry.h"

#include "platform/crash.h"
#include "platform/diagnostics.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/profiles.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/system.h"
#include "platform/unicode.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Constants

constexpr int kBusyTimeoutMs = 10000;
constexpr int64_t kRootKeyId = 1;
constexpr int64_t kChangeLogKept = 1000;
constexpr std::chrono::milliseconds kWatchInterval{100};
constexpr int kSchemaVersion = 1;
constexpr int kHiveApplicationId = 0x52656748;  // "RegH": tells our hive files from other databases
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

constexpr const char* kRegistryDirectory = "registry";
constexpr const char* kUsersDirectory = "registry/users";
constexpr const char* kMachineHiveFile = "registry/machine.db";
constexpr const char* kHiveFileExtension = ".db";
constexpr mode_t kRegistryDirectoryMode = 0755;
constexpr mode_t kUsersDirectoryMode = 01777;
constexpr mode_t kMachineHiveMode = 0644;
constexpr mode_t kUserHiveMode = 0600;
constexpr mode_t kLoadedHiveMode = 0600;

// The two places RegLoadKeyW may attach a hive, as hive_mounts.root says.
constexpr const char* kMachineMounts = "HKLM";
constexpr const char* kUsersMounts = "HKU";

// The key of HKLM that HKEY_CLASSES_ROOT shows.
const wchar_t* const kClassesRootPath[] = {L"Software", L"Classes"};

constexpr DWORD kChangeName = REG_NOTIFY_CHANGE_NAME;
constexpr DWORD kChangeLastSet = REG_NOTIFY_CHANGE_LAST_SET;
constexpr DWORD kChangeKeyDeleted = 0x100;
constexpr DWORD kFilterBits =
    REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;

constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;
constexpr REGSAM kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | READ_CONTROL;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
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

[[noreturn]] void Fail(LSTATUS status) { throw RegistryError{status}; }

[[noreturn]] void FailUnsupportedRequest(const char* function, const char* what) {
  platform::FailUnsupported(function, what, ERROR_NOT_SUPPORTED);
  Fail(ERROR_NOT_SUPPORTED);
}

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
// Names and paths

// Names are stored as UTF-8 text; a WCHAR that is no Unicode character has
// no such form and is refused as an invalid name.
std::string ToUtf8(const std::wstring& text) {
  std::string out;
  if (!platform::EncodeUtf8(text, out, platform::Malformed::kFail)) Fail(ERROR_INVALID_PARAMETER);
  return out;
}

// The reverse of ToUtf8 for text this code stored; a damaged sequence reads
// as U+FFFD rather than failing the whole enumeration.
std::wstring FromUtf8(const std::string& text) { return platform::DecodeUtf8(text); }

// Case folding as the comparisons of key and value names use it.
std::wstring Fold(const std::wstring& text) {
  std::wstring folded = text;
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return folded;
}

// A key or value name in the forms the tables hold.
struct Name {
  std::string stored;  // as given
  std::string folded;
};

Name MakeName(const std::wstring& text) { return Name{ToUtf8(text), ToUtf8(Fold(text))}; }

Name MakeValueName(LPCWSTR valueName) {
  const std::wstring text = valueName ? valueName : L"";
  if (text.size() > kMaxValueNameLength) Fail(ERROR_INVALID_PARAMETER);
  return MakeName(text);
}

// Splits a sub-key path into names. Null and empty name the key itself; one
// trailing backslash is allowed, as on Windows; a leading one or an empty
// name in between is a bad path.
std::vector<std::wstring> SplitKeyPath(LPCWSTR subKey) {
  std::vector<std::wstring> parts;
  if (!subKey || !*subKey) return parts;
  std::wstring path = subKey;
  if (path.front() == L'\\') Fail(ERROR_BAD_PATHNAME);
  if (path.back() == L'\\') path.pop_back();
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(L'\\', start);
    const std::wstring part = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (part.empty()) Fail(ERROR_BAD_PATHNAME);
    if (part.size() > kMaxKeyNameLength) Fail(ERROR_INVALID_PARAMETER);
    parts.push_back(part);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string ChildPath(const std::string& parent, const std::string& folded) {
  return parent.empty() ? folded : parent + '\\' + folded;
}

std::string ParentPath(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Whether `path` lies strictly below `ancestor`.
bool IsBelow(const std::string& path, const std::string& ancestor) {
  if (ancestor.empty()) return !path.empty();
  return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == '\\';
}

// A SID as a hive file name: "S-" and dash-separated decimal numbers, the
// "S" upper-cased. Anything else (a dot, a slash) never reaches a path.
bool CanonicalSid(const std::wstring& text, std::string& sid) {
  if (text.size() < 5 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-') return false;
  sid = "S";
  size_t digits = 0;
  int groups = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'-') {
      if (i > 1 && digits == 0) return false;
      digits = 0;
      ++groups;
    } else if (c >= L'0' && c <= L'9') {
      if (++digits > 10) return false;
    } else {
      return false;
    }
    sid += static_cast<char>(c);
  }
  return digits > 0 && groups >= 2;
}

int64_t NowFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

void StoreFileTime(int64_t value, PFILETIME out) {
  if (!out) return;
  out->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
  out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
}

// Copies a name into a caller's buffer whose size counts WCHARs with the
// terminating NUL; on success the size becomes the length without it. A
// short buffer leaves the size as it was, as Windows does.
LSTATUS CopyName(const std::wstring& name, LPWSTR buffer, LPDWORD size) {
  if (*size <= name.size()) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = L'\0';
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Copies value data; a short buffer is ERROR_MORE_DATA with the size needed,
// a null buffer just asks for the size.
LSTATUS CopyData(const std::string& bytes, LPBYTE data, LPDWORD dataSize) {
  if (!dataSize) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data && *dataSize < needed) {
    *dataSize = needed;
    return ERROR_MORE_DATA;
  }
  if (data) std::memcpy(data, bytes.data(), bytes.size());
  *dataSize = needed;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Hive files

enum class HiveKind { Machine, User, Loaded };

// One hive file and this process's connection to it. Everything but the
// constant members is guarded by `mutex`.
class Hive {
 public:
  Hive(std::string path, HiveKind kind, uid_t owner) : path(std::move(path)), kind(kind), owner(owner) {}
  ~Hive() {
    // After fork() the child must not touch the parent's connection: it is
    // left open and forgotten.
    if (abandoned) return;
    for (auto& entry : statements) sqlite3_finalize(entry.second);
    if (db) sqlite3_close_v2(db);
  }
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
  }
  return false;
}

bool OwnerAcceptable(const Hive& hive, uid_t fileOwner) {
  switch (hive.kind) {
    case HiveKind::Machine: return fileOwner == 0 || fileOwner == MachineRootOwner();
    case HiveKind::User: return fileOwner == hive.owner;
    case HiveKind::Loaded: return true;  // chosen by a privileged caller
  }
  return false;
}

struct HiveAccess {
  bool read;
  bool write;
};

// What the file's owner and mode allow the effective user. A missing hive
// reads as empty; whether it may be written is whether it may be created.
HiveAccess AccessOf(const Hive& hive) {
  if (!FileExists(hive.path)) return HiveAccess{true, MayCreateHive(hive)};
  return HiveAccess{EffectiveAccess(hive.path, R_OK),
                    EffectiveAccess(hive.path, R_OK | W_OK) && EffectiveAccess(DirectoryOf(hive.path), W_OK | X_OK)};
}

[[noreturn]] void FailErrno(int error) { Fail(static_cast<LSTATUS>(platform::Win32ErrorFromErrno(error))); }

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

// Makes an empty hive file with the hive's mode (not the umask's) and owner.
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

// A failure a person would want to know about gets a line naming the file;
// an access refusal is an answer, not an incident.
[[noreturn]] void FailSqlite(const Hive& hive, int rc) {
  const LSTATUS status = StatusFromSqlite(rc, hive.db);
  if (status != ERROR_ACCESS_DENIED) {
    const std::string line = "registry: " + hive.path + ": " + (hive.db ? sqlite3_errmsg(hive.db) : sqlite3_errstr(rc));
    platform::ReportDiagnostic(line.c_str());
  }
  Fail(status);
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
  const bool writable = EffectiveAccess(hive.path, R_OK | W_OK) && EffectiveAccess(DirectoryOf(hive.path), W_OK | X_OK);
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
  return true;
}

void Exec(Hive& hive, const char* sql) {
  const int rc = sqlite3_exec(hive.db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) FailSqlite(hive, rc);
}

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

void KickWatcher();

// The hive's lock and a read transaction: all reads inside it see one state
// of the file. Empty() when there is no file or no schema yet: then only
// the root key exists, with nothing in it.
class ReadTransaction {
 public:
  explicit ReadTransaction(Hive& hive) : hive(hive), lock_(hive.mutex) {
    if (!Connect(hive, false)) return;
    Exec(hive, "BEGIN");
    open_ = true;
    empty_ = !CheckSchema(hive);
  }
  ~ReadTransaction() {
    if (open_) sqlite3_exec(hive.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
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
  explicit WriteTransaction(Hive& hive) : hive(hive), lock_(hive.mutex) {
    Connect(hive, true);
    Exec(hive, "BEGIN IMMEDIATE");
    open_ = true;
    if (!CheckSchema(hive)) {
      createsSchema_ = true;
      CreateSchema(hive);
    }
  }
  ~WriteTransaction() {
    if (!open_) return;
    sqlite3_exec(hive.db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Tables made in this transaction went with it.
    if (createsSchema_) hive.hasSchema = false;
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  bool Empty() const { return false; }

  void Record(const std::string& path, DWORD kind) { changes_.emplace_back(path, kind); }

  void Commit() {
    if (!changes_.empty()) {
      Statement(hive, "UPDATE change_counter SET value = value + 1 WHERE id = 1").Run();
      int64_t seq = 0;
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
    if (!changes_.empty()) KickWatcher();
  }

  Hive& hive;

 private:
  std::unique_lock<std::mutex> lock_;
  bool open_ = false;
  bool createsSchema_ = false;
  std::vector<std::pair<std::string, DWORD>> changes_;
};

int64_t ChangeCounter(ReadTransaction& tx) {
  if (tx.Empty()) return 0;
  Statement query(tx.hive, "SELECT value FROM change_counter WHERE id = 1");
  return query.Step() ? query.Int(0) : 0;
}

// ---------------------------------------------------------------------------
// Keys inside one hive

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

void TouchKey(WriteTransaction& tx, int64_t id, int64_t now) {
  Statement(tx.hive, "UPDATE keys SET last_write = ? WHERE id = ?").Bind(1, now).Bind(2, id).Run();
}

int64_t ParentOf(WriteTransaction& tx, int64_t id) {
  Statement query(tx.hive, "SELECT parent FROM keys WHERE id = ?");
  return query.Bind(1, id).Step() && !query.IsNull(0) ? query.Int(0) : 0;
}

bool HasSubKeys(WriteTransaction& tx, int64_t id) {
  Statement query(tx.hive, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
  return query.Bind(1, id).Step();
}

// ---------------------------------------------------------------------------
// Where a key handle points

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
// and may not be created here. With `create`, a missing prefix is made.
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

int64_t ResolveOrCreateKey(WriteTransaction& tx, const KeyRef& ref) {
  if (!KeyExists(tx, ref.id)) Fail(ERROR_KEY_DELETED);
  bool created = false;
  // The prefix path is where the key ends up; recompute what lies above it.
  std::string above = ref.path;
  for (size_t i = 0; i < ref.prefix.size(); ++i) above = ParentPath(above);
  return CreatePath(tx, ref.id, above, ref.prefix, nullptr, created);
}

// ---------------------------------------------------------------------------
// Process-wide state: the hive cache, the key handles, the registrations
// and the watcher thread.

struct Registration {
  uint64_t id;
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
  void Kick() {
    std::lock_guard<std::mutex> guard(mutex);
    kicked_ = true;
    wake_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
  }
  // In a child after fork() the thread does not exist; its object is left
  // alone rather than destroyed (that would terminate the process).
  void ForgetAfterFork() {
    static_cast<void>(thread_.release());
    kicked_ = false;
    stopping_ = false;
  }

  std::atomic<size_t> registrations{0};
  std::mutex mutex;  // innermost lock: nothing else is taken while it is held

 private:
  void Run();
  void PollOnce();

  std::condition_variable wake_;
  bool kicked_ = false;
  bool stopping_ = false;
  std::unique_ptr<std::thread> thread_;
};

class Registry {
 public:
  static Registry& Get() {
    static Registry registry;
    // A forked child drops its parent's state at its first use, when it is
    // the only thread, rather than in the fork handler (see
    // AfterForkInChild).
    if (registry.forkedChild_.load(std::memory_order_acquire)) registry.ResetAfterFork();
    return registry;
  }
  ~Registry() { watcher.Stop(); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The hive object of a file: one per file per process. A cache entry
  // that nothing else holds is dropped when the machine root changes
  // (tests give each test its own). Must hold `lock`.
  std::shared_ptr<Hive> HiveFor(const std::string& path, HiveKind kind, uid_t owner) {
    const std::string root = platform::MachineRootPath();
    if (root != hivesRoot_) {
      for (auto it = hives_.begin(); it != hives_.end();) it = it->second.use_count() == 1 ? hives_.erase(it) : ++it;
      hivesRoot_ = root;
    }
    std::shared_ptr<Hive>& slot = hives_[path];
    if (!slot) slot = std::make_shared<Hive>(path, kind, owner);
    return slot;
  }

  // Closes the connection to a file nobody in this process uses any more
  // (before it is renamed or detached). Must hold `lock`.
  bool DropHiveIfUnused(const std::string& path) {
    const auto it = hives_.find(path);
    if (it == hives_.end()) return true;
    if (it->second.use_count() > 1) return false;
    hives_.erase(it);
    return true;
  }

  bool HiveInUse(const std::string& path) {
    const auto it = hives_.find(path);
    return it != hives_.end() && it->second.use_count() > 1;
  }

  // Signals and removes the registrations the predicate picks. Must hold
  // `lock`: the registration is gone before its event is set, so a waiter
  // that wakes may close the event at once.
  template <typename Predicate>
  void FireRegistrations(Predicate pick) {
    for (auto it = registrations.begin(); it != registrations.end();) {
      if (!pick(*it)) {
        ++it;
        continue;
      }
      SetEvent(it->event);
      it = registrations.erase(it);
    }
    watcher.registrations = registrations.size();
  }

  std::mutex lock;  // taken before any hive's mutex, never while holding one
  std::unordered_map<uintptr_t, KeyRef> handles;
  uintptr_t nextHandle = kFirstKeyHandle;
  std::vector<Registration> registrations;
  uint64_t nextRegistration = 1;
  Watcher watcher;

 private:
  Registry() { pthread_atfork(&Registry::BeforeFork, &Registry::AfterForkInParent, &Registry::AfterForkInChild); }

  // fork() must not happen while a thread of ours is inside SQLite on a
  // connection, and the child must not use the parent's connections
  // (SQLite's rule): the fork waits for all our locks, and the child starts
  // with no hives, handles or registrations of its own.
  static void BeforeFork() {
    Registry& self = Get();
    self.lock.lock();
    for (auto& entry : self.hives_) entry.second->mutex.lock();
    self.watcher.mutex.lock();
  }
  static void AfterForkInParent() {
    Registry& self = Get();
    self.watcher.mutex.unlock();
    for (auto& entry : self.hives_) entry.second->mutex.unlock();
    self.lock.unlock();
  }
  // Between fork() and exec() the child may only make async-signal-safe
  // calls: another thread of the parent may have held the allocator's lock
  // at the fork, so freeing memory here could hang the child for good. The
  // handler only releases the locks and marks the state as the parent's.
  static void AfterForkInChild() {
    Registry& self = Get();
    self.watcher.mutex.unlock();
    for (auto& entry : self.hives_) entry.second->mutex.unlock();
    self.forkedChild_ = true;
    self.lock.unlock();
  }

  // The child's first use: its parent's connections are abandoned (SQLite
  // may not use them across a fork), and it starts with no hives, handles
  // or registrations of its own.
  void ResetAfterFork() {
    std::lock_guard<std::mutex> guard(lock);
    if (!forkedChild_.load()) return;
    for (auto& entry : hives_) entry.second->abandoned = true;
    handles.clear();
    registrations.clear();
    hives_.clear();
    watcher.registrations = 0;
    watcher.ForgetAfterFork();
    forkedChild_ = false;
  }

  std::atomic<bool> forkedChild_{false};
  std::map<std::string, std::shared_ptr<Hive>> hives_;
  std::string hivesRoot_;
};

void KickWatcher() {
  Registry& registry = Registry::Get();
  if (registry.watcher.registrations.load() > 0) registry.watcher.Kick();
}

void Watcher::Start() {
  if (thread_) return;
  thread_ = std::make_unique<std::thread>([this] {
    platform::PrepareThreadForCrashes();
    Run();
  });
}

void Watcher::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(mutex);
      if (registrations.load() == 0 && !kicked_)
        wake_.wait(guard, [this] { return kicked_ || stopping_ || registrations.load() > 0; });
      else
        wake_.wait_for(guard, kWatchInterval, [this] { return kicked_ || stopping_; });
      if (stopping_) return;
      kicked_ = false;
    }
    PollOnce();
  }
}

// Whether a logged change concerns a registration.
bool Matches(const Registration& reg, const std::string& path, DWORD kind) {
  if (kind & kChangeKeyDeleted) {
    // The watched key itself (or a key above it) went away; or, seen from
    // above, a key of the watched subtree disappeared from its parent.
    if (reg.path == path || IsBelow(reg.path, path)) return true;
    return reg.subtree && (reg.filter & kChangeName) && IsBelow(path, reg.path);
  }
  if (!(kind & reg.filter)) return false;
  return path == reg.path || (reg.subtree && IsBelow(path, reg.path));
}

void Watcher::PollOnce() {
  Registry& registry = Registry::Get();
  struct Watched {
    std::shared_ptr<Hive> hive;
    std::vector<uint64_t> ids;
    int64_t since = INT64_MAX;
  };
  std::map<Hive*, Watched> watched;
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    for (const Registration& reg : registry.registrations) {
      Watched& entry = watched[reg.hive.get()];
      entry.hive = reg.hive;
      entry.ids.push_back(reg.id);
      entry.since = std::min(entry.since, reg.since);
    }
  }
  for (auto& item : watched) {
    Watched& entry = item.second;
    int64_t counter = 0;
    bool failed = false;
    struct Change {
      int64_t seq;
      std::string path;
      DWORD kind;
    };
    std::vector<Change> changes;
    try {
      ReadTransaction tx(*entry.hive);
      counter = ChangeCounter(tx);
      if (counter > entry.since) {
        Statement query(tx.hive, "SELECT seq, path, kind FROM change_log WHERE seq > ? ORDER BY seq");
        query.Bind(1, entry.since);
        while (query.Step()) changes.push_back(Change{query.Int(0), query.Bytes(1), static_cast<DWORD>(query.Int(2))});
      }
    } catch (const RegistryError&) {
      // A hive that can't be read any more can't tell what changed: its
      // waiters are told that something did.
      failed = true;
    } catch (const std::bad_alloc&) {
      continue;
    }
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.FireRegistrations([&](Registration& reg) {
      if (std::find(entry.ids.begin(), entry.ids.end(), reg.id) == entry.ids.end()) return false;
      if (failed) return true;
      if (counter == reg.since) return false;
      // A counter that went back means the file was replaced; one that ran
      // past the kept log means the changes in between are no longer known.
      if (counter < reg.since || reg.since < counter - kChangeLogKept) return true;
      for (const Change& change : changes)
        if (change.seq > reg.since && Matches(reg, change.path, change.kind)) return true;
      reg.since = counter;
      return false;
    });
  }
}

// ---------------------------------------------------------------------------
// Roots, hives and mounts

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

std::string CurrentUserSid() {
  const std::wstring wide = platform::CurrentUserSidString();
  std::string sid;
  if (wide.empty()) Fail(GetLastError() != ERROR_SUCCESS ? static_cast<LSTATUS>(GetLastError()) : ERROR_NO_TOKEN);
  if (!CanonicalSid(wide, sid)) Fail(ERROR_INVALID_SID);
  return sid;
}

// Everything a handle to the hive can be granted when it asks for the most.
REGSAM MaximumAllowed(const Hive& hive) {
  const HiveAccess access = AccessOf(hive);
  return (access.read ? kReadRights : 0) | (access.write ? kWriteRights : 0);
}

struct Mount {
  int64_t id;
  std::wstring name;
  std::string file;
};

std::optional<Mount> FindMount(const char* root, const std::string& folded) {
  ReadTransaction tx(*MachineHive());
  if (tx.Empty()) return std::nullopt;
  Statement query(tx.hive, "SELECT id, name, file FROM hive_mounts WHERE root = ? AND folded = ?");
  if (!query.Bind(1, std::string(root)).Bind(2, folded).Step()) return std::nullopt;
  return Mount{query.Int(0), query.Text(1), query.Bytes(2)};
}

std::vector<Mount> ListMounts(const char* root) {
  std::vector<Mount> mounts;
  ReadTransaction tx(*MachineHive());
  if (tx.Empty()) return mounts;
  Statement query(tx.hive, "SELECT id, name, file FROM hive_mounts WHERE root = ? ORDER BY folded");
  query.Bind(1, std::string(root));
  while (query.Step()) mounts.push_back(Mount{query.Int(0), query.Text(1), query.Bytes(2)});
  return mounts;
}

// A loaded hive's keys stay usable only while it is loaded, in whichever
// process unloaded it.
void CheckMountAlive(const KeyRef& ref) {
  if (ref.mountId == 0) return;
  ReadTransaction tx(*MachineHive());
  if (tx.Empty()) Fail(ERROR_KEY_DELETED);
  Statement query(tx.hive, "SELECT 1 FROM hive_mounts WHERE id = ?");
  if (!query.Bind(1, ref.mountId).Step()) Fail(ERROR_KEY_DELETED);
}

KeyRef LoadedHiveRoot(const Mount& mount) {
  KeyRef ref;
  {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> guard(registry.lock);
    ref.hive = registry.HiveFor(mount.file, HiveKind::Loaded, 0);
  }
  ref.mountId = mount.id;
  return ref;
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

// The key a handle or a predefined root stands for.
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

bool IsPredefined(HKEY key) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(key);
  return value >= 0x80000000u && value <= 0x80000006u;
}

void Require(const KeyRef& ref, REGSAM rights) {
  if ((ref.granted & rights) != rights) Fail(ERROR_ACCESS_DENIED);
}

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

// The rights a new handle gets. REG_OPTION_BACKUP_RESTORE ignores the
// request and the file's access: it grants what the process's backup
// (read) and restore (write) privileges allow.
REGSAM GrantRights(const Hive* hive, REGSAM desired, DWORD options) {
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
  const REGSAM allowed = (access.read ? kReadRights : 0) | (access.write ? kWriteRights : 0);
  if (desired & kMaximumAllowed) {
    if (allowed == 0) Fail(ERROR_ACCESS_DENIED);
    return allowed | (desired & ~(kMaximumAllowed | kReadRights | kWriteRights));
  }
  if ((desired & (kReadRights | kWriteRights) & ~allowed) != 0) Fail(ERROR_ACCESS_DENIED);
  return desired;
}

// Opens (and with `create` makes) the key `parts` names below `base`.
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
    result.granted = GrantRights(result.hive.get(), desired, options);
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

// One sub-key as enumeration and RegQueryInfoKeyW see it.
struct SubKey {
  std::wstring name;
  std::string folded;
  std::wstring className;
  int64_t lastWrite = 0;
};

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
        if (file.size() <= extension || file.compare(file.size() - extension, extension, kHiveFileExtension) != 0)
          continue;
        file.resize(file.size() - extension);
        std::string sid;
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
    ReadTransaction tx(*ref.hive);
    if (!tx.Empty()) {
      Statement query(tx.hive, "SELECT name, folded, class, last_write FROM keys WHERE parent = ?");
      query.Bind(1, kRootKeyId);
      while (query.Step()) merged[query.Bytes(1)] = SubKey{query.Text(0), query.Bytes(1), query.Text(2), query.Int(3)};
    }
  }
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

bool HasVirtualSubKeys(const KeyRef& ref) { return ref.usersRoot || ref.IsMachineRoot(); }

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
  const int64_t parent = ParentOf(tx, target.id);
  Statement(tx.hive, "DELETE FROM keys WHERE id = ?").Bind(1, target.id).Run();
  if (parent != 0) TouchKey(tx, parent, NowFileTime());
  tx.Record(target.path, kChangeKeyDeleted);
  tx.Record(ParentPath(target.path), kChangeName);
  tx.Commit();
}

LSTATUS DeleteKey(HKEY key, LPCWSTR subKey, bool tree, const char* function) {
  return Guarded([&]() -> LSTATUS {
    const KeyRef base = LookupKey(key, function);
    const std::vector<std::wstring> parts = SplitKeyPath(subKey);
    if (parts.empty()) {
      Require(base, DELETE);
      DeleteWholeKey(base, !tree);
    } else {
      DeleteWholeKey(OpenKey(base, parts, DELETE, 0, false, nullptr, nullptr), !tree);
    }
    return ERROR_SUCCESS;
  });
}

// The linux path of a Windows file name given to the hive functions.
std::string LinuxPathOf(LPCWSTR file) {
  if (!file || !*file) Fail(ERROR_INVALID_PARAMETER);
  std::string path;
  if (!platform::WindowsPathToLinux(file, path)) Fail(static_cast<LSTATUS>(GetLastError()));
  return path;
}

void RequireHivePrivileges(bool backupToo) {
  if (!platform::HoldsRestorePrivilege() || (backupToo && !platform::HoldsBackupPrivilege()))
    Fail(ERROR_PRIVILEGE_NOT_HELD);
}

// The root names RegLoadKeyW and RegUnLoadKeyW accept.
const char* MountRootOf(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return kMachineMounts;
  if (key == HKEY_USERS) return kUsersMounts;
  Fail(ERROR_INVALID_PARAMETER);
}

std::wstring SingleKeyName(LPCWSTR subKey) {
  if (!subKey || !*subKey) Fail(ERROR_INVALID_PARAMETER);
  const std::wstring name = subKey;
  if (name.find(L'\\') != std::wstring::npos || name.size() > kMaxKeyNameLength) Fail(ERROR_INVALID_PARAMETER);
  return name;
}

// Checks that a file is one of our hives (or an empty file, which becomes
// one), on a connection of its own that closes again.
void PrepareHiveFile(const std::string& path) {
  Hive hive(path, HiveKind::Loaded, 0);
  WriteTransaction tx(hive);
  tx.Commit();
}

// Lets SQLite roll back a hot journal left by a writer that died, while
// the file still has the name the journal belongs to.
void RecoverJournal(const std::string& path) {
  if (!FileExists(path + "-journal")) return;
  Hive hive(path, HiveKind::Loaded, 0);
  ReadTransaction tx(hive);
}

// Resolves a path the way the mount table stores it, so that one file has
// one name however it was reached.
std::string CanonicalFile(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) FailErrno(errno);
  return resolved;
}

dev_t DeviceOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) FailErrno(errno);
  return st.st_dev;
}

struct PendingReplacement {
  std::string target;
  std::string newFile;
  std::string oldFile;
};

}  // namespace

// ---------------------------------------------------------------------------
// The API

namespace {

constexpr const wchar_t* kProfileListPath = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// HKLM's ProfileList is filled from the account database before anyone
// first reads it (profiles.h).
void FillProfileListIfReached(const KeyRef& base, const std::vector<std::wstring>& parts) {
  if (!base.hive || base.hive->kind != HiveKind::Machine) return;
  static const std::string profileList = [] {
    std::string path;
    for (const std::wstring& part : SplitKeyPath(kProfileListPath)) path = ChildPath(path, MakeName(part).folded);
    return path;
  }();
  std::string path = base.path;
  for (const std::wstring& part : parts) path = ChildPath(path, MakeName(part).folded);
  if (path.compare(0, profileList.size(), profileList) != 0) return;
  if (path.size() == profileList.size() || path[profileList.size()] == '\\') platform::EnsureProfileListFilled();
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  if (result) *result = nullptr;
  return Guarded([&]() -> LSTATUS {
    if (!result) Fail(ERROR_INVALID_PARAMETER);
    if (options & REG_OPTION_OPEN_LINK) FailUnsupportedRequest("RegOpenKeyExW", "REG_OPTION_OPEN_LINK");
    if (options & ~REG_OPTION_BACKUP_RESTORE) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef base = LookupKey(key, "RegOpenKeyExW");
    const std::vector<std::wstring> parts = SplitKeyPath(subKey);
    FillProfileListIfReached(base, parts);
    *result = AddHandle(OpenKey(base, parts, desired, options, false, nullptr, nullptr));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  if (result) *result = nullptr;
  return Guarded([&]() -> LSTATUS {
    if (!result || !subKey || reserved != 0) Fail(ERROR_INVALID_PARAMETER);
    if (options & REG_OPTION_VOLATILE) FailUnsupportedRequest("RegCreateKeyExW", "REG_OPTION_VOLATILE");
    if (options & REG_OPTION_CREATE_LINK) FailUnsupportedRequest("RegCreateKeyExW", "REG_OPTION_CREATE_LINK");
    if (options & REG_OPTION_OPEN_LINK) FailUnsupportedRequest("RegCreateKeyExW", "REG_OPTION_OPEN_LINK");
    if (options & ~REG_OPTION_BACKUP_RESTORE) Fail(ERROR_INVALID_PARAMETER);
    if (security && security->lpSecurityDescriptor)
      FailUnsupportedRequest("RegCreateKeyExW", "a security descriptor for a new key");
    const KeyRef base = LookupKey(key, "RegCreateKeyExW");
    const std::wstring classText = className ? className : L"";
    const std::vector<std::wstring> parts = SplitKeyPath(subKey);
    FillProfileListIfReached(base, parts);
    *result = AddHandle(OpenKey(base, parts, desired, options, true,
                                className && *className ? &classText : nullptr, disposition));
    return ERROR_SUCCESS;
  });
}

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

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  return Guarded([&]() -> LSTATUS {
    if (reserved || (data && !dataSize)) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegQueryValueExW");
    Require(ref, KEY_QUERY_VALUE);
    const Name name = MakeValueName(valueName);
    if (ref.usersRoot) Fail(ERROR_FILE_NOT_FOUND);
    CheckMountAlive(ref);
    ReadTransaction tx(*ref.hive);
    const int64_t id = ResolveKey(tx, ref);
    if (id == 0) Fail(ERROR_FILE_NOT_FOUND);
    Statement query(tx.hive, "SELECT type, data FROM key_values WHERE key = ? AND folded = ?");
    if (!query.Bind(1, id).Bind(2, name.folded).Step()) Fail(ERROR_FILE_NOT_FOUND);
    if (type) *type = static_cast<DWORD>(query.Int(0));
    return CopyData(query.Bytes(1), data, dataSize);
  });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
  return Guarded([&]() -> LSTATUS {
    if (!data && dataSize != 0) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegSetValueExW");
    Require(ref, KEY_SET_VALUE);
    const Name name = MakeValueName(valueName);
    if (ref.usersRoot) Fail(ERROR_ACCESS_DENIED);
    CheckMountAlive(ref);
    WriteTransaction tx(*ref.hive);
    const int64_t id = ResolveOrCreateKey(tx, ref);
    // An existing value keeps the case of its name, as a key does.
    Statement upsert(tx.hive,
                     "INSERT INTO key_values(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?) "
                     "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
    upsert.Bind(1, id).Bind(2, name.stored).Bind(3, name.folded).Bind(4, static_cast<int64_t>(type));
    upsert.BindBlob(5, data, dataSize).Run();
    TouchKey(tx, id, NowFileTime());
    tx.Record(ref.path, kChangeLastSet);
    tx.Commit();
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  return Guarded([&]() -> LSTATUS {
    const KeyRef ref = LookupKey(key, "RegDeleteValueW");
    Require(ref, KEY_SET_VALUE);
    const Name name = MakeValueName(valueName);
    if (ref.usersRoot) Fail(ERROR_FILE_NOT_FOUND);
    CheckMountAlive(ref);
    WriteTransaction tx(*ref.hive);
    const int64_t id = ResolveKey(tx, ref);
    if (id == 0) Fail(ERROR_FILE_NOT_FOUND);
    Statement(tx.hive, "DELETE FROM key_values WHERE key = ? AND folded = ?").Bind(1, id).Bind(2, name.folded).Run();
    if (sqlite3_changes(tx.hive.db) == 0) Fail(ERROR_FILE_NOT_FOUND);
    TouchKey(tx, id, NowFileTime());
    tx.Record(ref.path, kChangeLastSet);
    tx.Commit();
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameSize, LPDWORD reserved, LPWSTR className,
                      LPDWORD classSize, PFILETIME lastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    if (!name || !nameSize || reserved || (className && !classSize)) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegEnumKeyExW");
    Require(ref, KEY_ENUMERATE_SUB_KEYS);
    SubKey entry;
    if (HasVirtualSubKeys(ref)) {
      const std::vector<SubKey> list = VirtualSubKeys(ref);
      if (index >= list.size()) Fail(ERROR_NO_MORE_ITEMS);
      entry = list[index];
    } else {
      CheckMountAlive(ref);
      ReadTransaction tx(*ref.hive);
      const int64_t id = ResolveKey(tx, ref);
      if (id == 0) Fail(ERROR_NO_MORE_ITEMS);
      Statement query(tx.hive,
                      "SELECT name, class, last_write FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?");
      if (!query.Bind(1, id).Bind(2, static_cast<int64_t>(index)).Step()) Fail(ERROR_NO_MORE_ITEMS);
      entry.name = query.Text(0);
      entry.className = query.Text(1);
      entry.lastWrite = query.Int(2);
    }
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

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameSize, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize) {
  return Guarded([&]() -> LSTATUS {
    if (!valueName || !valueNameSize || reserved || (data && !dataSize)) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegEnumValueW");
    Require(ref, KEY_QUERY_VALUE);
    if (ref.usersRoot) Fail(ERROR_NO_MORE_ITEMS);
    CheckMountAlive(ref);
    ReadTransaction tx(*ref.hive);
    const int64_t id = ResolveKey(tx, ref);
    if (id == 0) Fail(ERROR_NO_MORE_ITEMS);
    Statement query(tx.hive, "SELECT name, type, data FROM key_values WHERE key = ? ORDER BY folded LIMIT 1 OFFSET ?");
    if (!query.Bind(1, id).Bind(2, static_cast<int64_t>(index)).Step()) Fail(ERROR_NO_MORE_ITEMS);
    const LSTATUS copied = CopyName(query.Text(0), valueName, valueNameSize);
    if (copied != ERROR_SUCCESS) return copied;
    if (type) *type = static_cast<DWORD>(query.Int(1));
    return CopyData(query.Bytes(2), data, dataSize);
  });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classSize, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptorSize, PFILETIME lastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    if (reserved || (className && !classSize)) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegQueryInfoKeyW");
    Require(ref, KEY_QUERY_VALUE);
    int64_t subKeyCount = 0, subKeyLength = 0, classLength = 0;
    int64_t valueCount = 0, valueNameLength = 0, valueLength = 0, lastWrite = 0;
    std::wstring ownClass;
    if (HasVirtualSubKeys(ref)) {
      for (const SubKey& sub : VirtualSubKeys(ref)) {
        ++subKeyCount;
        subKeyLength = std::max<int64_t>(subKeyLength, static_cast<int64_t>(sub.name.size()));
        classLength = std::max<int64_t>(classLength, static_cast<int64_t>(sub.className.size()));
      }
    }
    if (!ref.usersRoot) {
      CheckMountAlive(ref);
      ReadTransaction tx(*ref.hive);
      const int64_t id = ResolveKey(tx, ref);
      if (id != 0) {
        if (!HasVirtualSubKeys(ref)) {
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
        Statement self(tx.hive, "SELECT class, last_write FROM keys WHERE id = ?");
        if (self.Bind(1, id).Step()) {
          ownClass = self.Text(0);
          lastWrite = self.Int(1);
        }
      }
    }
    if (className || classSize) {
      const LSTATUS copied = CopyClass(ownClass, className, classSize);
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

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, false, "RegDeleteKeyW");
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved) {
  if (!subKey || reserved != 0 || (view & ~kViewFlags) != 0) return ERROR_INVALID_PARAMETER;
  return DeleteKey(key, subKey, false, "RegDeleteKeyExW");
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  if (subKey && *subKey) return DeleteKey(key, subKey, true, "RegDeleteTreeW");
  // No sub-key: empty the key itself but keep it.
  return Guarded([&]() -> LSTATUS {
    const KeyRef ref = LookupKey(key, "RegDeleteTreeW");
    Require(ref, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (ref.usersRoot) Fail(ERROR_ACCESS_DENIED);
    CheckMountAlive(ref);
    WriteTransaction tx(*ref.hive);
    const int64_t id = ResolveKey(tx, ref);
    if (id == 0) return static_cast<LSTATUS>(ERROR_SUCCESS);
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
    if (sqlite3_changes(tx.hive.db) > 0) tx.Record(ref.path, kChangeLastSet);
    TouchKey(tx, id, NowFileTime());
    tx.Commit();
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
  return Guarded([&]() -> LSTATUS {
    if ((filter & ~(kFilterBits | REG_NOTIFY_THREAD_AGNOSTIC)) != 0 || (filter & kFilterBits) == 0)
      Fail(ERROR_INVALID_PARAMETER);
    if (asynchronous && !event) Fail(ERROR_INVALID_PARAMETER);
    const KeyRef ref = LookupKey(key, "RegNotifyChangeKeyValue");
    Require(ref, KEY_NOTIFY);
    if (ref.usersRoot) FailUnsupportedRequest("RegNotifyChangeKeyValue", "watching HKEY_USERS itself");
    CheckMountAlive(ref);
    int64_t since = 0;
    {
      ReadTransaction tx(*ref.hive);
      if (!KeyExists(tx, ref.id)) Fail(ERROR_KEY_DELETED);
      since = ChangeCounter(tx);
    }
    HANDLE waitFor = event;
    if (!asynchronous) {
      waitFor = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!waitFor) Fail(static_cast<LSTATUS>(GetLastError()));
    }
    {
      Registry& registry = Registry::Get();
      std::lock_guard<std::mutex> guard(registry.lock);
      registry.registrations.push_back(Registration{registry.nextRegistration++, reinterpret_cast<uintptr_t>(key),
                                                    ref.hive, ref.path, watchSubtree != FALSE, filter & kFilterBits,
                                                    waitFor, since});
      registry.watcher.registrations = registry.registrations.size();
      registry.watcher.Start();
    }
    Registry::Get().watcher.Kick();
    if (!asynchronous) {
      WaitForSingleObject(waitFor, INFINITE);
      CloseHandle(waitFor);
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS RegLoadKeyW(HKEY key, LPCWSTR subKey, LPCWSTR file) {
  return Guarded([&]() -> LSTATUS {
    const char* root = MountRootOf(key);
    const Name name = MakeName(SingleKeyName(subKey));
    RequireHivePrivileges(true);
    const std::string requested = LinuxPathOf(file);
    std::string sid;
    if (root == kUsersMounts && CanonicalSid(FromUtf8(name.stored), sid) && FileExists(UserHivePath(sid)))
      Fail(ERROR_ALREADY_EXISTS);
    // The mount table's transaction also covers the checks, so two loads of
    // one name or one file can't both succeed.
    WriteTransaction tx(*MachineHive());
    if (root == kMachineMounts && FindChild(tx, kRootKeyId, name.folded) != 0) Fail(ERROR_ALREADY_EXISTS);
    {
      Statement used(tx.hive, "SELECT 1 FROM hive_mounts WHERE root = ? AND folded = ?");
      if (used.Bind(1, std::string(root)).Bind(2, name.folded).Step()) Fail(ERROR_ALREADY_EXISTS);
    }
    if (!FileExists(requested)) CreateHiveFile(requested, kLoadedHiveMode, geteuid());
    const std::string path = CanonicalFile(requested);
    // One file backs one hive at a time, as Windows keeps a loaded hive's
    // file open exclusively.
    if (path == CanonicalOrSelf(platform::MachineRootFile(kMachineHiveFile)) ||
        DirectoryOf(path) == CanonicalOrSelf(platform::MachineRootFile(kUsersDirectory)))
      Fail(ERROR_SHARING_VIOLATION);
    {
      Statement used(tx.hive, "SELECT 1 FROM hive_mounts WHERE file = ?");
      if (used.BindBlob(1, path.data(), path.size()).Step()) Fail(ERROR_SHARING_VIOLATION);
    }
    PrepareHiveFile(path);
    Statement insert(tx.hive, "INSERT INTO hive_mounts(root, name, folded, file) VALUES(?, ?, ?, ?)");
    insert.Bind(1, std::string(root)).Bind(2, name.stored).Bind(3, name.folded);
    insert.BindBlob(4, path.data(), path.size()).Run();
    if (root == kMachineMounts) tx.Record(std::string(), kChangeName);
    tx.Commit();
    return ERROR_SUCCESS;
  });
}

LSTATUS RegUnLoadKeyW(HKEY key, LPCWSTR subKey) {
  return Guarded([&]() -> LSTATUS {
    const char* root = MountRootOf(key);
    const std::wstring name = SingleKeyName(subKey);
    RequireHivePrivileges(true);
    const Name folded = MakeName(name);
    const std::optional<Mount> mount = FindMount(root, folded.folded);
    if (!mount) {
      // A key that exists but is no hive can't be unloaded.
      if (root == kMachineMounts) {
        ReadTransaction tx(*MachineHive());
        if (FindChild(tx, kRootKeyId, folded.folded) != 0) Fail(ERROR_INVALID_PARAMETER);
      }
      Fail(ERROR_FILE_NOT_FOUND);
    }
    Registry& registry = Registry::Get();
    {
      std::lock_guard<std::mutex> guard(registry.lock);
      for (const auto& entry : registry.handles)
        if (entry.second.mountId == mount->id || (entry.second.hive && entry.second.hive->path == mount->file))
          Fail(ERROR_ACCESS_DENIED);
    }
    {
      WriteTransaction tx(*MachineHive());
      Statement(tx.hive, "DELETE FROM hive_mounts WHERE id = ?").Bind(1, mount->id).Run();
      if (root == kMachineMounts) tx.Record(std::string(), kChangeName);
      tx.Commit();
    }
    // Waiters on the hive's keys, in every process, learn that they are gone.
    std::shared_ptr<Hive> hive = LoadedHiveRoot(*mount).hive;
    try {
      WriteTransaction tx(*hive);
      tx.Record(std::string(), kChangeKeyDeleted);
      tx.Commit();
    } catch (const RegistryError&) {
      // The file may be gone already; this process's waiters are told below.
    }
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.FireRegistrations([&](const Registration& reg) { return reg.hive == hive; });
    hive.reset();
    registry.DropHiveIfUnused(mount->file);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegReplaceKeyW(HKEY key, LPCWSTR subKey, LPCWSTR newFile, LPCWSTR oldFile) {
  return Guarded([&]() -> LSTATUS {
    RequireHivePrivileges(false);
    const KeyRef base = LookupKey(key, "RegReplaceKeyW");
    const std::vector<std::wstring> parts = SplitKeyPath(subKey);
    const KeyRef target = parts.empty() ? base : OpenKey(base, parts, 0, 0, false, nullptr, nullptr);
    // Only a hive of its own file can be replaced; machine.db holds HKLM's
    // keys and the mount table together and is not one of them.
    if (!target.IsHiveRoot() || target.hive->kind == HiveKind::Machine) Fail(ERROR_INVALID_PARAMETER);
    const std::string targetPath = target.hive->path;
    if (!FileExists(targetPath)) Fail(ERROR_FILE_NOT_FOUND);
    const std::string replacement = CanonicalFile(LinuxPathOf(newFile));
    const std::string backup = LinuxPathOf(oldFile);
    if (FileExists(backup)) Fail(ERROR_ALREADY_EXISTS);
    // Both are renames at the next start: they must stay on one file system.
    const dev_t device = DeviceOf(DirectoryOf(targetPath));
    if (DeviceOf(replacement) != device || DeviceOf(DirectoryOf(backup)) != device) Fail(ERROR_NOT_SAME_DEVICE);
    {
      Hive check(replacement, HiveKind::Loaded, 0);
      ReadTransaction tx(check);
      if (tx.Empty()) Fail(ERROR_NOT_REGISTRY_FILE);
    }
    WriteTransaction tx(*MachineHive());
    Statement insert(tx.hive,
                     "INSERT OR REPLACE INTO pending_hive_replacements(target, new_file, old_file) VALUES(?, ?, ?)");
    insert.BindBlob(1, targetPath.data(), targetPath.size()).BindBlob(2, replacement.data(), replacement.size());
    insert.BindBlob(3, backup.data(), backup.size()).Run();
    tx.Commit();
    return ERROR_SUCCESS;
  });
}

namespace platform {

bool EnsureUserHive(const std::wstring& sid, std::string& path) {
  const LSTATUS status = Guarded([&]() -> LSTATUS {
    std::string canonical;
    if (!CanonicalSid(sid, canonical)) Fail(ERROR_INVALID_SID);
    const std::shared_ptr<Hive> hive = UserHive(canonical);
    if (!FileExists(hive->path)) CreateHiveFileFor(*hive);
    path = hive->path;
    return ERROR_SUCCESS;
  });
  if (status == ERROR_SUCCESS) return true;
  SetLastError(static_cast<DWORD>(status));
  return false;
}

BOOL ApplyPendingHiveReplacements() {
  DWORD failure = ERROR_SUCCESS;
  const LSTATUS status = Guarded([&]() -> LSTATUS {
    std::vector<PendingReplacement> pending;
    {
      ReadTransaction tx(*MachineHive());
      if (tx.Empty()) return static_cast<LSTATUS>(ERROR_SUCCESS);
      Statement query(tx.hive, "SELECT target, new_file, old_file FROM pending_hive_replacements");
      while (query.Step()) pending.push_back(PendingReplacement{query.Bytes(0), query.Bytes(1), query.Bytes(2)});
    }
    Registry& registry = Registry::Get();
    for (const PendingReplacement& entry : pending) {
      {
        std::lock_guard<std::mutex> guard(registry.lock);
        if (!registry.DropHiveIfUnused(entry.target)) {
          ReportDiagnostic(
              ("registry: the replacement of " + entry.target + " stays pending: the hive is open").c_str());
          failure = ERROR_BUSY;
          continue;
        }
      }
      RecoverJournal(entry.target);
      RecoverJournal(entry.newFile);
      // link() keeps the current file under its old name and fails if that
      // name is taken; the rename then puts the new file in place at once,
      // so the hive's name never stands for nothing.
      int error = 0;
      if (FileExists(entry.target) && link(entry.target.c_str(), entry.oldFile.c_str()) != 0) error = errno;
      if (error == 0 && rename(entry.newFile.c_str(), entry.target.c_str()) != 0) {
        error = errno;
        unlink(entry.oldFile.c_str());
      }
      if (error != 0) {
        ReportDiagnostic(("registry: cannot replace " + entry.target + " by " + entry.newFile + ": " +
                          std::strerror(error) + "; the replacement is dropped")
                             .c_str());
        failure = Win32ErrorFromErrno(error);
      }
      WriteTransaction tx(*MachineHive());
      Statement remove(tx.hive, "DELETE FROM pending_hive_replacements WHERE target = ?");
      remove.BindBlob(1, entry.target.data(), entry.target.size()).Run();
      tx.Commit();
    }
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  });
  if (status != ERROR_SUCCESS) failure = static_cast<DWORD>(status);
  if (failure != ERROR_SUCCESS) {
    SetLastError(failure);
    return FALSE;
  }
  return TRUE;
}

}  // namespace platform
