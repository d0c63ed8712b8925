// The database class every local database of the system goes through: the
// wxSQLite3 database with the system's additions.
//
// Paths are the system's own (Windows) paths; Open turns them into the file
// the storage engine opens. Every connection waits up to 60 seconds for the
// locks of other connections and processes (the busy time-out) before a
// statement fails with SQLITE_BUSY.
//
// Failures are the wrapper's wxSQLite3Exception, with the engine's error
// code and message, except where a function says otherwise. SafeRollback
// never throws, so the stores call it in their error paths.
#pragma once

#include <wx/string.h>
#include <wx/wxsqlite3.h>

class wxOutputStream;
struct sqlite3;

class SqliteDatabase : public wxSQLite3Database {
 public:
  SqliteDatabase();
  ~SqliteDatabase() override;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Opens the database file at the path, creating it when missing (unless
  // the flags say otherwise), and sets the busy time-out. ":memory:" and the
  // empty text (a temporary database) are passed on as they are.
  void Open(const wxString& path, int flags = WXSQLITE_OPEN_READWRITE | WXSQLITE_OPEN_CREATE);

  // Who besides the service uses a database of the data directory.
  enum DataFileUse {
    // The programs of the group read it (the manifest, the change journal,
    // the scan cache, the backup-time hashes): a missing file is made for
    // its owner to read and write and its group to read (0640), and an
    // existing one of the caller's, with its companions, loses every
    // permission of other users.
    kGroupReads,
    // The programs of the group write it too (state.dat): the caller makes
    // a missing one (CreateMissingSharedDatabaseFile), and an existing one
    // keeps its permissions.
    kGroupWrites,
  };

  // Open for a file of the data directory, whose path is empty while the
  // directory is not known: that throws (SQLITE_CANTOPEN, "the data
  // directory is not known") instead of opening the temporary database the
  // engine takes the empty name for. A file is made only with
  // WXSQLITE_OPEN_CREATE among the flags.
  void OpenDataFile(const wxString& path, int flags = WXSQLITE_OPEN_READWRITE | WXSQLITE_OPEN_CREATE,
                    DataFileUse use = kGroupReads);

  // Closes the database; a database that is not open is left as it is (the
  // wrapper's own Close throws then).
  void Close();

  // Close for the error and clean-up paths of the stores: a failure is
  // swallowed (the connection is given up either way).
  void CloseQuietly();

  // The path given to the last Open.
  const wxString& GetPath() const { return m_path; }

  // The number of pages of the main database, and the number of pages on
  // its free list. A closed database gives the wrapper's closed-database
  // error; a database whose file can't be read (locked past the busy
  // time-out, not a database) gives code 1 with "Unknown error getting
  // total pages count." or "Unknown error getting free pages count.".
  int GetTotalPageCount();
  int GetFreePageCount();

  // True when the table has a column of exactly this name (case-sensitive).
  // The table name goes into the SQL unchanged: callers pass their own
  // constant names. A missing table throws.
  bool ColumnExists(const wxString& table, const wxString& column);

  // True when the main database has a table of exactly this name. Unlike the
  // wrapper's own test, the name is compared exactly and case-sensitively,
  // and '%' and '_' are no wildcards.
  bool TableExists(const wxString& table);

  // Writes the whole database as SQL text in UTF-8: "BEGIN TRANSACTION;",
  // each table's CREATE TABLE statement followed by one INSERT statement
  // per row, then the CREATE INDEX statements, then "COMMIT;". A table with
  // an INTEGER primary-key column gets plain INSERTs; any other table's
  // INSERTs name the columns and add the rowid, so that row ids survive a
  // reload. Identifiers are quoted. The text may come from a file made
  // elsewhere (a configuration sent by a server), so only schema rows that
  // are plain CREATE TABLE or CREATE INDEX statements are written: views,
  // triggers and virtual tables are left out.
  void DumpToStream(wxOutputStream& out);

  // Executes SQL text that DumpToStream wrote, possibly for another file,
  // with nothing allowed beyond what such a text needs: transactions,
  // creating tables and indexes in the main database and inserting rows.
  // Anything else (ATTACH above all, PRAGMA, DROP, triggers, views) fails
  // the statement, and the engine's defensive mode is on meanwhile. Throws
  // at the first statement that fails; the statements before it stay done
  // unless the text's own transaction is still open, which the caller then
  // rolls back.
  void ExecuteDump(const char* sqlText);

  // Rolls back the open transaction ("rollback transaction"). True when that
  // succeeded; false when it failed (no transaction open, a closed
  // database), the error swallowed.
  bool SafeRollback();

  // Writes a copy of the main database beside its file, named by the path,
  // the local time (YYYYMMDDhhmmss) and ".bak", with a number added when
  // such a file exists already; the path of the copy is returned. The copy
  // is its owner's to read and write and its group's to read, nobody
  // else's, whatever the umask: it holds what the file holds. Uses the
  // engine's online backup, so the copy is consistent also while other
  // processes use the file; it fails (and leaves no copy) when the
  // connection has a write transaction open, when the file can't be read
  // or the copy can't be written.
  wxString CopyAside();

  // The engine's connection handle, null while the database is closed, for
  // what the wrapper can't do (binding a text with its length).
  sqlite3* Handle();

  // Drops the table. Only a missing table is no failure: a lock held past
  // the busy time-out or a full disk must not go on to a CREATE that then
  // meets the old table.
  void DropTable(const wxString& table);

  // "PRAGMA page_size=4096", which the stores give every file they create;
  // it takes effect only on a file that holds no page yet, and only outside
  // a transaction, so a failure is ignored.
  void SetNewFilePageSize();
  // "PRAGMA journal_mode=PERSIST" for this connection: the rollback journal
  // stays between transactions, its header zeroed at each commit (no other
  // connection takes it for one to roll back), instead of being made and
  // deleted for each: for a file that one process writes in a transaction
  // every few milliseconds. A failure leaves the default, and is ignored.
  void KeepJournalFile();

  // Makes a file that the engine finds damaged (not a database, or a corrupt
  // one) a new, empty database in place: closes the connection, removes the
  // file's stale companions ("-journal", "-wal", "-shm"), empties the file
  // and opens it again. The file is emptied, not unlinked: other processes
  // that hold it open go on with the same file instead of writing to one
  // that nobody can open any more, and a hot journal left beside it can't be
  // played back into the new database. Throws, the connection closed, when
  // a companion can't be removed or the file can't be emptied or reopened.
  void EmptyDamagedFile();

 private:

  int PageCount(const char* pragma, const char* failure);

  wxString m_path;
};

// Finalizes a prepared statement for the stores' clean-up paths; a
// statement never prepared is left as it is, and a failure is swallowed.
void FinalizeQuietly(wxSQLite3Statement& statement);

// Resets a statement when the scope ends: a query statement gives up its
// read lock only when it is reset, and one left half done would also fail
// its next use. A failing reset is swallowed.
class SqliteStatementReset {
 public:
  explicit SqliteStatementReset(wxSQLite3Statement& statement) : m_statement(statement) {}
  ~SqliteStatementReset() {
    try {
      m_statement.Reset();
    } catch (const wxSQLite3Exception&) {
    }
  }
  SqliteStatementReset(const SqliteStatementReset&) = delete;
  SqliteStatementReset& operator=(const SqliteStatementReset&) = delete;

 private:
  wxSQLite3Statement& m_statement;
};

// One transaction on a connection, rolled back when the object ends without
// Commit. When the connection is already inside a transaction, the object is
// a savepoint of it instead, so a unit of work can run alone or as one step
// of a larger transaction. Rollback failures are swallowed (the engine may
// have rolled back itself, after a full disk or an I/O error), unless the
// object was given a text to log them with.
class SqliteTransaction {
 public:
  enum Kind {
    // Takes the write lock at once: waits for other writers up to the busy
    // time-out, and nothing can change the file between a check and the
    // change it decides on.
    kImmediate,
    // Takes the locks as the statements need them (a read first and a
    // write later).
    kDeferred,
  };

  // With rollbackFailureLog, a rollback that fails as the object ends
  // without Commit is logged at error level with that text, the engine's
  // message as its one argument.
  explicit SqliteTransaction(SqliteDatabase& db, Kind kind = kImmediate, const char* rollbackFailureLog = nullptr);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  void Commit();

  // Rolls back now, for a caller that reports a failed rollback; throws
  // that failure. Nothing is left to do afterwards either way. A
  // transaction the engine has ended by itself (after a full disk or an
  // I/O error) is no failure.
  void Rollback();

 private:
  SqliteDatabase& m_db;
  bool m_savepoint;
  const char* m_rollbackFailureLog;
  bool m_open = true;
};

namespace sqlite_database_testing {

// Gives every connection opened afterwards this busy time-out instead of the
// 60 seconds; a negative value brings the 60 seconds back. Only for tests
// that hold locks from another process.
void SetBusyTimeout(int milliseconds);

}  // namespace sqlite_database_testing
