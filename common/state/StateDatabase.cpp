// The state database's schema, its upgrades and its repair.
//
// Every table is created here and nowhere else: the stores of the file
// states, the history, the restore queue and the system-state restores rely
// on PrepareStateDatabase having made the file current.
#include "common/state/StateDatabase.h"

#include "common/database/SharedDatabaseFile.h"
#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/RandomBytes.h"
#include "common/settings/FileLocations.h"
#include "common/state/StateLogTexts.h"
#include "common/state/StateResults.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/scoped.h"
#include "platform/security.h"

#include <sqlite3.h>
#include <wx/log.h>

#include <string>

namespace {

// The tables in their current form. restores is created without internal
// and requester, which the check then adds as it does to an older file, so
// that a cleared file ends in the same form as an upgraded one.
constexpr const char* kCreateFileStates =
    "CREATE TABLE file_states (\n"
    "state INTEGER NOT NULL,\n"
    "filename TEXT NOT NULL UNIQUE,\n"
    "rdiff BLOB,\n"
    "patchtime INTEGER\n"
    ")";
constexpr const char* kCreateFileStatesIndex = "CREATE INDEX file_states_idx ON file_states(filename)";
// The page maps of the signatures (common/state/PageMap.h), only ever
// read and written with their file's file_states row.
constexpr const char* kCreatePageMaps =
    "CREATE TABLE page_maps (\n"
    "filename TEXT NOT NULL PRIMARY KEY,\n"
    "signature_key BLOB NOT NULL,\n"
    "page_size INTEGER NOT NULL,\n"
    "content_size INTEGER NOT NULL,\n"
    "digests BLOB NOT NULL\n"
    ")";
constexpr const char* kCreateHistory =
    "CREATE TABLE history (\n"
    "backup_id INTEGER PRIMARY KEY,\n"
    "start_date INTEGER NOT NULL,\n"
    "end_date INTEGER NOT NULL,\n"
    "result INTEGER NOT NULL,\n"
    "files INTEGER NOT NULL,\n"
    "size INTEGER NOT NULL,\n"
    "type INTEGER NOT NULL DEFAULT 0,\n"
    "reported INTEGER NOT NULL DEFAULT 0,\n"
    "rate_over_time_min INTEGER NOT NULL DEFAULT 0,\n"
    "rate_over_time_max INTEGER NOT NULL DEFAULT 0,\n"
    "rate_over_time_avg INTEGER NOT NULL DEFAULT 0,\n"
    "kestra_network_latency INTEGER NOT NULL DEFAULT 0,\n"
    "kestra_service_latency INTEGER NOT NULL DEFAULT 0,\n"
    "bus_service_latency INTEGER NOT NULL DEFAULT 0,\n"
    "bus_network_latency INTEGER NOT NULL DEFAULT 0,\n"
    "bandwidth INTEGER NOT NULL DEFAULT 0,\n"
    "scanning_time INTEGER NOT NULL DEFAULT 0,\n"
    "files_deleted INTEGER NOT NULL DEFAULT 0,\n"
    "first_file_ack_avg INTEGER NOT NULL DEFAULT 0,\n"
    "last_file_ack_avg INTEGER NOT NULL DEFAULT 0,\n"
    "send_sleep_time INTEGER NOT NULL DEFAULT 0,\n"
    "receive_sleep_time INTEGER NOT NULL DEFAULT 0\n"
    ")";
constexpr const char* kCreateHistoryDetails =
    "CREATE TABLE history_details (\n"
    "id INTEGER PRIMARY KEY,\n"
    "backup_id INTEGER NOT NULL,\n"
    "file_id INTEGER NOT NULL,\n"
    "flags INTEGER NOT NULL,\n"
    "patch_size INTEGER NOT NULL,\n"
    "file_size INTEGER NOT NULL,\n"
    "prepare_time INTEGER NOT NULL,\n"
    "send_time INTEGER NOT NULL,\n"
    "mtime INTEGER NOT NULL\n"
    ")";
constexpr const char* kCreateHistoryDetailsFileIndex =
    "CREATE INDEX history_details_file_idx ON history_details(file_id)";
constexpr const char* kCreateHistoryDetailsBackupIndex =
    "CREATE INDEX history_details_backup_idx ON history_details(backup_id)";
constexpr const char* kCreateHistoryFiles =
    "CREATE TABLE history_files (\n"
    "file_id INTEGER PRIMARY KEY,\n"
    "filename TEXT NOT NULL\n"
    ")";
constexpr const char* kCreateHistoryMessages =
    "CREATE TABLE history_messages (\n"
    "backup_id INTEGER,\n"
    "message_id INTEGER,\n"
    "int_param INTEGER,\n"
    "string_param INTEGER\n"
    ")";
constexpr const char* kCreateHistoryMessagesIndex =
    "CREATE INDEX history_messages_backup_idx ON history_messages(backup_id)";
constexpr const char* kCreateRestores =
    "CREATE TABLE restores (\n"
    "restore_id INTEGER PRIMARY KEY,\n"
    "request_time INTEGER NOT NULL,\n"
    "start_time INTEGER,\n"
    "end_time INTEGER,\n"
    "result INTEGER DEFAULT -1,\n"
    "machine_id TEXT NOT NULL,\n"
    "machine_alias TEXT NOT NULL,\n"
    "encryption_key TEXT NOT NULL,\n"
    "reported INTEGER NOT NULL DEFAULT 0,\n"
    "rate_over_time_min INTEGER NOT NULL DEFAULT 0,\n"
    "rate_over_time_max INTEGER NOT NULL DEFAULT 0,\n"
    "rate_over_time_avg INTEGER NOT NULL DEFAULT 0,\n"
    "kestra_network_latency INTEGER NOT NULL DEFAULT 0\n"
    ")";
constexpr const char* kCreateRestoreFiles =
    "CREATE TABLE restore_files (\n"
    "restore_id INTEGER NOT NULL,\n"
    "restore_time INTEGER,\n"
    "manifest_path TEXT NOT NULL,\n"
    "file_size INTEGER NOT NULL,\n"
    "timestamp INTEGER NOT NULL,\n"
    "ctime INTEGER NOT NULL,\n"
    "attributes INTEGER NOT NULL,\n"
    "target_path TEXT NOT NULL,\n"
    "overwrite INTEGER NOT NULL DEFAULT 0\n"
    ")";
constexpr const char* kCreateVssRestores =
    "CREATE TABLE vss_restores (\n"
    "vss_restore_id INTEGER PRIMARY KEY,\n"
    "request_time INTEGER,\n"
    "start_time INTEGER,\n"
    "end_time INTEGER,\n"
    "result INTEGER,\n"
    "staging_directory TEXT,\n"
    "authoritative INTEGER\n"
    ")";
constexpr const char* kCreateVssResults =
    "CREATE TABLE vss_results (\n"
    "vss_restore_id INTEGER,\n"
    "backup_set_id INTEGER,\n"
    "component_result INTEGER,\n"
    "writer_status INTEGER,\n"
    "restore_flags INTEGER\n"
    ")";

// The upgrade statements.
constexpr const char* kAddRdiff = "ALTER TABLE file_states ADD COLUMN rdiff BLOB";
constexpr const char* kAddPatchTime = "ALTER TABLE file_states ADD COLUMN patchtime INTEGER";
constexpr const char* kAddInternal = "ALTER TABLE restores ADD COLUMN internal INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddHistoryReported = "ALTER TABLE history ADD COLUMN reported INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddRestoresReported = "ALTER TABLE restores ADD COLUMN reported INTEGER NOT NULL DEFAULT 0";
// The user (SID text) of the program that queued the request; NULL in
// the rows of older versions.
constexpr const char* kAddRequester = "ALTER TABLE restores ADD COLUMN requester TEXT";
constexpr const char* kAddVssRequester = "ALTER TABLE vss_restores ADD COLUMN requester TEXT";
constexpr const char* kAddStatisticsColumn = "ALTER TABLE %s ADD COLUMN %s INTEGER NOT NULL DEFAULT 0";
constexpr const char* kHistoryStatisticsColumns[] = {
    "rate_over_time_min",     "rate_over_time_max",  "rate_over_time_avg",  "kestra_network_latency",
    "kestra_service_latency", "bus_service_latency", "bus_network_latency", "bandwidth",
    "scanning_time",          "files_deleted",       "first_file_ack_avg",  "last_file_ack_avg",
    "send_sleep_time",        "receive_sleep_time",
};
constexpr const char* kRestoresStatisticsColumns[] = {"rate_over_time_min", "rate_over_time_max", "rate_over_time_avg",
                                                      "kestra_network_latency"};

// The rebuild of history_files: the older form had only filename, and the
// row id served as the file id, so each name keeps its row id as file_id
// and the history_details rows still find their names.
constexpr const char* kCreateHistoryFilesTemp =
    "CREATE TEMPORARY TABLE history_files_temp (\n"
    "file_id INTEGER NOT NULL,\n"
    "filename TEXT NOT NULL PRIMARY KEY\n"
    ")";
constexpr const char* kFillHistoryFilesTemp =
    "INSERT INTO history_files_temp SELECT rowid, filename FROM history_files";
constexpr const char* kRefillHistoryFiles =
    "INSERT INTO history_files (file_id, filename) SELECT file_id, filename FROM history_files_temp";
constexpr const char* kDropHistoryFilesTemp = "DROP TABLE history_files_temp";

// Without file_states the file is empty (new); without one of the others,
// invalid.
constexpr const char* kFirstTable = "file_states";
constexpr const char* kOtherBaseTables[] = {"history", "history_details", "history_files", "restores", "restore_files"};

// Failures that say nothing about the file: a lock held past the busy
// time-out, an I/O error, a full disk, no memory, no access. They may pass,
// and must not cost the file its rows. Any other failure (a schema that no
// upgrade statement fits) makes the file invalid, as a missing table does.
bool IsPassing(const wxSQLite3Exception& e) {
  // The wrapper's own failures (a closed connection, an unprepared
  // statement) say nothing about the file either.
  if (e.GetErrorCode() >= WXSQLITE_ERROR) return true;
  switch (e.GetErrorCode() & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_INTERRUPT:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// One connection to the state database for the length of an operation.
class StateConnection {
 public:
  StateConnection() { OpenStateDatabase(m_db); }
  ~StateConnection() { m_db.CloseQuietly(); }
  StateConnection(const StateConnection&) = delete;
  StateConnection& operator=(const StateConnection&) = delete;

  SqliteDatabase& Database() { return m_db; }

 private:
  SqliteDatabase m_db;
};

// What the base tables say of the file: empty without file_states, invalid
// without another of them, else current (its columns not yet looked at).
int BaseTablesForm(SqliteDatabase& db) {
  if (!db.TableExists(kFirstTable)) return state_result::kResultStateDatabaseEmpty;
  for (const char* table : kOtherBaseTables) {
    if (!db.TableExists(table)) return state_result::kResultStateDatabaseInvalid;
  }
  return state_result::kResultStateDatabaseCurrent;
}

// --- Upgrade steps ------------------------------------------------------------

void RebuildHistoryFiles(SqliteDatabase& db) {
  db.ExecuteUpdate(kCreateHistoryFilesTemp);
  db.ExecuteUpdate(kFillHistoryFilesTemp);
  db.DropTable("history_files");
  db.ExecuteUpdate(kCreateHistoryFiles);
  db.ExecuteUpdate(kRefillHistoryFiles);
  db.ExecuteUpdate(kDropHistoryFilesTemp);
}

// Within a step each column and table is added only while it is missing: a
// file that an earlier version of the program left half-way through a step
// (it took no step in a transaction) is completed, not refused.
void AddColumnIfMissing(SqliteDatabase& db, const char* table, const char* column, const wxString& sql) {
  if (!db.ColumnExists(table, column)) db.ExecuteUpdate(sql);
}

void CreateTableIfMissing(SqliteDatabase& db, const char* table, const char* sql) {
  if (!db.TableExists(table)) db.ExecuteUpdate(sql);
}

void AddStatisticsColumns(SqliteDatabase& db) {
  for (const char* column : kHistoryStatisticsColumns)
    AddColumnIfMissing(db, "history", column, wxString::Format(kAddStatisticsColumn, "history", column));
  for (const char* column : kRestoresStatisticsColumns)
    AddColumnIfMissing(db, "restores", column, wxString::Format(kAddStatisticsColumn, "restores", column));
}

struct UpgradeStep {
  bool (*needed)(SqliteDatabase& db);  // the probe: true while the older form is there
  void (*apply)(SqliteDatabase& db);
};

// In the order they are taken.
const UpgradeStep kUpgradeSteps[] = {
    {[](SqliteDatabase& db) { return !db.ColumnExists("file_states", "rdiff"); },
     [](SqliteDatabase& db) { db.ExecuteUpdate(kAddRdiff); }},
    {[](SqliteDatabase& db) { return !db.ColumnExists("file_states", "patchtime"); },
     [](SqliteDatabase& db) { db.ExecuteUpdate(kAddPatchTime); }},
    {[](SqliteDatabase& db) { return !db.ColumnExists("history_files", "file_id"); }, RebuildHistoryFiles},
    {[](SqliteDatabase& db) { return !db.ColumnExists("restores", "internal"); },
     [](SqliteDatabase& db) { db.ExecuteUpdate(kAddInternal); }},
    {[](SqliteDatabase& db) { return !db.TableExists("vss_restores"); },
     [](SqliteDatabase& db) {
       db.ExecuteUpdate(kCreateVssRestores);
       CreateTableIfMissing(db, "vss_results", kCreateVssResults);
     }},
    {[](SqliteDatabase& db) { return !db.TableExists("history_messages"); },
     [](SqliteDatabase& db) {
       db.ExecuteUpdate(kCreateHistoryMessages);
       db.ExecuteUpdate(kCreateHistoryMessagesIndex);
     }},
    {[](SqliteDatabase& db) { return !db.ColumnExists("history", "reported"); },
     [](SqliteDatabase& db) {
       db.ExecuteUpdate(kAddHistoryReported);
       AddColumnIfMissing(db, "restores", "reported", kAddRestoresReported);
     }},
    {[](SqliteDatabase& db) { return !db.ColumnExists("history", "receive_sleep_time"); }, AddStatisticsColumns},
    {[](SqliteDatabase& db) { return !db.ColumnExists("restores", "requester"); },
     [](SqliteDatabase& db) { db.ExecuteUpdate(kAddRequester); }},
    {[](SqliteDatabase& db) { return !db.ColumnExists("vss_restores", "requester"); },
     [](SqliteDatabase& db) { db.ExecuteUpdate(kAddVssRequester); }},
    {[](SqliteDatabase& db) { return !db.TableExists("page_maps"); },
     [](SqliteDatabase& db) { db.ExecuteUpdate(kCreatePageMaps); }},
};

// A step is one transaction that holds the write lock from the start, with
// its probe made again under it: another process may have taken the step
// meanwhile, and a step that fails part-way leaves nothing of itself behind.
void TakeStep(SqliteDatabase& db, const UpgradeStep& step) {
  if (!step.needed(db)) return;
  SqliteTransaction transaction(db);
  if (step.needed(db)) step.apply(db);
  transaction.Commit();
}

// --- Check and clear -----------------------------------------------------------

struct CheckOutcome {
  int result;
  // Why an empty or invalid file is so: only a file found lacking tables
  // may have been built by another process by the time the clear holds the
  // write lock; a file that failed a statement is cleared in any case.
  bool missingTables;
};

CheckOutcome Check() {
  try {
    StateConnection connection;
    SqliteDatabase& db = connection.Database();
    const int form = BaseTablesForm(db);
    if (form != state_result::kResultStateDatabaseCurrent) return {form, true};
    for (const UpgradeStep& step : kUpgradeSteps) TakeStep(db, step);
    return {state_result::kResultStateDatabaseCurrent, false};
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kStateDbInvalid, e);
    return {IsPassing(e) ? state_result::kResultStateDatabaseUnavailable : state_result::kResultStateDatabaseInvalid,
            false};
  }
}

void CreateBaseTables(SqliteDatabase& db) {
  db.DropTable("file_states");
  db.ExecuteUpdate(kCreateFileStates);
  db.ExecuteUpdate(kCreateFileStatesIndex);
  // The maps belong to the signatures of the rows just dropped.
  db.DropTable("page_maps");
  db.ExecuteUpdate(kCreatePageMaps);
  db.DropTable("history");
  db.ExecuteUpdate(kCreateHistory);
  db.DropTable("history_details");
  db.ExecuteUpdate(kCreateHistoryDetails);
  db.ExecuteUpdate(kCreateHistoryDetailsFileIndex);
  db.ExecuteUpdate(kCreateHistoryDetailsBackupIndex);
  db.DropTable("restores");
  db.ExecuteUpdate(kCreateRestores);
  db.DropTable("restore_files");
  db.ExecuteUpdate(kCreateRestoreFiles);
  db.DropTable("history_files");
  db.ExecuteUpdate(kCreateHistoryFiles);
}

// The clear, in one transaction. With keepComplete a file that has every
// base table by the time the write lock is held is left as it is: another
// process that found it empty or incomplete too has built it since, and may
// already have written to it.
void ClearTables(bool keepComplete) {
  StateConnection connection;
  SqliteDatabase& db = connection.Database();
  db.SetNewFilePageSize();
  SqliteTransaction transaction(db);
  if (!keepComplete || BaseTablesForm(db) != state_result::kResultStateDatabaseCurrent) CreateBaseTables(db);
  transaction.Commit();
}

enum ClearOutcome {
  kReady,     // the file is current
  kLeftAsIs,  // it could not be read or changed now, or not be repaired without harm
  kDamaged,   // it could not be cleared, or not be made current by clearing
};

ClearOutcome CheckOrClear() {
  const CheckOutcome first = Check();
  if (first.result == state_result::kResultStateDatabaseCurrent) return kReady;
  if (first.result == state_result::kResultStateDatabaseUnavailable) return kLeftAsIs;
  if (first.result == state_result::kResultStateDatabaseInvalid) wxLogError(state_text::kStateDbClearing);
  try {
    ClearTables(first.missingTables);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kStateDbClearFailedWith, e);
    return IsPassing(e) ? kLeftAsIs : kDamaged;
  }
  const CheckOutcome second = Check();
  if (second.result == state_result::kResultStateDatabaseCurrent) return kReady;
  wxLogError(state_text::kStateDbClearFailed);
  return second.result == state_result::kResultStateDatabaseUnavailable ? kLeftAsIs : kDamaged;
}

}  // namespace

int CheckStateDatabase() { return Check().result; }

bool CheckOrClearStateDatabase() { return CheckOrClear() == kReady; }

void CreateStateTables() { ClearTables(false); }

bool PrepareStateDatabase() {
  const ClearOutcome outcome = CheckOrClear();
  if (outcome == kReady) return true;
  if (outcome == kLeftAsIs) return false;
  try {
    StateConnection connection;
    connection.Database().EmptyDamagedFile();
  } catch (const wxSQLite3Exception&) {
    wxLogError(state_text::kStateDbDeleteFailed);
    return false;
  }
  wxLogError(state_text::kStateDbDeleted);
  return CheckOrClear() == kReady;
}

void OpenStateDatabase(SqliteDatabase& db) {
  const wxString path = GetDataFilePath(kDataStateDatabase);
  // Without a data directory the path is empty, and OpenDataFile refuses it.
  if (!path.empty()) CreateMissingSharedDatabaseFile(path);
  db.OpenDataFile(path, WXSQLITE_OPEN_READWRITE | WXSQLITE_OPEN_CREATE, SqliteDatabase::kGroupWrites);
}
