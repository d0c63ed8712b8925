// The writer of the change journal, changes.dat in the data directory, and
// the owner of its format.
//
//   files  id INTEGER PRIMARY KEY, device TEXT, filename TEXT
//          (index files_filename_idx on device, filename)
//   ops    filename_id, timestamp, type, start, end, all INTEGER
//          (index ops_filename_timestamp_idx on filename_id, timestamp)
//
// files names each changed file by its volume's NT device name and the path
// below it (beginning with "\"); ops holds one row per change: the file's
// row id (no foreign key: rows left without a partner are removed by
// PurgeOrphans), the time in 100-ns units since 1601 UTC, the type
// (ChangeOperationType of common/state/ChangesDatabase.h) and the range the
// type gives (a write's [start, end), a truncate's old and new size, a
// valid-data change's old and new length, else 0 and 0). Operation rows are
// only ever added and deleted, never updated.
//
// A writer lives for one parse, one recovery or one clean-up, on one
// thread. From construction to destruction it holds the process-wide
// change-journal lock and one open transaction, so everything it does
// becomes visible at once when it commits: readers in this process wait
// for the lock, other processes see the committed file only.
#pragma once

#include "common/database/SqliteDatabase.h"
#include "common/database/SqliteStatementTable.h"
#include "common/foundation/VolumeTable.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

// What the writer's constructor throws; thrown by value, caught by
// reference.
class FilterLogUpdaterException {
 public:
  explicit FilterLogUpdaterException(const wxString& message) : m_message(message) {}
  virtual ~FilterLogUpdaterException() = default;

  wxString GetMessage() const { return m_message; }

 private:
  wxString m_message;
};

// One file an upload took care of, with the time up to which its changes
// were sent.
struct SentFileChange {
  DevicePath file;
  int64_t timestamp = 0;
};
typedef std::vector<SentFileChange> SentFileChangeList;

class FilterLogUpdater {
 public:
  // Takes the change-journal lock, makes the schema current (recreating
  // the tables, and losing what they held, when one is missing), opens
  // changes.dat and begins the writer's transaction. Throws
  // FilterLogUpdaterException with "Failed to prepare filter log" or
  // "Failed to open filter log (%d: %s)", the lock released again.
  FilterLogUpdater();
  // Commits unless Commit ran already (a failure is logged), closes the
  // file and releases the lock.
  ~FilterLogUpdater();
  FilterLogUpdater(const FilterLogUpdater&) = delete;
  FilterLogUpdater& operator=(const FilterLogUpdater&) = delete;

  // Ends the writer's transaction and says whether its changes are in the
  // file. A commit that fails is rolled back and logged: the file is then
  // as it was before the writer was made. The writer takes no more
  // changes afterwards.
  [[nodiscard]] bool Commit();

  // The id of the file's row, added when missing; -1 on a database error
  // (logged).
  int64_t FindFileId(const DevicePath& file);

  // Adds one operation row; false on a database error (logged).
  [[nodiscard]] bool AddOperation(int64_t fileId, int32_t type, int64_t timestamp, int64_t start, int64_t end);

  // Deletes every row of the journal. Database errors are logged.
  void Clear();
  // Deletes the files' operations up to the time, and each file's row when
  // no operation of it is left. Stops at the first database error (logged).
  void ClearChanges(const DevicePathArray& files, int64_t timestamp);
  // The same for uploaded files, each up to its own time.
  void ClearSentChanges(const SentFileChangeList& files);
  // Deletes the file rows without operations and the operations without a
  // file row. Database errors are logged.
  void PurgeOrphans();
  // Each of the four empties ChangedFileIdCache however it ends, since the
  // rows it deleted before a failure are committed with the writer.

  // On a connection of their own to changes.dat. CheckSchema: true when
  // both tables exist (an older file's index ops_filename_idx is replaced
  // by ops_filename_timestamp_idx in place); false when one is missing or
  // on any database error. CreateSchema: drops and creates both tables with
  // their indexes, emptying ChangedFileIdCache; throws the database's
  // failure. Compact: VACUUM when a
  // quarter of the pages, or more than 5 MiB, are free; takes the
  // change-journal lock meanwhile; failures are logged.
  [[nodiscard]] static bool CheckSchema();
  static void CreateSchema();
  static void Compact();

  // Compact's rule: more than 25 % of the pages free (integer percent), or
  // more than 5 MiB in free pages. An empty file is never worth it.
  static bool IsWorthCompacting(int64_t pageSize, int64_t freePages, int64_t totalPages);

 private:
  // Prepared in this order.
  enum Statement {
    kFindFile,
    kInsertFile,
    kInsertOperation,
    kFindFileToClear,
    kDeleteOperations,
    kDeleteUnusedFile,
    kStatementCount
  };

  // Deletes the file's operations up to the time bound to
  // kDeleteOperations, then its row when nothing is left.
  void ClearFile(const DevicePath& file);
  void Close();

  SqliteDatabase m_db;
  SqliteStatementTable m_statements;
  bool m_transactionOpen = false;
};
