// The system-state restore records of the state database: the requests
// (vss_restores, one row each: when it was requested, begun and ended, its
// result, its staging directory and whether it is authoritative) and their
// backup sets (vss_results, one row per set with the set's outcome).
//
// Both sides use it. The configurator queues a request once the staging
// directory holds the downloaded files, tells the service its id, and reads
// the outcome back, also after a restart. The service reads the request,
// stamps its start, records the outcome per set and as a whole, and at its
// start and stop forgets the requests whose staging directory is gone.
//
//   requested  start_time, end_time and result NULL   QueueVssRestore
//   running    start_time set                          BeginVssRestore
//   finished   end_time, result and per-set results    FinishVssRestore
//   removed    staging directory gone                  RemoveDeletedRestoreInfo
//
// Times are seconds since 1970 from the system clock. The store never
// creates the tables: the state database is prepared before any store is
// made (PrepareStateDatabase).
//
// Each object opens its own connection and belongs to the thread that made
// it; processes meet only through the engine's file locks and the busy
// time-out. Every database failure is caught in the operation, logged at
// error level and turned into the operation's failure value; an object
// whose open failed answers every operation so. A request is queued and
// finished whole or not at all.
#pragma once

#include "common/database/SqliteStatementTable.h"

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

class SqliteDatabase;

// The outcome of a system-state restore for one backup set, as the restore
// produced it; the store only carries the values.
struct VssSetResult {
  int64_t backupSetId = 0;
  int32_t componentResult = 0;
  int32_t writerStatus = 0;
  int32_t restoreFlags = 0;
};

class VssRestoreStore {
 public:
  // The id QueueVssRestore gives for a request it could not record.
  static constexpr int64_t kNoRequest = -1;
  // The component result of a set that was not restored: such a set is
  // left out of GetLastRestoreInfo's sets.
  static constexpr int32_t kComponentNotRestored = 2;

  // Opens the state database and prepares the statements; a failure is
  // logged, and the statements not prepared then stay empty.
  VssRestoreStore();
  ~VssRestoreStore();
  VssRestoreStore(const VssRestoreStore&) = delete;
  VssRestoreStore& operator=(const VssRestoreStore&) = delete;

  // Records a request with its sets, stamped with the current time, in one
  // transaction; its id, or kNoRequest with nothing recorded.
  [[nodiscard]] int64_t QueueVssRestore(const wxString& stagingDirectory, const std::set<int64_t>& backupSetIds,
                                        bool authoritative);

  // The SID text of the user whose process queued the request (recorded by
  // QueueVssRestore); empty for an unknown id, a request of an older
  // version or a failure.
  wxString GetRequester(int64_t requestId);

  // Gives the request's staging directory and flag, adds its sets to
  // `backupSetIds` and stamps its start time. False for an unknown id or a
  // failure.
  [[nodiscard]] bool BeginVssRestore(int64_t requestId, wxString& stagingDirectory, std::set<int64_t>& backupSetIds,
                                     bool& authoritative);

  // Records each set's outcome, then the request's end time and result, in
  // one transaction; on a failure nothing of it is recorded.
  void FinishVssRestore(int64_t requestId, int32_t result, const std::vector<VssSetResult>& setResults);

  // The request's start and end times and result (0 where not yet set), and
  // its sets' outcomes appended to `setResults`. False for an unknown id or
  // a failure.
  [[nodiscard]] bool GetSetRestoreStatus(int64_t requestId, int64_t& startTime, int64_t& endTime, int32_t& result,
                                         std::vector<VssSetResult>& setResults);

  // The request made last: its id, staging directory, flag and result (-1
  // while it has none), and the sets it restored (all but those whose
  // component result is kComponentNotRestored) added to `backupSetIds`.
  // False when there is no request, or on a failure.
  [[nodiscard]] bool GetLastRestoreInfo(int64_t& requestId, wxString& stagingDirectory, bool& authoritative,
                                        int32_t& result, std::set<int64_t>& backupSetIds);

  // Removes every request, with its sets, whose staging directory is no
  // longer a directory (an empty directory name included). Requests that
  // name the same directory go together. True when the pass completed.
  [[nodiscard]] bool RemoveDeletedRestoreInfo();

 private:
  // The prepared statements, in the order they are prepared.
  enum Statement {
    kInsertRequest,
    kInsertSet,
    kSelectRequest,
    kSelectSets,
    kSetStart,
    kSetEnd,
    kSetResult,
    kSelectStatus,
    kSelectSetResults,
    kSelectLatest,
    kSelectAllDirectories,
    kDeleteRequest,
    kDeleteSets,
    kSetRequester,
    kSelectRequester,
    kStatementCount
  };

  // The steps the operations are made of.
  void InsertSet(int64_t requestId, int64_t backupSetId);
  void SetSetResult(int64_t requestId, const VssSetResult& setResult);
  std::vector<VssSetResult> ReadSetResults(int64_t requestId);
  // Hands the request's row of the query (which takes the request id) to
  // read; false, the id logged as invalid, when the query finds no row.
  [[nodiscard]] bool ReadRequestRow(Statement query, int64_t requestId,
                                    const std::function<void(wxSQLite3ResultSet&)>& read);
  void DeleteRequest(int64_t requestId);

  std::unique_ptr<SqliteDatabase> m_db;
  SqliteStatementTable m_statements;
};
