// The system-state restore records of the state database.
//
// The changing operations that touch both tables (queueing, finishing, and
// removing one request) are each one transaction that takes the write lock
// at once. The row ids of vss_restores are reused once the highest is
// deleted, so a request must never be left without its sets, nor sets
// without their request: such rows would make a later request with the same
// id restore sets nobody chose for it.
#include "common/state/VssRestoreStore.h"

#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/state/RestoreStore.h"
#include "common/state/StateDatabase.h"
#include "common/state/StateResults.h"
#include "common/state/StateLogTexts.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <wx/log.h>

#include <ctime>
#include <functional>
#include <memory>
#include <utility>

namespace {

// In the order of VssRestoreStore::Statement.
constexpr const char* kVssRestoreStatementSql[] = {
    "INSERT INTO vss_restores (request_time, staging_directory, authoritative) VALUES (?,?,?)",
    "INSERT INTO vss_results (vss_restore_id, backup_set_id) VALUES (?,?)",
    "SELECT staging_directory, authoritative FROM vss_restores WHERE vss_restore_id = ?",
    "SELECT backup_set_id FROM vss_results WHERE vss_restore_id = ?",
    "UPDATE vss_restores SET start_time = ? WHERE vss_restore_id = ?",
    "UPDATE vss_restores SET end_time = ?, result = ? WHERE vss_restore_id = ?",
    "UPDATE vss_results SET component_result = ?, writer_status = ?, restore_flags = ? WHERE vss_restore_id = ? AND "
    "backup_set_id = ?",
    "SELECT start_time, end_time, result FROM vss_restores WHERE vss_restore_id = ?",
    "SELECT backup_set_id, component_result, writer_status, restore_flags FROM vss_results WHERE vss_restore_id = ?",
    "SELECT vss_restore_id, staging_directory, authoritative, result FROM vss_restores WHERE request_time = (SELECT "
    "MAX(request_time) FROM vss_restores)",
    "SELECT vss_restore_id, staging_directory FROM vss_restores ORDER BY staging_directory",
    "DELETE FROM vss_restores WHERE vss_restore_id = ?",
    "DELETE FROM vss_results WHERE vss_restore_id = ?",
    "UPDATE vss_restores SET requester = ? WHERE vss_restore_id = ?",
    "SELECT requester FROM vss_restores WHERE vss_restore_id = ?",
};

// Whole seconds, so two requests queued within the same second carry the same request time;
// GetLastRestoreInfo settles such ties by id.
wxLongLong NowAsLongLong() { return wxLongLong(static_cast<wxLongLong_t>(std::time(nullptr))); }

// Id and Int64 convert between the store's int64_t ids and times and the wxLongLong that the
// SQLite wrapper binds and reads, keeping all 64 bits.
wxLongLong Id(int64_t id) { return wxLongLong(static_cast<wxLongLong_t>(id)); }

int64_t Int64(const wxLongLong& value) { return static_cast<int64_t>(value.GetValue()); }

// The cast to long long fits the argument to the format text, since int64_t need not be that type
// on every platform.
void LogInvalidId(int64_t requestId) {
  wxLogError(state_text::kVssRestoreInvalidId, static_cast<long long>(requestId));
}

// True when the path names a directory (or a link to one) now.
bool IsDirectory(const wxString& path) {
  // The failure value has all bits set, the directory bit included, so it must be ruled out before
  // the bit is tested; otherwise a missing path would pass for a directory.
  const DWORD attributes = GetFileAttributesW(path.wc_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// When opening throws, the preparing is skipped but the object still comes into being, so the
// destructor runs and later operations meet their own failures.
VssRestoreStore::VssRestoreStore() : m_db(std::make_unique<SqliteDatabase>()), m_statements(kStatementCount) {
  // This ties only the number of texts to the enum. Two texts in swapped places would still
  // compile and run the wrong SQL, so a new statement goes at the same position in both lists.
  static_assert(sizeof(kVssRestoreStatementSql) / sizeof(kVssRestoreStatementSql[0]) == kStatementCount,
                "one text per statement");
  try {
    OpenStateDatabase(*m_db);
    // Preparing compiles each text against the tables, so the connection must be open and the
    // tables and columns present by now.
    m_statements.Prepare(*m_db, kVssRestoreStatementSql);
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kVssRestoreOpenFailed, e);
  }
}

VssRestoreStore::~VssRestoreStore() {
  // SQLite doesn't fully close a connection that still has prepared statements, so they are
  // finalized first.
  m_statements.FinalizeAll();
  m_db->CloseQuietly();
}

// --- Steps ---------------------------------------------------------------------

void VssRestoreStore::InsertSet(int64_t requestId, int64_t backupSetId) {
  // Runs inside the transaction of QueueVssRestore and lets exceptions through to it, so one
  // refused set undoes the whole request.
  const SqliteStatementInUse insert = m_statements.Use(kInsertSet);
  insert->Bind(1, Id(requestId));
  insert->Bind(2, Id(backupSetId));
  insert->ExecuteUpdate();
}

// Updates the row that QueueVssRestore made for the set and never adds one. For a set the request
// doesn't have, the WHERE clause matches nothing and the update passes without an error.
void VssRestoreStore::SetSetResult(int64_t requestId, const VssSetResult& setResult) {
  const SqliteStatementInUse update = m_statements.Use(kSetResult);
  update->Bind(1, setResult.componentResult);
  update->Bind(2, setResult.writerStatus);
  update->Bind(3, setResult.restoreFlags);
  update->Bind(4, Id(requestId));
  update->Bind(5, Id(setResult.backupSetId));
  update->ExecuteUpdate();
}

// The request's sets with their outcomes; a value not yet recorded reads 0.
std::vector<VssSetResult> VssRestoreStore::ReadSetResults(int64_t requestId) {
  std::vector<VssSetResult> setResults;
  const SqliteStatementInUse select = m_statements.Use(kSelectSetResults);
  // The query gives no order, so callers that need one must sort. An unknown id gives an empty
  // list here; GetSetRestoreStatus rules that case out beforehand through ReadRequestRow.
  select->Bind(1, Id(requestId));
  wxSQLite3ResultSet rows = select->ExecuteQuery();
  while (rows.NextRow()) {
    VssSetResult setResult;
    setResult.backupSetId = Int64(rows.GetInt64(0));
    setResult.componentResult = rows.GetInt(1);
    setResult.writerStatus = rows.GetInt(2);
    setResult.restoreFlags = rows.GetInt(3);
    setResults.push_back(setResult);
  }
  return setResults;
}

// Shared by the operations that look up one request by id. Without a row, read isn't called, so
// what the caller's lambda would fill keeps its value. Database exceptions pass through to the
// calling operation, which logs them under its own text.
bool VssRestoreStore::ReadRequestRow(Statement query, int64_t requestId,
                                     const std::function<void(wxSQLite3ResultSet&)>& read) {
  const SqliteStatementInUse select = m_statements.Use(query);
  select->Bind(1, Id(requestId));
  wxSQLite3ResultSet row = select->ExecuteQuery();
  if (!row.NextRow()) {
    LogInvalidId(requestId);
    return false;
  }
  // Called while the statement is still in use and the row is current, so read has to take its
  // values out of the row before it returns.
  read(row);
  return true;
}

void VssRestoreStore::DeleteRequest(int64_t requestId) {
  // Both deletes stand or fall together: if removing the sets fails, leaving without Commit brings
  // the already deleted request row back.
  SqliteTransaction transaction(*m_db);
  for (Statement statement : {kDeleteRequest, kDeleteSets}) {
    const SqliteStatementInUse remove = m_statements.Use(statement);
    remove->Bind(1, Id(requestId));
    remove->ExecuteUpdate();
  }
  transaction.Commit();
}

// --- Operations ------------------------------------------------------------------

int64_t VssRestoreStore::QueueVssRestore(const wxString& stagingDirectory, const std::set<int64_t>& backupSetIds,
                                         bool authoritative) {
  // Who asked: the service restores the request with that user's rights.
  const wxString requester = ProcessUserSid();
  // Checked before the transaction starts, so a request without a known requester touches neither
  // table.
  if (requester.empty()) {
    wxLogError(state_text::kVssRestoreQueueFailed, static_cast<int>(GetLastError()),
               "the queuing user's identity can't be read");
    return kNoRequest;
  }
  try {
    SqliteTransaction transaction(*m_db);
    // Set inside the transaction from the new row, then used for the requester and the sets.
    int64_t requestId = kNoRequest;
    {
      const SqliteStatementInUse insert = m_statements.Use(kInsertRequest);
      insert->Bind(1, NowAsLongLong());
      insert->Bind(2, stagingDirectory);
      insert->Bind(3, authoritative ? 1 : 0);
      insert->ExecuteUpdate();
      // Must be read before any set is inserted: the last row id belongs to the connection, and an
      // insert into vss_results would replace it with that row's id.
      requestId = Int64(m_db->GetLastRowId());
    }
    {
      // The requester goes in with a separate update, but in the same transaction, so no other
      // connection sees the request without it.
      const SqliteStatementInUse setRequester = m_statements.Use(kSetRequester);
      setRequester->Bind(1, requester);
      setRequester->Bind(2, Id(requestId));
      setRequester->ExecuteUpdate();
    }
    // The set is walked in ascending order and holds no duplicates, so each backup set gets one
    // row. An empty set of ids is accepted and records a request without sets.
    for (const int64_t backupSetId : backupSetIds) InsertSet(requestId, backupSetId);
    transaction.Commit();
    // Returned only after Commit, so a caller that passes the id on names a request other
    // connections can already read.
    return requestId;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kVssRestoreQueueFailed, e);
    return kNoRequest;
  }
}

wxString VssRestoreStore::GetRequester(int64_t requestId) {
  wxString requester;
  try {
    // An unknown id is logged there and leaves the requester empty.
    static_cast<void>(ReadRequestRow(kSelectRequester, requestId, [&](wxSQLite3ResultSet& row) {
      // A NULL requester, as in a row inserted without one, stays the empty string, the same
      // answer as for an unknown id.
      if (!row.IsNull(0)) requester = row.GetString(0);
    }));
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kVssRestoreBeginFailed, e);
  }
  return requester;
}

bool VssRestoreStore::BeginVssRestore(int64_t requestId, wxString& stagingDirectory, std::set<int64_t>& backupSetIds,
                                      bool& authoritative) {
  try {
    // Staging directory and flag are overwritten only when the row exists; for an unknown id the
    // caller's values stay.
    const bool found = ReadRequestRow(kSelectRequest, requestId, [&](wxSQLite3ResultSet& row) {
      stagingDirectory = row.GetString(0);
      authoritative = row.GetInt(1) != 0;
    });
    if (!found) return false;
    {
      // The ids are added to what the caller's set already holds, so a caller that reuses the set
      // clears it first. The inner scope ends this query before the start time is written.
      const SqliteStatementInUse select = m_statements.Use(kSelectSets);
      select->Bind(1, Id(requestId));
      wxSQLite3ResultSet rows = select->ExecuteQuery();
      while (rows.NextRow()) backupSetIds.insert(Int64(rows.GetInt64(0)));
    }
    const SqliteStatementInUse update = m_statements.Use(kSetStart);
    // Beginning the same request again overwrites the earlier start time.
    update->Bind(1, NowAsLongLong());
    update->Bind(2, Id(requestId));
    update->ExecuteUpdate();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kVssRestoreBeginFailed, e);
    return false;
  }
}

void VssRestoreStore::FinishVssRestore(int64_t requestId, int32_t result, const std::vector<VssSetResult>& setResults) {
  try {
    SqliteTransaction transaction(*m_db);
    // The outcomes go first and the end time last. Sets that the list doesn't name keep their NULL
    // columns.
    for (const VssSetResult& setResult : setResults) SetSetResult(requestId, setResult);
    {
      const SqliteStatementInUse update = m_statements.Use(kSetEnd);
      update->Bind(1, NowAsLongLong());
      update->Bind(2, result);
      update->Bind(3, Id(requestId));
      update->ExecuteUpdate();
    }
    transaction.Commit();
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kVssRestoreFinishFailed, e);
  }
}

bool VssRestoreStore::GetSetRestoreStatus(int64_t requestId, int64_t& startTime, int64_t& endTime, int32_t& result,
                                          std::vector<VssSetResult>& setResults) {
  try {
    const bool found = ReadRequestRow(kSelectStatus, requestId, [&](wxSQLite3ResultSet& row) {
      // Columns that are still NULL read as 0, so a start or end time of 0 means not yet, and a
      // result of 0 says something only once the end time is set.
      startTime = Int64(row.GetInt64(0));
      endTime = Int64(row.GetInt64(1));
      result = row.GetInt(2);
    });
    if (!found) return false;
    // Read into a list of its own first: if the query fails half way, the caller's list hasn't
    // gained a part of the sets.
    const std::vector<VssSetResult> read = ReadSetResults(requestId);
    setResults.insert(setResults.end(), read.begin(), read.end());
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kVssRestoreStatusFailed, e);
    return false;
  }
}

bool VssRestoreStore::GetLastRestoreInfo(int64_t& requestId, wxString& stagingDirectory, bool& authoritative,
                                         int32_t& result, std::set<int64_t>& backupSetIds) {
  try {
    int64_t latestId = kNoRequest;
    {
      // Requests made within the same second share the greatest request
      // time; the one made last among them has the greatest id.
      const SqliteStatementInUse select = m_statements.Use(kSelectLatest);
      wxSQLite3ResultSet rows = select->ExecuteQuery();
      bool found = false;
      while (rows.NextRow()) {
        const int64_t id = Int64(rows.GetInt64(0));
        // The first row is always taken; after that only a greater id replaces it. With ids 5, 7
        // and 6 at the same time, 5 is taken, 7 replaces it and 6 is skipped, whatever order the
        // rows come in.
        if (found && id < latestId) continue;
        found = true;
        latestId = id;
        stagingDirectory = rows.GetString(1);
        authoritative = rows.GetInt(2) != 0;
        // The default stands in for NULL, so a pending request can be told from one that finished
        // with result 0. GetSetRestoreStatus makes no such difference.
        result = rows.GetInt(3, state_result::kResultPending);
      }
      // An empty table has no greatest time and so gives no row. That is an ordinary answer and
      // isn't logged.
      if (!found) return false;
    }
    requestId = latestId;
    for (const VssSetResult& setResult : ReadSetResults(latestId)) {
      // An outcome not yet recorded reads 0, which differs from kComponentNotRestored, so a
      // request that hasn't finished gives all its sets.
      if (setResult.componentResult != kComponentNotRestored) backupSetIds.insert(setResult.backupSetId);
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kVssRestoreLastInfoFailed, e);
    return false;
  }
}

bool VssRestoreStore::RemoveDeletedRestoreInfo() {
  try {
    // Read whole before anything is deleted: the query would otherwise hold
    // its read lock across the deletes and see the table change under it.
    std::vector<std::pair<int64_t, wxString>> requests;
    {
      const SqliteStatementInUse select = m_statements.Use(kSelectAllDirectories);
      wxSQLite3ResultSet rows = select->ExecuteQuery();
      while (rows.NextRow()) requests.emplace_back(Int64(rows.GetInt64(0)), rows.GetString(1));
    }
    // The requests come sorted by directory, so those naming the same one
    // are neighbours: once it is found gone, the next ones go without
    // asking again. An empty name equals the initial one and is gone too.
    wxString lastRemoved;
    for (const auto& request : requests) {
      const wxString& directory = request.second;
      // With the sorted directories "", Q:\gone, Q:\gone and Q:\kept, the first equals the initial
      // name and goes, the second is looked up and goes, the third equals the last removed and
      // goes without a lookup, and the fourth exists and stays.
      if (directory != lastRemoved && IsDirectory(directory)) continue;
      // Each request is a transaction of its own, so when a later one fails, those removed before
      // it stay removed and the pass gives false.
      DeleteRequest(request.first);
      lastRemoved = directory;
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlFailure(state_text::kVssRestoreRemoveFailed, e);
    return false;
  }
}
