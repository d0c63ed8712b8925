/*
 * Opens SQLite files named by Windows paths, and adds text dumps, dated copies, the emptying of a
 * damaged file and scoped transactions to the wrapper's connection. Open translates the path for
 * the engine and keeps the Windows form in m_path, which the copying and emptying code later uses
 * for its own file calls. DumpToStream writes the kind of text that ExecuteDump accepts under a
 * restricting authorizer. SqliteTransaction begins a real transaction or, inside an open one, a
 * savepoint, and undoes it on destruction unless it was committed or rolled back before.
 */
#include "common/database/SqliteDatabase.h"

#include "common/database/SharedDatabaseFile.h"
#include "common/database/SqlFailureLog.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"

#include <sqlite3.h>
#include <wx/datetime.h>
#include <wx/stream.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// How long a statement waits for the locks of other connections.
constexpr int kBusyTimeoutMilliseconds = 60000;

// Set by tests only; negative means kBusyTimeoutMilliseconds.
std::atomic<int> g_busyTimeoutForTests{-1};

// Nested units can share this one name, because SQLite resolves a savepoint name to the most
// recent savepoint that has it.
constexpr const char* kSavepointName = "unit_of_work";

// Inner double quotes are doubled, so a"b becomes "a""b" and stays one identifier.
wxString QuoteIdentifier(const wxString& name) {
  wxString quoted = name;
  quoted.Replace("\"", "\"\"");
  return "\"" + quoted + "\"";
}

// The text as it stands between the single quotes of an SQL text literal.
wxString InLiteral(const wxString& text) {
  wxString doubled = text;
  doubled.Replace("'", "''");
  return doubled;
}

// The length passed on is that of the UTF-8 bytes, which exceeds the character count for text
// outside ASCII.
void Write(wxOutputStream& out, const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  out.Write(bytes.data(), bytes.length());
}

bool StartsWithAny(const wxString& text, std::initializer_list<const char*> prefixes) {
  for (const char* prefix : prefixes) {
    if (text.StartsWith(prefix)) return true;
  }
  return false;
}

// The authorizer while a dump text runs: what creating tables and indexes
// and inserting rows into the main database needs, and nothing else. The
// engine itself writes a new table's or index's row of sqlite_master and
// reads the indexed columns, so those pass too; statements that write
// sqlite_master directly are refused by the engine's defensive mode.
int AuthorizeDumpStatement(void*, int action, const char* first, const char*, const char* database, const char*) {
  const bool inMain = database != nullptr && std::strcmp(database, "main") == 0;
  // Transactions pass because a dump is wrapped in BEGIN and COMMIT. What isn't listed falls to
  // the default and is denied, triggers, views, deletes and attached databases among it.
  switch (action) {
    case SQLITE_TRANSACTION:
      return SQLITE_OK;
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_INSERT:
    case SQLITE_READ:
    case SQLITE_REINDEX:
      return inMain ? SQLITE_OK : SQLITE_DENY;
    // For an update the first argument is the table's name. Creating a table updates its
    // sqlite_master row, so that one table passes and updates of others are denied.
    case SQLITE_UPDATE:
      return inMain && first != nullptr && std::strcmp(first, "sqlite_master") == 0 ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

// Restores the connection's authorizer and defensive mode when a dump text
// has run, also when it failed.
class DumpGuard {
 public:
  explicit DumpGuard(sqlite3* db) : m_db(db) {
    // The value -1 changes nothing and only reads the present setting into m_defensive, so this
    // has to come before the mode is switched on.
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, -1, &m_defensive);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_set_authorizer(m_db, AuthorizeDumpStatement, nullptr);
  }
  // Afterwards the connection has no authorizer, and its defensive mode is what the constructor
  // read.
  ~DumpGuard() {
    sqlite3_set_authorizer(m_db, nullptr, nullptr);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, m_defensive, nullptr);
  }
  DumpGuard(const DumpGuard&) = delete;
  DumpGuard& operator=(const DumpGuard&) = delete;

 private:
  sqlite3* m_db;
  int m_defensive = 0;
};

bool FileExists(const wxString& path) { return GetFileAttributesW(path.wc_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

SqliteDatabase::SqliteDatabase() = default;

SqliteDatabase::~SqliteDatabase() = default;

// An empty path and ":memory:" go to the engine untouched, since both have a meaning of their own
// there. m_path changes only once the engine has opened the file, and the busy timeout is set last
// because it belongs to the open connection.
void SqliteDatabase::Open(const wxString& path, int flags) {
  wxString file = path;
  if (!path.empty() && path != ":memory:") {
    std::string enginePath;
    if (!platform::WindowsPathToLinux(path.ToStdWstring(), enginePath)) {
      throw wxSQLite3Exception(SQLITE_CANTOPEN, "unable to open database file " + path);
    }
    file = wxString::FromUTF8(enginePath.c_str(), enginePath.size());
    // The conversion yields an empty string for bytes that aren't valid UTF-8, and SQLite would
    // open a temporary database for an empty name instead of failing.
    if (file.empty()) throw wxSQLite3Exception(SQLITE_CANTOPEN, "unable to open database file " + path);
  }
  wxSQLite3Database::Open(file, wxEmptyString, flags);
  m_path = path;
  const int forTests = g_busyTimeoutForTests.load();
  SetBusyTimeout(forTests >= 0 ? forTests : kBusyTimeoutMilliseconds);
}

void SqliteDatabase::OpenDataFile(const wxString& path, int flags, DataFileUse use) {
  // Open would let an empty path through and the data would land in a temporary database, so it is
  // refused here.
  if (path.empty()) throw wxSQLite3Exception(SQLITE_CANTOPEN, "the data directory is not known");
  if (use == kGroupReads && path != ":memory:") {
    // Made before the engine opens it, which would give it 0644 less the
    // umask: readable by every local user.
    if (flags & WXSQLITE_OPEN_CREATE) CreateMissingServiceDatabaseFile(path);
    // This also runs without the create flag, so an existing file's permissions are narrowed
    // before the engine reads it.
    CloseDatabaseFileToOthers(path);
  }
  Open(path, flags);
}

void SqliteDatabase::Close() {
  if (IsOpen()) wxSQLite3Database::Close();
}

void SqliteDatabase::CloseQuietly() {
  try {
    Close();
  } catch (const wxSQLite3Exception&) {
  }
}

void FinalizeQuietly(wxSQLite3Statement& statement) {
  try {
    if (statement.IsOk()) statement.Finalize();
  } catch (const wxSQLite3Exception&) {
  }
}

sqlite3* SqliteDatabase::Handle() { return IsOpen() ? static_cast<sqlite3*>(GetDatabaseHandle()) : nullptr; }

// The engine's own error is replaced by the given text with code 1, the generic SQLITE_ERROR.
int SqliteDatabase::PageCount(const char* pragma, const char* failure) {
  // On a closed database the wrapper throws its own closed-database error.
  if (!IsOpen()) return ExecuteScalar(pragma);
  try {
    return ExecuteScalar(pragma);
  } catch (const wxSQLite3Exception&) {
    throw wxSQLite3Exception(1, failure);
  }
}

int SqliteDatabase::GetTotalPageCount() {
  return PageCount("PRAGMA page_count", "Unknown error getting total pages count.");
}

int SqliteDatabase::GetFreePageCount() {
  // The free-list count of the database header (bytes 36 to 39 of page 1).
  return PageCount("PRAGMA freelist_count", "Unknown error getting free pages count.");
}

bool SqliteDatabase::ColumnExists(const wxString& table, const wxString& column) {
  // LIMIT 0 yields the column names without reading a row. The table name goes in as it stands, so
  // the caller quotes it where needed; a missing table throws rather than giving false.
  wxSQLite3ResultSet columns = ExecuteQuery("SELECT * FROM " + table + " LIMIT 0");
  for (int i = 0; i < columns.GetColumnCount(); ++i) {
    if (columns.GetColumnName(i) == column) return true;
  }
  return false;
}

bool SqliteDatabase::TableExists(const wxString& table) {
  wxSQLite3Statement query = PrepareStatement("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
  query.Bind(1, table);
  return query.ExecuteScalar() > 0;
}

// The text holds each table's CREATE statement followed by its rows, then the indexes, all inside
// one transaction. Creating the indexes last means they are built once over the loaded rows.
void SqliteDatabase::DumpToStream(wxOutputStream& out) {
  Write(out, "BEGIN TRANSACTION;\n");

  wxSQLite3ResultSet tables = ExecuteQuery("SELECT name, sql FROM sqlite_master WHERE sql NOT NULL AND type=='table'");
  while (tables.NextRow()) {
    const wxString name = tables.GetString(0);
    const wxString sql = tables.GetString(1);
    // Virtual tables, whose text begins with CREATE VIRTUAL TABLE, are left out together with
    // their rows.
    if (!sql.StartsWith("CREATE TABLE ")) continue;
    const wxString quotedName = QuoteIdentifier(name);
    Write(out, sql + ";\n\n");

    wxString columnList;
    wxString values;
    bool integerKey = false;
    // In a table_info row, column 1 is the name, column 2 the declared type and column 5 the
    // position in the primary key, 0 for none.
    wxSQLite3ResultSet columns = ExecuteQuery("PRAGMA table_info(" + quotedName + ")");
    while (columns.NextRow()) {
      const wxString column = QuoteIdentifier(columns.GetString(1));
      if (!columnList.empty()) {
        columnList += ", ";
        values += " || ', ' || ";
      }
      columnList += column;
      values += "quote(" + column + ")";
      if (columns.GetInt(5) != 0 && columns.GetString(2) == "INTEGER") integerKey = true;
    }
    columns.Finalize();
    // Without a column that is the row id the row ids would be renumbered
    // on a reload; other tables' rows keep theirs only when it is written.
    if (!integerKey) {
      columnList += ", rowid";
      values += " || ', ' || quote(rowid)";
    }

    // The engine builds each INSERT itself, and quote() turns nulls, text and blobs into literals.
    // For a table t with an integer key a and a column b, the row 1, x gives INSERT INTO "t"
    // VALUES(1, 'x'). The names stand inside a single-quoted literal here, hence InLiteral.
    wxString select = "SELECT 'INSERT INTO " + InLiteral(quotedName);
    if (!integerKey) select += " (" + InLiteral(columnList) + ")";
    select += " VALUES(' || " + values + " || ')' FROM " + quotedName;
    wxSQLite3ResultSet rows = ExecuteQuery(select);
    while (rows.NextRow()) Write(out, rows.GetString(0) + ";\n");
    rows.Finalize();
    Write(out, "\n");
  }
  tables.Finalize();

  wxSQLite3ResultSet others =
      ExecuteQuery("SELECT sql FROM sqlite_master WHERE sql NOT NULL AND type IN ('index', 'trigger', 'view')");
  while (others.NextRow()) {
    const wxString sql = others.GetString(0);
    // Triggers and views are selected too but not written; AuthorizeDumpStatement would refuse
    // them on loading.
    if (StartsWithAny(sql, {"CREATE INDEX ", "CREATE UNIQUE INDEX "})) Write(out, sql + ";\n");
  }
  others.Finalize();

  Write(out, "COMMIT;\n");
}

// The text may bring its own BEGIN, so no transaction may be open when such a text runs. The guard
// restores settings only and rolls nothing back.
void SqliteDatabase::ExecuteDump(const char* sqlText) {
  sqlite3* db = Handle();
  if (db == nullptr) {
    ExecuteUpdate(sqlText);  // the wrapper's closed-database error
    return;
  }
  const DumpGuard guard(db);
  ExecuteUpdate(sqlText);
}

bool SqliteDatabase::SafeRollback() {
  try {
    Rollback();
    return true;
  } catch (const wxSQLite3Exception&) {
    return false;
  }
}

wxString SqliteDatabase::CopyAside() {
  sqlite3* source = Handle();
  if (source == nullptr) {
    ExecuteScalar("SELECT 1");  // the wrapper's closed-database error
    throw wxSQLite3Exception(SQLITE_MISUSE, "no database open");
  }
  if (m_path.empty() || m_path == ":memory:") throw wxSQLite3Exception(SQLITE_MISUSE, "the database has no file");

  const wxString stem = m_path + "." + wxDateTime::Now().Format("%Y%m%d%H%M%S");
  wxString target = stem + ".bak";
  // A name already taken gets a number, starting at 2: stem.bak, then stem-2.bak, then stem-3.bak.
  for (int number = 2; FileExists(target); ++number) target = wxString::Format("%s-%d.bak", stem, number);

  // Made before the engine opens it, so that the copy has the service file's permissions from the
  // start.
  CreateMissingServiceDatabaseFile(target);
  SqliteDatabase copy;
  copy.Open(target);
  sqlite3* destination = copy.Handle();
  int result = SQLITE_ERROR;
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (backup != nullptr) {
    // The -1 copies all remaining pages in one call, which ends in SQLITE_DONE when complete. Only
    // then does the code of the finish count, so SQLITE_OK below means that both succeeded; an
    // error of the step is kept.
    result = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (result == SQLITE_DONE) result = finished;
  } else {
    result = sqlite3_errcode(destination);
  }
  if (result == SQLITE_OK) {
    copy.Close();
    return target;
  }
  // The message is fetched before the close, which ends the handle's life. If the destination
  // recorded no error, the text for the result code stands in.
  wxString message = wxString::FromUTF8(sqlite3_errmsg(destination));
  if (sqlite3_errcode(destination) == SQLITE_OK) message = wxString::FromUTF8(sqlite3_errstr(result));
  copy.Close();
  DeleteFileW(target.wc_str());
  throw wxSQLite3Exception(result, message);
}

// A missing table is reported with the generic SQLITE_ERROR and counts as dropped; other codes,
// such as a busy database, are passed on. The name is used unquoted.
void SqliteDatabase::DropTable(const wxString& table) {
  try {
    ExecuteUpdate("DROP TABLE " + table);
  } catch (const wxSQLite3Exception& e) {
    if (e.GetErrorCode() != SQLITE_ERROR) throw;
  }
}

// The page size takes effect only while the database is still empty, so this belongs before the
// first table is made. A failure leaves the engine's default.
void SqliteDatabase::SetNewFilePageSize() {
  try {
    ExecuteUpdate("PRAGMA page_size=4096");
  } catch (const wxSQLite3Exception&) {
  }
}

// PERSIST makes the engine invalidate the journal's header after a transaction instead of deleting
// the file.
void SqliteDatabase::KeepJournalFile() {
  try {
    ExecuteQuery("PRAGMA journal_mode=PERSIST");
  } catch (const wxSQLite3Exception&) {
  }
}

void SqliteDatabase::EmptyDamagedFile() {
  const wxString path = m_path;
  if (path.empty() || path == ":memory:") throw wxSQLite3Exception(SQLITE_MISUSE, "the database has no file");
  Close();
  // The companions go first: the file is never empty while a journal that
  // belongs to its damaged form lies beside it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const wxString companion = path + suffix;
    // A companion that isn't there is as good as removed. Any other failure throws before the
    // database file is touched, leaving the connection closed.
    if (DeleteFileW(companion.wc_str())) continue;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
    throw wxSQLite3Exception(SQLITE_CANTOPEN,
                             wxString::Format("unable to remove %s (%u)", companion, static_cast<unsigned>(error)));
  }
  // Truncating keeps the existing file and its permissions, and never creates one. SQLite takes a
  // file of zero length as a new, empty database.
  const HANDLE file = CreateFileW(path.wc_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw wxSQLite3Exception(SQLITE_CANTOPEN,
                             wxString::Format("unable to empty %s (%u)", path, static_cast<unsigned>(GetLastError())));
  }
  CloseHandle(file);
  Open(path);
}

// With autocommit off a transaction is already running and BEGIN would fail, so a savepoint is
// used and the kind has no effect.
SqliteTransaction::SqliteTransaction(SqliteDatabase& db, Kind kind, const char* rollbackFailureLog)
    : m_db(db), m_savepoint(db.IsOpen() && !db.GetAutoCommit()), m_rollbackFailureLog(rollbackFailureLog) {
  if (m_savepoint) {
    m_db.Savepoint(kSavepointName);
  } else {
    m_db.Begin(kind == kImmediate ? WXSQLITE_TRANSACTION_IMMEDIATE : WXSQLITE_TRANSACTION_DEFERRED);
  }
}

// No exception leaves the destructor: failures are logged if a log text was given and dropped
// otherwise.
SqliteTransaction::~SqliteTransaction() {
  if (!m_open) return;
  if (m_rollbackFailureLog != nullptr) {
    try {
      Rollback();
    } catch (const wxSQLite3Exception& e) {
      LogSqlMessage(m_rollbackFailureLog, e);
    }
    return;
  }
  if (!m_savepoint) {
    m_db.SafeRollback();
    return;
  }
  try {
    // Rolling back to a savepoint undoes the changes but leaves the savepoint in place, so it is
    // released as well.
    m_db.Rollback(kSavepointName);
    m_db.ReleaseSavepoint(kSavepointName);
  } catch (const wxSQLite3Exception&) {
  }
}

// For a savepoint this only hands the changes to the enclosing transaction, which can still undo
// them. m_open is cleared last: a commit that throws leaves the unit open, and the destructor
// rolls it back.
void SqliteTransaction::Commit() {
  if (m_savepoint) {
    m_db.ReleaseSavepoint(kSavepointName);
  } else {
    m_db.Commit();
  }
  m_open = false;
}

void SqliteTransaction::Rollback() {
  if (!m_open) return;
  // Cleared before the attempt, so the destructor doesn't try again after a rollback that threw.
  m_open = false;
  if (!m_savepoint) {
    if (m_db.IsOpen() && !m_db.GetAutoCommit()) m_db.Rollback();
    return;
  }
  // The engine may have ended the enclosing transaction by itself, and the
  // savepoint with it.
  if (!m_db.IsOpen() || m_db.GetAutoCommit()) return;
  m_db.Rollback(kSavepointName);
  m_db.ReleaseSavepoint(kSavepointName);
}

namespace sqlite_database_testing {

// Applies to databases opened from now on. Zero means no waiting, and a negative value brings the
// normal timeout back.
void SetBusyTimeout(int milliseconds) { g_busyTimeoutForTests.store(milliseconds); }

}  // namespace sqlite_database_testing
