#include "testserver/Store.h"

#include "testserver/Erasure.h"
#include "testserver/Text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testserver {

namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS accounts (key TEXT PRIMARY KEY, name TEXT NOT NULL, quota INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS machines (account TEXT NOT NULL, id TEXT NOT NULL, alias TEXT, sid TEXT,"
    " mac TEXT, region TEXT, country TEXT, encryption INTEGER, escrow_key BLOB, key_hash TEXT,"
    " replaced_by TEXT, PRIMARY KEY (account, id));"
    "CREATE TABLE IF NOT EXISTS manifests (account TEXT NOT NULL, machine TEXT NOT NULL,"
    " last_backup_time INTEGER NOT NULL, PRIMARY KEY (account, machine));"
    "CREATE TABLE IF NOT EXISTS user_values (account TEXT NOT NULL, machine TEXT NOT NULL, key TEXT NOT NULL,"
    " value TEXT NOT NULL, PRIMARY KEY (account, machine, key));"
    // Files and objects are looked up through the store's own maps, so the
    // tables carry no index keyed by name or hash: a batch's rows go to
    // the end of each table, and its commit writes a few pages rather than
    // one in every part of a large index.
    "CREATE TABLE IF NOT EXISTS files (id INTEGER PRIMARY KEY, account TEXT NOT NULL, machine TEXT NOT NULL,"
    " name BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS versions (file_id INTEGER NOT NULL, backup_time INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, size INTEGER NOT NULL, csize INTEGER NOT NULL,"
    " hash TEXT NOT NULL, psize INTEGER NOT NULL, attributes INTEGER NOT NULL, has_data INTEGER NOT NULL,"
    " PRIMARY KEY (file_id, backup_time)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS objects (id INTEGER PRIMARY KEY, account TEXT NOT NULL, hash TEXT NOT NULL,"
    " total INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS fragments (object INTEGER NOT NULL, idx INTEGER NOT NULL,"
    " pack TEXT NOT NULL, offset INTEGER NOT NULL, length INTEGER NOT NULL, sha1 TEXT NOT NULL,"
    " PRIMARY KEY (object, idx)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS seeds (account TEXT NOT NULL, serial TEXT NOT NULL, status TEXT NOT NULL,"
    " PRIMARY KEY (account, serial));"
    "CREATE TABLE IF NOT EXISTS seed_keys (account TEXT NOT NULL, machine TEXT NOT NULL, key BLOB,"
    " status TEXT, PRIMARY KEY (account, machine));"
    "CREATE TABLE IF NOT EXISTS records (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, account TEXT,"
    " machine TEXT, text TEXT NOT NULL);";

// The tables' form, kept in the database's user_version.
constexpr int64_t kSchemaForm = 2;
const char kSchemaFormPragma[] = "PRAGMA user_version=2";

void SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) throw std::runtime_error("cannot sync " + path);
}

// One read transaction over a restore's look-ups of one file: the storage
// engine takes and drops its locks once for them all, not for each
// statement. Without it (a transaction already open) the statements run as
// they would alone.
// Begun and ended through the store's prepared BEGIN and COMMIT: a
// restore takes one for each file, and parsing the two each time cost
// about as much as the file's own queries.
class ReadTransaction {
 public:
  ReadTransaction(sqlite3* db, sqlite3_stmt* begin, sqlite3_stmt* commit)
      : db_(db), commit_(commit), begun_(Run(begin)) {}
  ~ReadTransaction() {
    if (begun_ && !Run(commit_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  static bool Run(sqlite3_stmt* statement) {
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return done;
  }
  sqlite3* db_;
  sqlite3_stmt* commit_;
  bool begun_;
};

bool ReadAt(int fd, std::string& out, int64_t offset, int64_t length) {
  out.resize(static_cast<size_t>(length));
  int64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, &out[static_cast<size_t>(done)], static_cast<size_t>(length - done), offset + done);
    if (got <= 0) return false;
    done += got;
  }
  return true;
}

// The SHA-1 (hex) of a pack's bytes [offset, offset + length), read in
// pieces of a MiB; empty when a read fails.
std::string PackDigest(int fd, int64_t offset, int64_t length) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool read = context && EVP_DigestInit_ex(context, Sha1Method(), nullptr) == 1;
  std::string bytes;
  for (int64_t done = 0; read && done < length; done += static_cast<int64_t>(bytes.size())) {
    read = ReadAt(fd, bytes, offset + done, std::min<int64_t>(1 << 20, length - done)) &&
           EVP_DigestUpdate(context, bytes.data(), bytes.size()) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  read = read && EVP_DigestFinal_ex(context, digest, &digestLength) == 1;
  EVP_MD_CTX_free(context);
  return read ? HexOf(digest, digestLength) : std::string();
}

// A patch's pages over the version before it, and the size it cuts or
// grows the file to.
struct Patch {
  struct Page {
    int64_t offset = 0;
    int64_t length = 0;
    int64_t at = 0;  // where its bytes start in `bytes`
  };
  std::vector<Page> pages;
  int64_t size = 0;
};

// Copies `length` bytes of a patch's data from `at` to `out`; false when a
// read fails.
using PatchBytes = std::function<bool(int64_t at, int64_t length, char* out)>;

// A patch's encoded data read: the count line, the page lines
// "offset:0:length", the truncate line "size:2:0", then the pages' bytes in
// order (a page the data runs short of is cut where it ends). `patch` is
// the data of `total` bytes or a start of it; nothing when the header is
// not whole in it or not sound.
std::optional<Patch> ParsePatch(const std::string& patch, int64_t total) {
  size_t at = 0;
  const auto nextLine = [&](std::string& line) {
    const size_t end = patch.find('\n', at);
    if (end == std::string::npos) return false;
    line = patch.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string line;
  if (!nextLine(line)) return std::nullopt;
  const std::optional<int64_t> count = ParseInt(line);
  if (!count || *count < 1) return std::nullopt;
  std::vector<std::pair<int64_t, int64_t>> listed;
  std::optional<int64_t> truncate;
  for (int64_t i = 0; i < *count; ++i) {
    if (!nextLine(line)) return std::nullopt;
    const std::vector<std::string> fields = Split(line, ':');
    if (fields.size() != 3) return std::nullopt;
    const std::optional<int64_t> first = ParseInt(fields[0]), type = ParseInt(fields[1]), second = ParseInt(fields[2]);
    if (!first || !type || !second || *first < 0 || *second < 0) return std::nullopt;
    if (*type == 0) listed.emplace_back(*first, *second);
    else if (*type == 2) truncate = *first;
    else return std::nullopt;
  }
  if (!truncate) return std::nullopt;
  Patch parsed;
  parsed.size = *truncate;
  for (const auto& page : listed) {
    const int64_t length = std::min<int64_t>(page.second, total - static_cast<int64_t>(at));
    parsed.pages.push_back({page.first, length, static_cast<int64_t>(at)});
    at += static_cast<size_t>(length);
  }
  return parsed;
}

// The pages fall on the piece in their order, a later one over an earlier
// one; what lies past the patched size is zero, since a later patch that
// grows the file again finds zeros there.
bool LayPatch(const Patch& patch, const PatchBytes& bytes, int64_t pieceOffset, std::string& piece) {
  const int64_t pieceEnd = pieceOffset + static_cast<int64_t>(piece.size());
  for (const Patch::Page& page : patch.pages) {
    const int64_t from = std::max(page.offset, pieceOffset), to = std::min(page.offset + page.length, pieceEnd);
    if (from < to && !bytes(page.at + from - page.offset, to - from, &piece[static_cast<size_t>(from - pieceOffset)]))
      return false;
  }
  if (patch.size < pieceEnd) {
    const int64_t from = std::max(patch.size, pieceOffset);
    std::fill(piece.begin() + (from - pieceOffset), piece.end(), '\0');
  }
  return true;
}

// Applies a patch to the previous version's stored data.
std::optional<std::string> ApplyPatch(std::string base, const std::string& patch) {
  const std::optional<Patch> parsed = ParsePatch(patch, static_cast<int64_t>(patch.size()));
  if (!parsed) return std::nullopt;
  base.resize(static_cast<size_t>(parsed->size), '\0');
  LayPatch(
      *parsed,
      [&](int64_t at, int64_t length, char* out) {
        std::memcpy(out, patch.data() + at, static_cast<size_t>(length));
        return true;
      },
      0, base);
  return base;
}

}  // namespace

// The version a restore's timestamp names: the newest of exactly that
// modification time (0: the newest that is no deletion). A backup time is
// never taken for one: where a file changed within the second of the
// batch before, its next version's modification time is that batch's
// backup time, and the guess would hand out the wrong version.
std::optional<size_t> ChooseVersion(const std::vector<Version>& versions, int64_t timestamp) {
  std::optional<size_t> chosen;
  for (size_t i = 0; i < versions.size(); ++i) {
    const Version& v = versions[i];
    if (timestamp == 0 ? v.size != -1 : v.mtime == timestamp) chosen = i;
  }
  return chosen;
}

std::string ShortForm(const Version& v) {
  char text[200];
  std::snprintf(text, sizeof text, "%" PRIu32 ":%" PRIu32 ":%" PRId64 ":%" PRId64 ":%s:%" PRId64 ":%o",
                static_cast<uint32_t>(v.mtime), static_cast<uint32_t>(v.ctime), v.size, v.csize, v.hash.c_str(),
                v.psize, static_cast<unsigned>(v.attributes));
  return text;
}

std::string FullForm(const Version& v) { return std::to_string(static_cast<uint32_t>(v.backupTime)) + ":" + ShortForm(v); }

// A prepared statement, finalized with its scope.
class Store::Statement {
 public:
  // Text bound without a copy: it must stay as it is until the statement
  // has run.
  struct Unowned {
    std::string_view text;
  };

  Statement(sqlite3* db, const char* sql) : db_(db), owned_(true) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("SQL: ") + sqlite3_errmsg(db) + " in " + sql);
  }
  // One of the store's kept statements: reset for its next use, not
  // finalized.
  Statement(sqlite3* db, sqlite3_stmt* kept) : db_(db), statement_(kept), owned_(false) {}
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(statement_);
    } else {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  template <typename... Values>
  Statement& Bind(const Values&... values) {
    sqlite3_reset(statement_);
    int index = 0;
    (BindOne(++index, values), ...);
    return *this;
  }
  // Binds the values from parameter `first` on, after a reset.
  template <typename... Values>
  Statement& BindFrom(int first, const Values&... values) {
    if (first == 1) sqlite3_reset(statement_);
    int index = first - 1;
    (BindOne(++index, values), ...);
    return *this;
  }
  bool Step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("SQL: ") + sqlite3_errmsg(db_));
  }
  void Run() { Step(); }
  int64_t Int(int column) { return sqlite3_column_int64(statement_, column); }
  bool IsNull(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string Text(int column) {
    const void* bytes = sqlite3_column_blob(statement_, column);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
  }
  // The column's bytes in place: valid until the next step.
  std::string_view View(int column) {
    const void* bytes = sqlite3_column_blob(statement_, column);
    return bytes ? std::string_view(static_cast<const char*>(bytes),
                                    static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string_view();
  }

 private:
  void BindOne(int index, const std::string& value) {
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void BindOne(int index, const Unowned& value) {
    sqlite3_bind_text(statement_, index, value.text.data(), static_cast<int>(value.text.size()), SQLITE_STATIC);
  }
  void BindOne(int index, const char* value) { sqlite3_bind_text(statement_, index, value, -1, SQLITE_TRANSIENT); }
  void BindOne(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void BindOne(int index, int value) { sqlite3_bind_int64(statement_, index, value); }
  void BindOne(int index, std::nullptr_t) { sqlite3_bind_null(statement_, index); }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  bool owned_;
};

Store::Store(const std::string& directory) : directory_(directory) {
  ::mkdir(directory_.c_str(), 0700);
  ::mkdir(PackDirectory().c_str(), 0700);
  if (sqlite3_open_v2((directory_ + "/state.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    throw std::runtime_error("cannot open the state database in " + directory_);
  sqlite3_busy_timeout(db_, 10000);
  // A commit is on disk when it returns: what the server confirmed must
  // survive its own crash.
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=FULL");
  // A restore of many small files looks up each of them: the database's
  // pages are read through a mapping rather than a read call for each.
  Exec("PRAGMA mmap_size=268435456");
  // Room for the fragment and version tables' pages as they grow: with the
  // default 2 MB cache a batch's inserts would read back and spill pages
  // again and again once the tables hold some thousand files.
  Exec("PRAGMA cache_size=-65536");
  // A checkpoint copies every page the log holds to the database and syncs
  // it: one every 8,192 pages rather than every 1,000 copies a page that
  // batch after batch changes once instead of many times.
  Exec("PRAGMA wal_autocheckpoint=8192");
  try {
    CheckSchemaForm();
    Exec(kSchema);
    Exec(kSchemaFormPragma);
    LoadRowIds();
    RemoveUnusedPacks();
  } catch (...) {
    // No destructor runs for a store that was never made: the connection
    // closes here.
    for (const auto& kept : statements_) sqlite3_finalize(kept.second);
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

void Store::CheckSchemaForm() {
  // A directory that an older server made keeps its tables in another
  // form, which this one would misread: it is refused, not mixed.
  Statement form(db_, "PRAGMA user_version");
  const int64_t found = form.Step() ? form.Int(0) : 0;
  Statement tables(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='files'");
  if (tables.Step() && found != kSchemaForm)
    throw std::runtime_error("the state directory " + directory_ + " was made by another version of the test server");
}

namespace {

// The maps' keys, written over `key` (a lookup reuses one buffer).
void FileKeyInto(std::string& key, const std::string& account, const std::string& machine, const std::string& name) {
  key.clear();
  key.append(account).push_back('\0');
  key.append(machine).push_back('\0');
  key.append(name);
}

std::string FileKey(const std::string& account, const std::string& machine, const std::string& name) {
  std::string key;
  key.reserve(account.size() + machine.size() + name.size() + 2);
  FileKeyInto(key, account, machine, name);
  return key;
}

// "<head> (?,...),(?,...)": the insert of `rows` rows of `columns` values.
std::string RowsInsert(const char* head, int columns, size_t rows) {
  std::string row = "(?";
  for (int column = 1; column < columns; ++column) row += ",?";
  row += ")";
  std::string sql = head;
  for (size_t n = 0; n < rows; ++n) sql += (n ? "," : " ") + row;
  return sql;
}

// The rows one statement inserts at most (below any build's limit of 999
// values).
constexpr size_t kRowsPerInsert = 64;

void ObjectKeyInto(std::string& key, const std::string& account, const std::string& hash) {
  key.clear();
  key.append(account).push_back('\0');
  key.append(hash);
}

std::string ObjectKey(const std::string& account, const std::string& hash) {
  std::string key;
  ObjectKeyInto(key, account, hash);
  return key;
}

}  // namespace

void Store::LoadRowIds() {
  fileIds_.clear();
  objectIds_.clear();
  nextFileId_ = nextObjectId_ = 1;
  Statement files(db_, "SELECT id, account, machine, name FROM files");
  while (files.Step()) {
    fileIds_[FileKey(files.Text(1), files.Text(2), files.Text(3))] = files.Int(0);
    nextFileId_ = std::max(nextFileId_, files.Int(0) + 1);
  }
  Statement objects(db_, "SELECT id, account, hash FROM objects");
  while (objects.Step()) {
    objectIds_[ObjectKey(objects.Text(1), objects.Text(2))] = objects.Int(0);
    nextObjectId_ = std::max(nextObjectId_, objects.Int(0) + 1);
  }
}

std::optional<int64_t> Store::FileId(const std::string& account, const std::string& machine,
                                     const std::string& name) const {
  FileKeyInto(lookupKey_, account, machine, name);
  const auto found = fileIds_.find(lookupKey_);
  if (found == fileIds_.end()) return std::nullopt;
  return found->second;
}

std::optional<int64_t> Store::ObjectId(const std::string& account, const std::string& hash) const {
  ObjectKeyInto(lookupKey_, account, hash);
  const auto found = objectIds_.find(lookupKey_);
  if (found == objectIds_.end()) return std::nullopt;
  return found->second;
}

Store::~Store() {
  for (const auto& kept : statements_) sqlite3_finalize(kept.second);
  sqlite3_close(db_);
}

sqlite3_stmt* Store::Cached(const char* sql) {
  const auto found = statements_.find(std::string_view(sql));
  if (found != statements_.end()) return found->second;
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &prepared, nullptr) != SQLITE_OK) {
    sqlite3_finalize(prepared);
    throw std::runtime_error(std::string("SQL: ") + sqlite3_errmsg(db_) + " in " + sql);
  }
  statements_.emplace(sql, prepared);
  return prepared;
}

Store::OpenPack::~OpenPack() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<Store::OpenPack> Store::Pack(const std::string& name) {
  // Bounded, so the descriptors stay well below the process's limit; a
  // restore that still reads a pack dropped here keeps it open until done.
  constexpr size_t kMostOpenPacks = 256;
  const auto found = packs_.find(name);
  if (found != packs_.end()) return found->second;
  const int fd = ::open((PackDirectory() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (packs_.size() >= kMostOpenPacks) packs_.clear();
  auto pack = std::make_shared<OpenPack>(fd);
  packs_.emplace(name, pack);
  return pack;
}

void Store::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "unknown";
    sqlite3_free(error);
    throw std::runtime_error("SQL: " + text);
  }
}

void Store::RemoveUnusedPacks() {
  std::set<std::string> used;
  Statement packs(db_, "SELECT DISTINCT pack FROM fragments");
  while (packs.Step()) used.insert(packs.Text(0));
  DIR* folder = ::opendir(PackDirectory().c_str());
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && !used.count(name)) ::unlink((PackDirectory() + "/" + name).c_str());
  }
  ::closedir(folder);
}

void Store::LoadAccounts(const std::vector<Account>& accounts) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement insert(db_, "INSERT OR REPLACE INTO accounts VALUES (?,?,?)");
  Statement seed(db_, "INSERT OR IGNORE INTO seeds VALUES (?,?,?)");
  for (const Account& account : accounts) {
    accounts_[account.key] = account;
    insert.Bind(account.key, account.name, account.quotaKb).Run();
    for (const auto& device : account.seeds) seed.Bind(account.key, device.first, device.second).Run();
  }
}

std::optional<Account> Store::FindAccount(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = accounts_.find(key);
  if (found == accounts_.end()) return std::nullopt;
  return found->second;
}

void Store::TouchMachine(const std::string& account, const std::string& id, const std::string& alias,
                         const std::string& sid, const std::string& mac, const std::string& region,
                         const std::string& country) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement insert(db_, "INSERT OR IGNORE INTO machines (account, id) VALUES (?,?)");
  insert.Bind(account, id).Run();
  Statement update(db_, "UPDATE machines SET alias=?, sid=?, mac=?, region=?, country=? WHERE account=? AND id=?");
  update.Bind(alias, sid, mac, region, country, account, id).Run();
}

std::vector<MachineRow> Store::Machines(const std::string& account) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<MachineRow> rows;
  Statement select(db_,
                   "SELECT id, alias, sid, mac, encryption, escrow_key, key_hash,"
                   " EXISTS (SELECT 1 FROM manifests WHERE account=m.account AND machine=m.id)"
                   " FROM machines m WHERE account=? AND replaced_by IS NULL ORDER BY rowid");
  select.Bind(account);
  while (select.Step()) {
    MachineRow row;
    row.id = select.Text(0);
    row.alias = select.Text(1);
    row.sid = select.Text(2);
    row.mac = select.Text(3);
    if (!select.IsNull(4)) row.encryption = static_cast<int>(select.Int(4));
    row.escrowKey = select.Text(5);
    row.keyHash = select.Text(6);
    row.hasManifest = select.Int(7) != 0;
    rows.push_back(row);
  }
  return rows;
}

std::optional<MachineRow> Store::GetMachine(const std::string& account, const std::string& id) {
  for (const MachineRow& row : Machines(account))
    if (row.id == id) return row;
  return std::nullopt;
}

bool Store::SetEncryption(const std::string& account, const std::string& id, int type, const std::string& escrowKey,
                          const std::string& keyHash) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement insert(db_, "INSERT OR IGNORE INTO machines (account, id) VALUES (?,?)");
  insert.Bind(account, id).Run();
  Statement update(db_,
                   "UPDATE machines SET encryption=?, escrow_key=?, key_hash=? WHERE account=? AND id=?"
                   " AND encryption IS NULL");
  update.Bind(type, escrowKey, keyHash, account, id).Run();
  return sqlite3_changes(db_) == 1;
}

void Store::ReplaceMachine(const std::string& account, const std::string& newId, const std::string& oldId) {
  std::lock_guard<std::mutex> hold(lock_);
  Exec("BEGIN IMMEDIATE");
  try {
    Statement insert(db_, "INSERT OR IGNORE INTO machines (account, id) VALUES (?,?)");
    insert.Bind(account, newId).Run();
    // What the new id held gives way to the old id's manifest.
    Statement dropVersions(db_,
                           "DELETE FROM versions WHERE file_id IN (SELECT id FROM files WHERE account=? AND machine=?)");
    dropVersions.Bind(account, newId).Run();
    for (const char* sql : {"DELETE FROM files WHERE account=? AND machine=?",
                            "DELETE FROM user_values WHERE account=? AND machine=?",
                            "DELETE FROM manifests WHERE account=? AND machine=?"}) {
      Statement drop(db_, sql);
      drop.Bind(account, newId).Run();
    }
    for (const char* sql : {"UPDATE files SET machine=? WHERE account=? AND machine=?",
                            "UPDATE user_values SET machine=? WHERE account=? AND machine=?",
                            "UPDATE manifests SET machine=? WHERE account=? AND machine=?",
                            "UPDATE machines SET replaced_by=? WHERE account=? AND id=?"}) {
      Statement move(db_, sql);
      move.Bind(newId, account, oldId).Run();
    }
    Statement carry(db_,
                    "UPDATE machines SET encryption=(SELECT encryption FROM machines WHERE account=?1 AND id=?3),"
                    " escrow_key=(SELECT escrow_key FROM machines WHERE account=?1 AND id=?3),"
                    " key_hash=(SELECT key_hash FROM machines WHERE account=?1 AND id=?3)"
                    " WHERE account=?1 AND id=?2");
    carry.Bind(account, newId, oldId).Run();
    Exec("COMMIT");
  } catch (...) {
    Exec("ROLLBACK");
    LoadRowIds();
    throw;
  }
  // The files moved to another machine: their names are keyed anew.
  LoadRowIds();
  issuedTimes_.erase({account, oldId});
  issuedTimes_.erase({account, newId});
}

void Store::SetSeedStatus(const std::string& account, const std::string& serial, const std::string& word) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement update(db_, "INSERT OR REPLACE INTO seeds VALUES (?,?,?)");
  update.Bind(account, serial, word).Run();
}

void Store::SetMachineSeedStatus(const std::string& account, const std::string& machine, const std::string& word) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement insert(db_, "INSERT OR IGNORE INTO seed_keys (account, machine) VALUES (?,?)");
  insert.Bind(account, machine).Run();
  Statement update(db_, "UPDATE seed_keys SET status=? WHERE account=? AND machine=?");
  update.Bind(word, account, machine).Run();
}

void Store::SetSeedKey(const std::string& account, const std::string& machine, const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement insert(db_, "INSERT OR IGNORE INTO seed_keys (account, machine) VALUES (?,?)");
  insert.Bind(account, machine).Run();
  Statement update(db_, "UPDATE seed_keys SET key=? WHERE account=? AND machine=?");
  update.Bind(key, account, machine).Run();
}

void Store::CancelSeeds(const std::string& account) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement update(db_, "UPDATE seeds SET status='canceled' WHERE account=? AND status='pending'");
  update.Bind(account).Run();
}

std::string Store::SeedStatuses(const std::string& account) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text;
  Statement select(db_, "SELECT serial, status FROM seeds WHERE account=? ORDER BY rowid");
  select.Bind(account);
  while (select.Step()) text += (text.empty() ? "" : ",") + select.Text(0) + ":" + select.Text(1);
  return text;
}

void Store::AddRecord(const std::string& kind, const std::string& account, const std::string& machine,
                      const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement insert(db_, "INSERT INTO records (kind, account, machine, text) VALUES (?,?,?,?)");
  insert.Bind(kind, account, machine, text).Run();
}

bool Store::HasManifest(const std::string& account, const std::string& machine) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement select(db_, "SELECT 1 FROM manifests WHERE account=? AND machine=?");
  return select.Bind(account, machine).Step();
}

std::string Store::ManifestHash(const std::string& account, const std::string& machine) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement select(db_, "SELECT value FROM user_values WHERE account=? AND machine=? AND key='_hash'");
  return select.Bind(account, machine).Step() ? select.Text(0) : std::string(kEmptyManifestHash);
}

std::vector<Version> Store::VersionsOf(int64_t fileId) {
  std::vector<Version> versions;
  Statement select(db_, Cached("SELECT backup_time, mtime, ctime, size, csize, hash, psize, attributes, has_data"
                                " FROM versions WHERE file_id=? ORDER BY backup_time"));
  select.Bind(fileId);
  while (select.Step()) {
    Version v;
    v.backupTime = select.Int(0);
    v.mtime = select.Int(1);
    v.ctime = select.Int(2);
    v.size = select.Int(3);
    v.csize = select.Int(4);
    v.hash = select.Text(5);
    v.psize = select.Int(6);
    v.attributes = select.Int(7);
    v.hasData = select.Int(8) != 0;
    versions.push_back(v);
  }
  return versions;
}

std::string Store::ManifestText(const std::string& account, const std::string& machine) {
  std::lock_guard<std::mutex> hold(lock_);
  return ManifestTextLocked(account, machine);
}

std::string Store::ManifestTextLocked(const std::string& account, const std::string& machine) {
  std::string text = "USER\n";
  Statement user(db_, "SELECT key, value FROM user_values WHERE account=? AND machine=? ORDER BY key");
  user.Bind(account, machine);
  while (user.Step()) text += user.Text(0) + "|" + user.Text(1) + "\n";
  text += "\nFILES\n";
  Statement files(db_, "SELECT id, name FROM files WHERE account=? AND machine=? ORDER BY id");
  files.Bind(account, machine);
  while (files.Step()) {
    const std::vector<Version> versions = VersionsOf(files.Int(0));
    if (versions.empty()) continue;
    // The record sum runs over the name line as sent and each patch line
    // without its backup time.
    const std::string name = EscapeLineFeeds(files.Text(1));
    std::string summed = name;
    text += name + "\n";
    for (const Version& v : versions) {
      text += FullForm(v) + "\n";
      summed += ShortForm(v);
    }
    text += Crc8Hex(Crc32c(summed)) + "\n\n";
  }
  text += "\n";
  return text;
}

bool Store::CanPatch(const std::string& account, const std::string& machine, const std::string& path) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::optional<int64_t> fileId = FileId(account, machine, path);
  if (!fileId) return false;
  const std::vector<Version> versions = VersionsOf(*fileId);
  return !versions.empty() && versions.back().hasData && versions.back().size != -1;
}

int64_t Store::NextBackupTime(const std::string& account, const std::string& machine) {
  std::lock_guard<std::mutex> hold(lock_);
  int64_t last = 0;
  const auto issued = issuedTimes_.find({account, machine});
  if (issued != issuedTimes_.end()) {
    last = issued->second;
  } else {
    Statement select(db_, "SELECT last_backup_time FROM manifests WHERE account=? AND machine=?");
    if (select.Bind(account, machine).Step()) last = select.Int(0);
  }
  const int64_t next = std::max<int64_t>(static_cast<int64_t>(std::time(nullptr)), last + 1);
  issuedTimes_[{account, machine}] = next;
  return next;
}

int64_t Store::SpaceUsedBytes(const std::string& account) {
  std::lock_guard<std::mutex> hold(lock_);
  Statement select(db_, "SELECT COALESCE(SUM(f.length), 0) FROM fragments f JOIN objects o ON f.object=o.id WHERE o.account=?");
  select.Bind(account).Step();
  return select.Int(0);
}

uint32_t Store::StoredFragments(const std::string& account, const std::string& hash) {
  std::lock_guard<std::mutex> hold(lock_);
  uint32_t indexes = 0;
  const std::optional<int64_t> object = ObjectId(account, hash);
  if (!object) return indexes;
  Statement select(db_, Cached("SELECT idx FROM fragments WHERE object=?"));
  select.Bind(*object);
  while (select.Step()) {
    const int64_t index = select.Int(0);
    if (index >= 0 && index < kAllFragments) indexes |= 1u << index;
  }
  return indexes;
}

std::vector<std::string> Store::CommitBatch(const Batch& batch) {
  // The packs and their names go to the disk while the rows go in: the
  // commit, which makes the rows name the packs, waits for them and fails
  // with them.
  std::vector<std::string> written;
  for (const std::string& pack : batch.packs)
    if (!pack.empty()) written.push_back(PackDirectory() + "/" + pack);
  std::future<void> packSynced;
  if (!written.empty()) {
    packSynced = std::async(std::launch::async, [packs = std::move(written), directory = PackDirectory()] {
      for (const std::string& pack : packs) SyncPath(pack, O_RDONLY);
      SyncPath(directory, O_RDONLY | O_DIRECTORY);
    });
  }
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> mismatches;
  // The rows this batch adds to the maps, taken out again when it fails,
  // and the ids it gives out, given out again then.
  std::vector<std::string> addedObjects, addedFiles;
  const int64_t firstFileId = nextFileId_, firstObjectId = nextObjectId_;
  // Rows go in some dozens to a statement (the engine's cost for each
  // statement run is several times its cost for a row): `bind` binds row
  // `n` from parameter `first` on.
  const auto insertRows = [this](const char* head, int columns, size_t count,
                                 const std::function<void(Statement&, size_t, int)>& bind) {
    for (size_t done = 0; done < count;) {
      const size_t rows = std::min(kRowsPerInsert, count - done);
      Statement insert(db_, Cached(RowsInsert(head, columns, rows).c_str()));
      for (size_t n = 0; n < rows; ++n) bind(insert, done + n, static_cast<int>(n) * columns + 1);
      insert.Run();
      done += rows;
    }
  };
  Exec("BEGIN IMMEDIATE");
  try {
    // New objects get the next ids, so their rows go in together.
    std::vector<std::pair<const std::string*, int64_t>> newObjects;  // hash, total
    for (const auto& total : batch.totals) {
      if (batch.refused.count(total.first) || ObjectId(batch.account, total.first)) continue;
      newObjects.emplace_back(&total.first, total.second);
      std::string key = ObjectKey(batch.account, total.first);
      objectIds_[key] = nextObjectId_++;
      addedObjects.push_back(std::move(key));
    }
    insertRows("INSERT INTO objects (id, account, hash, total) VALUES", 4, newObjects.size(),
               [&](Statement& insert, size_t n, int first) {
                 using Unowned = Statement::Unowned;
                 insert.BindFrom(first, firstObjectId + static_cast<int64_t>(n), Unowned{batch.account},
                                 Unowned{*newObjects[n].first}, newObjects[n].second);
               });
    // An object's fragments come one after another: its id is looked up
    // once for them.
    std::vector<std::pair<int64_t, const ReceivedFragment*>> fragments;  // object id, fragment
    fragments.reserve(batch.fragments.size());
    for (size_t first = 0; first < batch.fragments.size();) {
      const size_t objectAt = batch.fragments[first].object;
      if (objectAt >= batch.objects.size()) throw std::runtime_error("a fragment without its object");
      const std::string& hash = batch.objects[objectAt];
      size_t end = first + 1;
      while (end < batch.fragments.size() && batch.fragments[end].object == objectAt) ++end;
      if (!batch.refused.count(hash)) {
        const std::optional<int64_t> id = ObjectId(batch.account, hash);
        if (!id) throw std::runtime_error("a fragment of an object the batch does not name: " + hash);
        for (size_t i = first; i < end; ++i) {
          const size_t pack = batch.fragments[i].pack;
          if (pack >= batch.packs.size() || batch.packs[pack].empty())
            throw std::runtime_error("a fragment of " + hash + " in a pack the batch did not write");
          fragments.emplace_back(*id, &batch.fragments[i]);
        }
      }
      first = end;
    }
    insertRows("INSERT OR REPLACE INTO fragments VALUES", 6, fragments.size(),
               [&](Statement& insert, size_t n, int first) {
                 const ReceivedFragment& f = *fragments[n].second;
                 using Unowned = Statement::Unowned;
                 insert.BindFrom(first, fragments[n].first, f.index, Unowned{batch.packs[f.pack]}, f.offset, f.length,
                                 Unowned{f.sha1.View()});
               });

    Statement hashRow(db_, "SELECT value FROM user_values WHERE account=? AND machine=? AND key='_hash'");
    std::string chain = hashRow.Bind(batch.account, batch.machine).Step() ? hashRow.Text(0) : kEmptyManifestHash;
    // The file and version rows wait to go in together; the versions
    // before a file's record sum is taken, which reads them back.
    std::vector<const BatchLine*> newFiles;
    std::vector<std::pair<int64_t, const BatchLine*>> versions;  // file id, line
    const auto insertFiles = [&] {
      insertRows("INSERT INTO files (id, account, machine, name) VALUES", 4, newFiles.size(),
                 [&](Statement& insert, size_t n, int first) {
                   using Unowned = Statement::Unowned;
                   insert.BindFrom(first, firstFileId + static_cast<int64_t>(n), Unowned{batch.account},
                                   Unowned{batch.machine}, Unowned{newFiles[n]->path});
                 });
    };
    size_t versionsIn = 0;
    const auto insertVersions = [&] {
      insertRows("INSERT OR REPLACE INTO versions VALUES", 10, versions.size() - versionsIn,
                 [&](Statement& insert, size_t n, int first) {
                   const int64_t id = versions[versionsIn + n].first;
                   const Version& v = versions[versionsIn + n].second->version;
                   const bool hasData = v.size != -1 && !batch.refused.count(v.hash);
                   insert.BindFrom(first, id, batch.backupTime, v.mtime, v.ctime, v.size, v.csize,
                                   Statement::Unowned{v.hash}, v.psize, v.attributes, hasData ? 1 : 0);
                 });
      versionsIn = versions.size();
    };
    for (const BatchLine& line : batch.lines) {
      // Every line counts in the hash, refused ones and duplicates too, as
      // the client counts them.
      chain.append(line.path).append(line.version.hash);
      int64_t id;
      bool created = false;
      if (const std::optional<int64_t> known = FileId(batch.account, batch.machine, line.path)) {
        id = *known;
      } else {
        created = true;
        id = nextFileId_++;
        newFiles.push_back(&line);
        std::string key = FileKey(batch.account, batch.machine, line.path);
        fileIds_[key] = id;
        addedFiles.push_back(std::move(key));
      }
      const Version& v = line.version;
      versions.emplace_back(id, &line);
      if (line.clientCrc) {
        std::string summed = EscapeLineFeeds(line.path);
        // A file this batch made has this one version alone.
        if (created) {
          summed += ShortForm(v);
        } else {
          insertVersions();
          for (const Version& stored : VersionsOf(id)) summed += ShortForm(stored);
        }
        const uint32_t ours = Crc32c(summed);
        if (ours != *line.clientCrc)
          mismatches.push_back("record sum of " + EscapeLineFeeds(line.path) + ": client " + Crc8Hex(*line.clientCrc) +
                               ", server " + Crc8Hex(ours));
      }
    }
    insertFiles();
    insertVersions();
    Statement setUser(db_, "INSERT OR REPLACE INTO user_values VALUES (?,?,?,?)");
    for (const auto& value : batch.user)
      if (value.first != "_hash") setUser.Bind(batch.account, batch.machine, value.first, value.second).Run();
    if (!batch.lines.empty()) setUser.Bind(batch.account, batch.machine, "_hash", Sha1Hex(chain)).Run();
    Statement manifest(db_, "INSERT OR REPLACE INTO manifests VALUES (?,?,?)");
    manifest.Bind(batch.account, batch.machine, batch.backupTime).Run();
    if (packSynced.valid()) packSynced.get();
    Exec("COMMIT");
  } catch (...) {
    if (packSynced.valid()) packSynced.wait();
    Exec("ROLLBACK");
    for (const std::string& key : addedObjects) objectIds_.erase(key);
    for (const std::string& key : addedFiles) fileIds_.erase(key);
    nextFileId_ = firstFileId;
    nextObjectId_ = firstObjectId;
    throw;
  }
  return mismatches;
}

int Store::DropFragments(const std::set<int>& indexes) {
  std::lock_guard<std::mutex> hold(lock_);
  int dropped = 0;
  Statement drop(db_, "DELETE FROM fragments WHERE idx=?");
  for (int index : indexes) {
    drop.Bind(index).Run();
    dropped += sqlite3_changes(db_);
  }
  return dropped;
}

int Store::DropRandomFragments(int count, uint32_t seed, int& objects, int& patterns) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::pair<std::string, int64_t>> stored;
  Statement select(db_,
                   "SELECT o.account, o.hash, o.id FROM objects o WHERE EXISTS"
                   " (SELECT 1 FROM fragments f WHERE f.object=o.id) ORDER BY o.account, o.hash");
  while (select.Step()) stored.emplace_back(select.Text(0), select.Int(2));
  std::mt19937 random(seed);
  std::set<std::set<int>> seen;
  int dropped = 0;
  Statement drop(db_, "DELETE FROM fragments WHERE object=? AND idx=?");
  for (const auto& object : stored) {
    std::vector<int> indexes(kAllFragments);
    for (int i = 0; i < kAllFragments; ++i) indexes[static_cast<size_t>(i)] = i;
    std::shuffle(indexes.begin(), indexes.end(), random);
    const std::set<int> chosen(indexes.begin(), indexes.begin() + std::min(count, kAllFragments));
    for (int index : chosen) {
      drop.Bind(object.second, index).Run();
      dropped += sqlite3_changes(db_);
    }
    seen.insert(chosen);
  }
  objects = static_cast<int>(stored.size());
  patterns = static_cast<int>(seen.size());
  return dropped;
}

std::optional<std::string> Store::ReadObject(const std::string& account, const std::string& hash) {
  const std::optional<int64_t> object = ObjectId(account, hash);
  if (!object) return std::nullopt;
  Statement total(db_, "SELECT total FROM objects WHERE id=?");
  if (!total.Bind(*object).Step()) return std::nullopt;
  std::array<std::optional<std::string>, kAllFragments> fragments;
  // The data fragments first: with all of them sound the parity ones are
  // neither read nor checked.
  Statement select(db_,
                   "SELECT idx, pack, offset, length, sha1 FROM fragments WHERE object=? ORDER BY idx");
  select.Bind(*object);
  int sound = 0;
  while (select.Step()) {
    const int64_t index = select.Int(0);
    if (index < 0 || index >= kAllFragments) continue;
    if (index >= kDataFragments && sound == kDataFragments) break;
    const std::string pack = PackDirectory() + "/" + select.Text(1);
    const int fd = ::open(pack.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string bytes;
    const bool read = ReadAt(fd, bytes, select.Int(2), select.Int(3));
    ::close(fd);
    // A fragment that no longer matches its digest counts as missing.
    if (read && Sha1Hex(bytes) == select.Text(4)) {
      fragments[static_cast<size_t>(index)] = std::move(bytes);
      if (index < kDataFragments) ++sound;
    }
  }
  return Reconstruct(fragments, total.Int(0));
}

std::optional<bool> Store::StreamRestore(const std::string& account, const std::string& machine,
                                         const std::string& path, int64_t timestamp,
                                         const std::function<bool(int64_t, int64_t)>& begin,
                                         const std::function<bool(const char*, size_t)>& write) {
  // The base object's buffers serve every restore of the thread, so a
  // run of small files does not allocate them anew for each.
  thread_local OpenObject base;
  std::vector<Patch> patches;
  std::vector<std::unique_ptr<OpenObject>> patchObjects;
  int64_t mtime = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const ReadTransaction reading(db_, Cached("BEGIN"), Cached("COMMIT"));
    const std::optional<int64_t> known = FileId(account, machine, path);
    if (!known) return std::nullopt;
    const int64_t fileId = *known;
    const std::vector<Version> versions = VersionsOf(fileId);
    const std::optional<size_t> chosen = ChooseVersion(versions, timestamp);
    if (!chosen) return std::nullopt;
    // Back to the whole version the patches start from, as Restore goes.
    size_t start = *chosen;
    while (versions[start].csize != -1) {
      if (start == 0) return std::nullopt;
      --start;
    }
    for (size_t i = start; i <= *chosen; ++i) {
      const Version& v = versions[i];
      if (!v.hasData || v.size == -1) return std::nullopt;
      if (i == start) {
        if (!OpenFragments(account, v.hash, base)) return std::nullopt;
        continue;
      }
      // A patch is read as the base is: its header from its start, its
      // pages' bytes as the pieces they fall in go out.
      auto object = std::make_unique<OpenObject>();
      if (!OpenFragments(account, v.hash, *object)) return std::nullopt;
      std::optional<Patch> patch;
      std::string head;
      for (int64_t blocks = 16;; blocks *= 4) {
        const int64_t end = std::min(object->total, blocks * kCodeBlock);
        head.clear();
        if (!ReadEncoded(*object, 0, end, head)) return std::nullopt;
        patch = ParsePatch(head, object->total);
        if (patch || end == object->total) break;
      }
      if (!patch) return std::nullopt;
      patches.push_back(std::move(*patch));
      patchObjects.push_back(std::move(object));
    }
    mtime = versions[*chosen].mtime;
  }
  const int64_t size = patches.empty() ? base.total : patches.back().size;
  if (!begin(mtime, size)) return false;
  // 256 code blocks go at a time: the base's blocks of the piece, zeros
  // past its end, then each patch over them.
  constexpr int64_t kPiece = 256 * kCodeBlock;
  std::string piece, span;
  for (int64_t offset = 0; offset < size; offset += kPiece) {
    const int64_t end = std::min(size, offset + kPiece);
    piece.clear();
    // The base is read to its piece's end even where the patched file
    // ends sooner: its last code block's shares are cut by its own length.
    if (offset < base.total && !ReadEncoded(base, offset, std::min(offset + kPiece, base.total), piece)) return false;
    piece.resize(static_cast<size_t>(end - offset), '\0');
    for (size_t i = 0; i < patches.size(); ++i) {
      OpenObject& object = *patchObjects[i];
      const auto bytes = [&](int64_t at, int64_t length, char* out) {
        // The code blocks the bytes lie in, read and cut.
        const int64_t first = at / kCodeBlock * kCodeBlock;
        const int64_t last = std::min(object.total, (at + length + kCodeBlock - 1) / kCodeBlock * kCodeBlock);
        span.clear();
        if (!ReadEncoded(object, first, last, span)) return false;
        std::memcpy(out, span.data() + (at - first), static_cast<size_t>(length));
        return true;
      };
      if (!LayPatch(patches[i], bytes, offset, piece)) return false;
    }
    if (!write(piece.data(), piece.size())) return false;
  }
  return true;
}

bool Store::ReadEncoded(OpenObject& object, int64_t begin, int64_t end, std::string& encoded) {
  const int64_t from = FragmentLength(begin), length = FragmentLength(end) - from;
  std::array<const std::string*, kAllFragments> given{};
  for (int i = 0; i < kAllFragments; ++i) {
    PackFile& file = object.fragments[static_cast<size_t>(i)];
    if (!file.pack) continue;
    // A held fragment wanted whole (a small object's) is given as it is.
    if (file.held && from == 0 && static_cast<size_t>(length) == file.bytes.size()) {
      given[static_cast<size_t>(i)] = &file.bytes;
      continue;
    }
    std::string& slice = object.slices[static_cast<size_t>(i)];
    if (file.held) slice.assign(file.bytes, static_cast<size_t>(from), static_cast<size_t>(length));
    else if (!ReadAt(file.pack->fd, slice, file.offset + from, length)) return false;
    given[static_cast<size_t>(i)] = &slice;
  }
  std::array<const std::string*, kDataFragments> data{};
  if (!DataShares(given, object.rebuilt, data)) return false;
  AppendEncoded(data, begin, end, encoded);
  return true;
}

bool Store::OpenFragments(const std::string& account, const std::string& hash, OpenObject& object) {
  // The object may be one opened before: its buffers keep their room, its
  // fragments are taken again.
  for (PackFile& file : object.fragments) {
    file.pack.reset();
    file.held = false;
  }
  const std::optional<int64_t> id = ObjectId(account, hash);
  if (!id) return false;
  {
    Statement row(db_, Cached("SELECT total FROM objects WHERE id=?"));
    if (!row.Bind(*id).Step()) return false;
    object.total = row.Int(0);
  }
  // The rows as they are read, each with its pack opened (a name read
  // once for the rows that share it: a small object's all do) and its
  // digest's text kept in place.
  struct Row {
    int64_t index = 0;
    std::shared_ptr<OpenPack> pack;  // null: the pack can't be opened
    int64_t offset = 0;
    int64_t length = 0;
    std::array<char, kSha1HexLength> sha1{};
    bool sha1Kept = false;  // false: not a digest's text, which nothing matches
  };
  std::array<Row, kAllFragments> rows;
  size_t count = 0;
  {
    Statement select(db_, Cached("SELECT idx, pack, offset, length, sha1 FROM fragments WHERE object=? ORDER BY idx"));
    select.Bind(*id);
    std::shared_ptr<OpenPack> lastPack;
    while (count < rows.size() && select.Step()) {
      Row& row = rows[count];
      row.index = select.Int(0);
      if (row.index < 0 || row.index >= kAllFragments) continue;
      const std::string_view pack = select.View(1);
      if (!lastPack || pack != packName_) {
        packName_.assign(pack.data(), pack.size());
        lastPack = Pack(packName_);
      }
      row.pack = lastPack;
      row.offset = select.Int(2);
      row.length = select.Int(3);
      const std::string_view digest = select.View(4);
      row.sha1Kept = digest.size() == kSha1HexLength;
      if (row.sha1Kept) std::memcpy(row.sha1.data(), digest.data(), kSha1HexLength);
      ++count;
    }
  }
  const auto matches = [](const Row& row, const char* data, size_t size) {
    char text[kSha1HexLength];
    return row.sha1Kept && Sha1HexInto(data, size, text) && std::memcmp(text, row.sha1.data(), kSha1HexLength) == 0;
  };
  // A fragment up to this size is read once: its bytes are checked and
  // then sent from memory (nine of them at most at a time).
  constexpr int64_t kHeldFragment = 64 << 10;
  // The data fragments of a small object lie one after the other in their
  // pack as its batch wrote them: one read takes them all, rather than a
  // read for each.
  std::string& run = fragmentRun_;
  run.clear();
  int64_t runOffset = 0;
  {
    size_t inRun = 0;
    while (inRun < count && inRun < static_cast<size_t>(kDataFragments) &&
           rows[inRun].index == static_cast<int64_t>(inRun) && rows[inRun].length <= kHeldFragment &&
           rows[inRun].pack == rows[0].pack &&
           rows[inRun].offset == rows[0].offset + rows[0].length * static_cast<int64_t>(inRun) &&
           rows[inRun].length == rows[0].length)
      ++inRun;
    if (inRun > 1 && rows[0].pack) {
      runOffset = rows[0].offset;
      if (!ReadAt(rows[0].pack->fd, run, runOffset, rows[0].length * static_cast<int64_t>(inRun))) run.clear();
    }
  }
  // The fragments are checked in the order of their numbers, as many at a
  // time as are still wanted for nine sound ones: the large ones of a
  // round each on a thread of its own (the digest of a large object's
  // fragment is what keeps its first byte from going out), the small ones
  // here. A round that finds one unsound takes the next numbers after it,
  // so the fragments taken are the first nine sound ones, as one at a time
  // would take them. A fragment's bytes go straight into its place in the
  // object, which names its pack only once the bytes are found sound.
  struct Check {
    const Row* row = nullptr;
    bool sound = false;
  };
  int sound = 0;
  size_t next = 0;
  std::vector<Check> round;
  while (sound < kDataFragments && next < count) {
    round.clear();
    while (next < count && static_cast<int>(round.size()) < kDataFragments - sound) {
      const Row& row = rows[next++];
      if (!row.pack) continue;
      Check check;
      check.row = &row;
      round.push_back(check);
    }
    std::vector<std::thread> digests;
    for (Check& check : round) {
      const Row& row = *check.row;
      PackFile& file = object.fragments[static_cast<size_t>(row.index)];
      // A fragment that no longer matches its digest counts as missing.
      if (row.length <= kHeldFragment) {
        const bool inRun = !run.empty() && row.offset >= runOffset &&
                           row.offset + row.length <= runOffset + static_cast<int64_t>(run.size());
        if (inRun) file.bytes.assign(run, static_cast<size_t>(row.offset - runOffset), static_cast<size_t>(row.length));
        else if (!ReadAt(row.pack->fd, file.bytes, row.offset, row.length)) continue;
        check.sound = matches(row, file.bytes.data(), file.bytes.size());
        file.held = true;
      } else {
        file.held = false;
        digests.emplace_back([&check] {
          const Row& large = *check.row;
          check.sound = large.sha1Kept && PackDigest(large.pack->fd, large.offset, large.length) ==
                                              std::string_view(large.sha1.data(), kSha1HexLength);
        });
      }
    }
    for (std::thread& digest : digests) digest.join();
    for (Check& check : round) {
      if (!check.sound) continue;
      if (check.row->length != FragmentLength(object.total)) return false;
      PackFile& file = object.fragments[static_cast<size_t>(check.row->index)];
      file.pack = check.row->pack;
      file.offset = check.row->offset;
      ++sound;
    }
  }
  return sound == kDataFragments;
}

std::optional<RestoredFile> Store::Restore(const std::string& account, const std::string& machine,
                                           const std::string& path, int64_t timestamp) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::optional<int64_t> fileId = FileId(account, machine, path);
  if (!fileId) return std::nullopt;
  const std::vector<Version> versions = VersionsOf(*fileId);
  const std::optional<size_t> chosen = ChooseVersion(versions, timestamp);
  if (!chosen) return std::nullopt;

  // Back to the whole version the patches start from, then forward.
  size_t start = *chosen;
  while (versions[start].csize != -1) {
    if (start == 0) return std::nullopt;
    --start;
  }
  std::string data;
  for (size_t i = start; i <= *chosen; ++i) {
    const Version& v = versions[i];
    if (!v.hasData || v.size == -1) return std::nullopt;
    std::optional<std::string> encoded = ReadObject(account, v.hash);
    if (!encoded) return std::nullopt;
    if (i == start) {
      data = std::move(*encoded);
    } else {
      std::optional<std::string> patched = ApplyPatch(std::move(data), *encoded);
      if (!patched) return std::nullopt;
      data = std::move(*patched);
    }
  }
  RestoredFile restored;
  restored.mtime = versions[*chosen].mtime;
  restored.data = std::move(data);
  return restored;
}

std::string Store::Dump() {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text;
  Statement manifests(db_, "SELECT account, machine FROM manifests ORDER BY account, machine");
  while (manifests.Step()) {
    text += "manifest " + manifests.Text(0) + " " + manifests.Text(1) + "\n";
    text += ManifestTextLocked(manifests.Text(0), manifests.Text(1));
  }
  Statement objects(db_,
                    "SELECT o.account, o.hash, o.total, (SELECT group_concat(idx, ',') FROM"
                    " (SELECT idx FROM fragments f WHERE f.object=o.id ORDER BY idx))"
                    " FROM objects o ORDER BY o.account, o.hash");
  while (objects.Step())
    text += "object " + objects.Text(0) + " " + objects.Text(1) + " " + std::to_string(objects.Int(2)) + " " +
            objects.Text(3) + "\n";
  Statement seeds(db_, "SELECT account, serial, status FROM seeds ORDER BY account, serial");
  while (seeds.Step()) text += "seed " + seeds.Text(0) + " " + seeds.Text(1) + " " + seeds.Text(2) + "\n";
  Statement keys(db_, "SELECT account, machine, IFNULL(status, ''), IFNULL(key, '') FROM seed_keys"
                      " ORDER BY account, machine");
  while (keys.Step())
    text += "seed-key " + keys.Text(0) + " " + keys.Text(1) + " " + keys.Text(2) + " " + HexOf(keys.Text(3)) + "\n";
  Statement records(db_, "SELECT kind, account, machine, text FROM records ORDER BY id");
  while (records.Step())
    text += "record " + records.Text(0) + " " + records.Text(1) + " " + records.Text(2) + " " + records.Text(3) + "\n";
  return text;
}

}  // namespace testserver
