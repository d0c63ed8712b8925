// The backup-time hashes of backuptimehashes.dat.
//
// The table and its two indexes are made in one transaction, the table's
// absence tested again under the write lock: the service and the
// configurator may open a new file at the same moment, and a file must never
// be left with the table but without an index.
#include "common/state/BackupTimeHashStore.h"

#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/settings/FileLocations.h"
#include "common/state/StateLogTexts.h"

#include "platform/files.h"

#include <wx/log.h>

#include <memory>

namespace {

constexpr const char* kFileName = "\\backuptimehashes.dat";
constexpr const char* kTable = "hashes";

// The table and its indexes, exactly as created.
constexpr const char* kCreateTable =
    "CREATE TABLE hashes (filename TEXT NOT NULL, backuptime INTEGER NOT NULL, backuphash TEXT NOT NULL, restorehash "
    "TEXT DEFAULT NULL)";
constexpr const char* kCreateFilenameIndex = "CREATE INDEX hashes_filename_idx ON hashes(filename)";
constexpr const char* kCreateBackuptimeIndex = "CREATE INDEX hashes_backuptime_idx ON hashes(backuptime)";

// In the order of BackupTimeHashStore::Statement.
constexpr const char* kHashStatementSql[] = {
    "UPDATE hashes SET backuptime = ?, backuphash = ?, restorehash = NULL WHERE filename = ?",
    "INSERT INTO hashes (filename, backuptime, backuphash) VALUES (?,?,?)",
    "SELECT filename, backuptime, backuphash FROM hashes WHERE restorehash IS NULL",
    // The unary plus keeps the planner on the file name's index: left to
    // itself it takes the backup time's, and a batch's hundreds of files
    // share one backup time, so each look-up would read them all.
    "UPDATE hashes SET restorehash = ? WHERE filename = ? AND +backuptime = ?",
    "SELECT backuphash FROM hashes WHERE filename = ? AND +backuptime = ?",
};

// The file's path; empty while the data directory is not known, so that the
// open fails rather than take a file at the root of a drive.
wxString HashesFilePath() {
  const wxString directory = GetDataFilePath(kDataDirectory);
  return directory.empty() ? wxString() : directory + kFileName;
}

wxLongLong Time(int64_t time) { return wxLongLong(static_cast<wxLongLong_t>(time)); }

}  // namespace

BackupTimeHashStore::BackupTimeHashStore()
    : m_db(std::make_unique<SqliteDatabase>()), m_statements(kStatementCount) {
  try {
    Open();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kHashOpenFailed, e);
    Close();
  }
}

BackupTimeHashStore::~BackupTimeHashStore() { Close(); }

bool BackupTimeHashStore::IsOpen() const { return m_db->IsOpen(); }

void BackupTimeHashStore::Open() {
  m_db->OpenDataFile(HashesFilePath());
  CreateTableIfMissing();
  static_assert(sizeof(kHashStatementSql) / sizeof(kHashStatementSql[0]) == kStatementCount, "one text per statement");
  m_statements.Prepare(*m_db, kHashStatementSql);
}

void BackupTimeHashStore::CreateTableIfMissing() {
  if (m_db->TableExists(kTable)) return;
  // Only a file that holds no page yet takes the page size, and only
  // outside a transaction.
  m_db->SetNewFilePageSize();
  SqliteTransaction transaction(*m_db);
  if (m_db->TableExists(kTable)) return;
  m_db->ExecuteUpdate(kCreateTable);
  m_db->ExecuteUpdate(kCreateFilenameIndex);
  m_db->ExecuteUpdate(kCreateBackuptimeIndex);
  transaction.Commit();
}

void BackupTimeHashStore::Close() {
  m_statements.FinalizeAll();
  m_db->CloseQuietly();
}

bool BackupTimeHashStore::AddHashes(const BackupTimeHashMap& hashes) {
  if (!IsOpen()) return false;
  try {
    SqliteTransaction transaction(*m_db);
    for (const auto& entry : hashes) {
      const wxString& name = entry.first;
      const BackupTimeHash& hash = entry.second;
      int changed = 0;
      {
        const SqliteStatementInUse update = m_statements.Use(kUpdateHash);
        update->Bind(1, Time(hash.backupTime));
        update->Bind(2, hash.hash);
        update->Bind(3, name);
        changed = update->ExecuteUpdate();
      }
      if (changed != 0) continue;
      const SqliteStatementInUse insert = m_statements.Use(kInsertHash);
      insert->Bind(1, name);
      insert->Bind(2, Time(hash.backupTime));
      insert->Bind(3, hash.hash);
      insert->ExecuteUpdate();
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kHashAddFailed, e);
    return false;
  }
}

bool BackupTimeHashStore::FindBackupHash(const wxString& name, int64_t backupTime, wxString& hash) {
  if (!IsOpen()) return false;
  try {
    return ReadBackupHash(name, backupTime, hash);
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kHashFindFailed, e);
    return false;
  }
}

bool BackupTimeHashStore::ReadBackupHash(const wxString& name, int64_t backupTime, wxString& hash) {
  const SqliteStatementInUse find = m_statements.Use(kFindHash);
  find->Bind(1, name);
  find->Bind(2, Time(backupTime));
  wxSQLite3ResultSet rows = find->ExecuteQuery();
  if (!rows.NextRow() || rows.IsNull(0)) return false;
  hash = rows.GetAsString(0);
  return true;
}

// A look-up outside a transaction takes the read lock and looks for a
// journal left by a crash on its own, which costs more than the look-up:
// a restore's batch shares one.
bool BackupTimeHashStore::FindBackupHashes(const std::vector<wxString>& names, const std::vector<int64_t>& backupTimes,
                                           std::vector<wxString>& hashes, std::vector<bool>& found) {
  hashes.clear();
  found.clear();
  if (!IsOpen() || names.size() != backupTimes.size()) return false;
  hashes.resize(names.size());
  found.assign(names.size(), false);
  try {
    SqliteTransaction reading(*m_db, SqliteTransaction::kDeferred);
    for (size_t i = 0; i < names.size(); ++i) found[i] = ReadBackupHash(names[i], backupTimes[i], hashes[i]);
    reading.Commit();
    return true;
  } catch (const wxSQLite3Exception&) {
    hashes.clear();
    found.clear();
    return false;
  }
}

bool BackupTimeHashStore::FileExists() {
  const wxString path = HashesFilePath();
  return !path.empty() && GetFileAttributesW(path.wc_str()) != INVALID_FILE_ATTRIBUTES;
}
