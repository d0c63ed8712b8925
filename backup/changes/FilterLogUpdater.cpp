// The change journal's writer: its schema, its one transaction and its
// clean-ups.
#include "backup/changes/FilterLogUpdater.h"

#include "backup/changes/ChangedFileIdCache.h"
#include "backup/changes/ChangesLogTexts.h"
#include "common/database/SqlFailureLog.h"
#include "common/settings/FileLocations.h"
#include "common/state/ChangesDatabase.h"

#include <wx/log.h>

namespace {

// The schema, exactly as the file holds it (sqlite_master keeps the texts).
constexpr const char* kCreateFiles =
    "CREATE TABLE files (\nid INTEGER PRIMARY KEY,\ndevice TEXT NOT NULL,\nfilename TEXT NOT NULL\n)";
constexpr const char* kCreateFilesIndex = "CREATE INDEX files_filename_idx ON files(device,filename)";
constexpr const char* kCreateOps =
    "CREATE TABLE ops (\nfilename_id INTEGER NOT NULL,\ntimestamp INTEGER NOT NULL,\ntype INTEGER NOT "
    "NULL,\nstart INTEGER NOT NULL,\nend INTEGER NOT NULL\n)";
constexpr const char* kCreateOpsIndex = "CREATE INDEX ops_filename_timestamp_idx ON ops(filename_id, timestamp)";
// The index an older schema had in place of ops_filename_timestamp_idx.
constexpr const char* kFindOldOpsIndex = "SELECT 1 FROM sqlite_master WHERE name = 'ops_filename_idx' LIMIT 1";
constexpr const char* kDropOldOpsIndex = "DROP INDEX ops_filename_idx";

// In the order of FilterLogUpdater::Statement.
constexpr const char* kStatementSql[] = {
    "SELECT id FROM files WHERE device=? AND filename=?",
    "INSERT INTO files(device,filename) VALUES(?,?)",
    "INSERT INTO ops(filename_id,timestamp,type,start,end) VALUES(?,?,?,?,?)",
    "SELECT id FROM files WHERE device=? AND filename=?",
    "DELETE FROM ops WHERE filename_id=? AND timestamp<=?",
    "DELETE FROM files WHERE files.id=? AND NOT EXISTS (SELECT * FROM ops WHERE filename_id=id)",
};

constexpr const char* kDeleteAllFiles = "DELETE FROM files";
constexpr const char* kDeleteAllOps = "DELETE FROM ops";
constexpr const char* kPurgeFiles = "DELETE FROM files WHERE NOT EXISTS (SELECT * FROM ops WHERE filename_id=id)";
constexpr const char* kPurgeOps = "DELETE FROM ops WHERE NOT EXISTS (SELECT * FROM files WHERE filename_id=id)";

// The writer connection's page cache, in KiB (a negative size).
constexpr const char* kCacheSize = "PRAGMA cache_size=-16384";

// Compaction thresholds.
constexpr int64_t kCompactFreePercent = 25;
constexpr int64_t kCompactFreeBytes = 0x500000;  // 5 MiB
// The page size taken when the engine names none.
constexpr int64_t kFallbackPageSize = 1024;

// Empties the id cache when the scope ends, however it ends: the rows a
// clean-up deleted before a failure are committed with the writer, and a
// cached id of such a row would file later changes under a row that is
// gone.
class IdCacheClearer {
 public:
  IdCacheClearer() = default;
  ~IdCacheClearer() { ChangedFileIdCache::Instance().Clear(); }
  IdCacheClearer(const IdCacheClearer&) = delete;
  IdCacheClearer& operator=(const IdCacheClearer&) = delete;
};

// Releases the change-journal lock when the scope ends, unless kept.
class LockRelease {
 public:
  LockRelease() = default;
  ~LockRelease() {
    if (m_armed) UnlockChangesDatabase();
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;
  void Keep() { m_armed = false; }

 private:
  bool m_armed = true;
};

void OpenJournal(SqliteDatabase& db) { db.OpenDataFile(GetDataFilePath(kDataChangeJournal)); }

}  // namespace

// --- Schema ----------------------------------------------------------------------------

bool FilterLogUpdater::CheckSchema() {
  try {
    SqliteDatabase db;
    OpenJournal(db);
    if (!db.TableExists("files") || !db.TableExists("ops")) return false;
    bool oldIndex = false;
    {
      wxSQLite3ResultSet rows = db.ExecuteQuery(kFindOldOpsIndex);
      oldIndex = rows.NextRow();
    }
    if (oldIndex) {
      db.ExecuteUpdate(kDropOldOpsIndex);
      db.ExecuteUpdate(kCreateOpsIndex);
    }
    return true;
  } catch (const wxSQLite3Exception&) {
    return false;
  }
}

void FilterLogUpdater::CreateSchema() {
  // Whatever the file held is gone, the rows the cached ids name with it.
  const IdCacheClearer clearer;
  SqliteDatabase db;
  OpenJournal(db);
  // One transaction, so another process never meets one table without the
  // other.
  SqliteTransaction transaction(db);
  // A missing table is no failure; any other failure shows again in the
  // CREATE that follows.
  try {
    db.ExecuteUpdate("DROP TABLE files");
  } catch (const wxSQLite3Exception&) {
  }
  db.ExecuteUpdate(kCreateFiles);
  db.ExecuteUpdate(kCreateFilesIndex);
  try {
    db.ExecuteUpdate("DROP TABLE ops");
  } catch (const wxSQLite3Exception&) {
  }
  db.ExecuteUpdate(kCreateOps);
  db.ExecuteUpdate(kCreateOpsIndex);
  transaction.Commit();
}

// --- Life ------------------------------------------------------------------------------

FilterLogUpdater::FilterLogUpdater() : m_statements(kStatementCount) {
  LockChangesDatabase(true);
  LockRelease release;
  bool current = CheckSchema();
  if (!current) {
    try {
      CreateSchema();
      current = CheckSchema();
    } catch (const wxSQLite3Exception&) {
      current = false;
    }
  }
  if (!current) throw FilterLogUpdaterException(changes_text::kJournalPrepareFailed);
  try {
    OpenJournal(m_db);
    // A whole log is one transaction: the pages it changes stay in the
    // connection's cache until the commit, and spill into the file (to be
    // written again later) once they outgrow it. 16 MiB holds the index
    // pages a log of a million changes touches; the memory stays bounded
    // by it however long the log.
    m_db.ExecuteUpdate(kCacheSize);
    m_db.ExecuteUpdate("begin transaction");
    m_transactionOpen = true;
    static_assert(sizeof(kStatementSql) / sizeof(kStatementSql[0]) == kStatementCount, "one text per statement");
    m_statements.Prepare(m_db, kStatementSql);
  } catch (const wxSQLite3Exception& e) {
    Close();
    throw FilterLogUpdaterException(
        wxString::Format(changes_text::kJournalOpenFailed, e.GetErrorCode(), e.GetMessage()));
  }
  release.Keep();
}

FilterLogUpdater::~FilterLogUpdater() {
  // A refused commit is logged and rolled back; there is no caller left to
  // tell.
  static_cast<void>(Commit());
  Close();
  UnlockChangesDatabase();
}

bool FilterLogUpdater::Commit() {
  if (!m_transactionOpen) return true;
  m_transactionOpen = false;
  try {
    m_db.ExecuteUpdate("commit transaction");
    return true;
  } catch (const wxSQLite3Exception& e) {
    wxLogMessage(changes_text::kJournalCommitFailed, e.GetErrorCode(), e.GetMessage());
    // A commit refused for a lock leaves the transaction open: end it, so
    // the file is the one from before the writer. The commit has failed
    // whether or not the rollback does.
    static_cast<void>(m_db.SafeRollback());
    return false;
  }
}

void FilterLogUpdater::Close() {
  m_statements.FinalizeAll();
  m_db.CloseQuietly();
}

// --- Adding ----------------------------------------------------------------------------

int64_t FilterLogUpdater::FindFileId(const DevicePath& file) {
  try {
    {
      const SqliteStatementInUse find = m_statements.Use(kFindFile);
      find->Bind(1, file.device);
      find->Bind(2, file.path);
      wxSQLite3ResultSet rows = find->ExecuteQuery();
      if (rows.NextRow()) return rows.GetInt64(0).GetValue();
    }
    const SqliteStatementInUse insert = m_statements.Use(kInsertFile);
    insert->Bind(1, file.device);
    insert->Bind(2, file.path);
    insert->ExecuteUpdate();
    return m_db.GetLastRowId().GetValue();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(changes_text::kJournalAddFileFailed, e);
    return -1;
  }
}

bool FilterLogUpdater::AddOperation(int64_t fileId, int32_t type, int64_t timestamp, int64_t start, int64_t end) {
  try {
    // Bound in the order of the statement's columns: filename_id,
    // timestamp, type, start, end.
    const SqliteStatementInUse insert = m_statements.Use(kInsertOperation);
    insert->Bind(1, wxLongLong(fileId));
    insert->Bind(2, wxLongLong(timestamp));
    insert->Bind(3, type);
    insert->Bind(4, wxLongLong(start));
    insert->Bind(5, wxLongLong(end));
    insert->ExecuteUpdate();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(changes_text::kJournalAddOperationFailed, e);
    return false;
  }
}

// --- Clean-ups -------------------------------------------------------------------------

void FilterLogUpdater::Clear() {
  const IdCacheClearer clearer;
  if (!m_db.IsOpen()) return;
  try {
    m_db.ExecuteUpdate(kDeleteAllFiles);
    m_db.ExecuteUpdate(kDeleteAllOps);
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(changes_text::kJournalClearFailed, e);
  }
}

void FilterLogUpdater::ClearFile(const DevicePath& file) {
  int64_t id = 0;
  bool found = false;
  {
    const SqliteStatementInUse find = m_statements.Use(kFindFileToClear);
    find->Bind(1, file.device);
    find->Bind(2, file.path);
    wxSQLite3ResultSet rows = find->ExecuteQuery();
    if (rows.NextRow()) {
      id = rows.GetInt64(0).GetValue();
      found = true;
    }
  }
  if (!found) return;
  {
    // The time is bound by the caller; a reset keeps it.
    wxSQLite3Statement& deleteOperations = m_statements.Get(kDeleteOperations);
    const SqliteStatementReset reset(deleteOperations);
    deleteOperations.Bind(1, wxLongLong(id));
    deleteOperations.ExecuteUpdate();
  }
  const SqliteStatementInUse deleteFile = m_statements.Use(kDeleteUnusedFile);
  deleteFile->Bind(1, wxLongLong(id));
  deleteFile->ExecuteUpdate();
}

void FilterLogUpdater::ClearChanges(const DevicePathArray& files, int64_t timestamp) {
  const IdCacheClearer clearer;
  try {
    m_statements.Get(kDeleteOperations).Bind(2, wxLongLong(timestamp));
    for (size_t i = 0; i < files.GetCount(); ++i) ClearFile(files[i]);
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(changes_text::kJournalClearChangesFailed, e);
  }
}

void FilterLogUpdater::ClearSentChanges(const SentFileChangeList& files) {
  const IdCacheClearer clearer;
  try {
    for (const SentFileChange& sent : files) {
      m_statements.Get(kDeleteOperations).Bind(2, wxLongLong(sent.timestamp));
      ClearFile(sent.file);
    }
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(changes_text::kJournalClearChangesFailed, e);
  }
}

void FilterLogUpdater::PurgeOrphans() {
  const IdCacheClearer clearer;
  try {
    m_db.ExecuteUpdate(kPurgeFiles);
    m_db.ExecuteUpdate(kPurgeOps);
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(changes_text::kJournalPurgeFailed, e);
  }
}

// --- Compaction ------------------------------------------------------------------------

bool FilterLogUpdater::IsWorthCompacting(int64_t pageSize, int64_t freePages, int64_t totalPages) {
  if (totalPages > 0 && freePages * 100 / totalPages > kCompactFreePercent) return true;
  return freePages * pageSize > kCompactFreeBytes;
}

void FilterLogUpdater::Compact() {
  const ChangesDatabaseLocker lock;
  SqliteDatabase db;
  try {
    OpenJournal(db);
    int64_t pageSize = kFallbackPageSize;
    {
      wxSQLite3ResultSet rows = db.ExecuteQuery("PRAGMA page_size");
      if (rows.NextRow()) pageSize = rows.GetInt64(0).GetValue();
    }
    const int64_t freePages = db.GetFreePageCount();
    const int64_t totalPages = db.GetTotalPageCount();
    if (IsWorthCompacting(pageSize, freePages, totalPages)) db.ExecuteUpdate("VACUUM");
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(changes_text::kJournalVacuumFailed, e);
  }
  db.CloseQuietly();
}
