// The service's view of the file_states table of the state database: for
// every file the backup has seen, its backup state, the backup time of its
// last sent patch and its delta signature.
//
// Each worker makes its own store (its own connection) and uses it from one
// thread. All stores of the process are serialised by the process-wide
// state-database lock: every operation holds it while it works, so a whole
// synchronisation is exclusive within the service. The lock is recursive
// for its owning thread. Other processes never use file_states; the
// engine's file locks with the busy time-out order the service against
// their use of the file's other tables.
//
// The store opens on its first operation and stays open until Close or its
// end; an open that fails (logged) is tried again by the next operation.
// Every database failure is logged at error level and turned into the
// operation's failure value; a changing operation that fails leaves nothing
// of itself behind. Names are keys compared exactly: two names that differ
// only in case are two rows.
#pragma once

#include "common/database/SqliteStatementTable.h"
#include "common/foundation/PathStorage.h"

#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

class MemoryBuffer;
class SqliteManifest;

// The process-wide state-database lock: true waits for and takes it, false
// releases it (the calling thread must hold it).
void LockStateDatabase(bool lock);
void UnlockStateDatabase();

// Holds the state-database lock for its scope.
class StateDatabaseLocker {
 public:
  StateDatabaseLocker() { LockStateDatabase(true); }
  ~StateDatabaseLocker() { UnlockStateDatabase(); }
  StateDatabaseLocker(const StateDatabaseLocker&) = delete;
  StateDatabaseLocker& operator=(const StateDatabaseLocker&) = delete;
};

// A file name with the backup time of the patch sent for it.
typedef std::vector<std::pair<wxString, int64_t>> FilePatchTimes;

// A file's page map as the file states keep it beside its signature (see
// common/state/PageMap.h for what it holds and how it is tied to the
// signature): the key of the signature, the page size, the size of the
// content and the page digests.
struct StoredPageMap {
  std::vector<unsigned char> signatureKey;
  int64_t pageSize = 0;
  int64_t contentSize = 0;
  std::vector<unsigned char> digests;
};

class FileStateStore {
 public:
  // Values of a file's state.
  static constexpr int32_t kStateToSend = 0;         // the next run encodes and sends it
  static constexpr int32_t kStateBackedUp = 1;       // the manifest holds its current content
  static constexpr int32_t kStateLeftSelection = 2;  // in the manifest, no longer selected
  static constexpr int32_t kStateUnknown = 15;       // no row, or the store can't be used; never stored

  // The patch time of a file that was sent at a time that is not known.
  static constexpr int64_t kUnknownPatchTime = 0xEEEEEEEELL;

  FileStateStore();
  ~FileStateStore();
  FileStateStore(const FileStateStore&) = delete;
  FileStateStore& operator=(const FileStateStore&) = delete;

  // True when the connection is (now) open with its statements prepared.
  // The operations call it themselves.
  [[nodiscard]] bool Open();
  void Close();

  // The file's state; kStateUnknown without a row or on a failure.
  int32_t GetFileState(const wxString& name);
  // The states of many files, in their order (kStateUnknown without a
  // row), under one hold of the lock in one read transaction. False on a
  // failure, with nothing logged: the caller asks file by file then.
  [[nodiscard]] bool GetFileStates(const std::vector<wxString>& names, std::vector<int32_t>& states);
  // The names in the state, sorted; on a failure the names read before it.
  std::set<wxString> GetFilesInState(int32_t state);
  // The same names, sorted the same way, as an array: for callers that
  // walk them in order and keep them as a list, without the set's nodes.
  wxArrayString GetFilesInStateList(int32_t state);
  // The same names in the order the database gives them.
  wxArrayString GetFileNamesInState(int32_t state);
  // The same names as a compact set, for the lookups of a run over many
  // files.
  CompactPathSet GetFileSetInState(int32_t state);
  // 0 on a failure.
  int32_t CountFilesInState(int32_t state);

  // The changing operations: each is one transaction, true on success.
  [[nodiscard]] bool SetFileState(const wxString& name, int32_t state);
  // With unknownPatchTime every file gets the patch time kUnknownPatchTime;
  // otherwise a file keeps its patch time (a new row has none).
  [[nodiscard]] bool SetFileStates(const wxArrayString& names, int32_t state, bool unknownPatchTime);
  [[nodiscard]] bool SetFileStates(const CompactPathList& names, int32_t state, bool unknownPatchTime);
  [[nodiscard]] bool SetFileStatesAndPatchTimes(const FilePatchTimes& files, int32_t state);
  [[nodiscard]] bool RemoveFileStates(const wxArrayString& names);
  // Every row back to kStateToSend; then the state setting
  // recoverfilestates is cleared.
  [[nodiscard]] bool ResetAllStates();

  // The file's stored signature, copied into the buffer (whose length is 0
  // first); true only for a signature of at least one byte.
  [[nodiscard]] bool GetRdiffSignature(const wxString& name, MemoryBuffer& signature);
  // Stores the buffer's bytes as the file's signature; true only when the
  // file has a row (none is made). In the same transaction the file's page
  // map becomes `map`, or goes when none is given: a map never outlives the
  // signature it was stored with.
  [[nodiscard]] bool SetRdiffSignature(const wxString& name, const MemoryBuffer& signature,
                                       const StoredPageMap* map = nullptr);
  // The file's stored page map; false without one (a file without a row,
  // or a database that has no table of them yet, has none).
  [[nodiscard]] bool GetPageMap(const wxString& name, StoredPageMap& map);

  // Rebuilds the file (VACUUM) when more than a quarter of its pages, or
  // more than 5 MiB, are free.
  void Compact();

  // Brings the table into line with the manifest and the selection, in one
  // transaction:
  //   - rows that neither knows are removed;
  //   - selected files without a patch in the manifest end in
  //     kStateToSend (a row not in that state before is replaced, losing
  //     its signature and patch time);
  //   - unselected files with a patch end in kStateLeftSelection;
  //   - with checkRollback, a row whose patch time is not the manifest's
  //     latest backup time of the file (the servers rolled the manifest
  //     back) goes back to kStateToSend and its name into `rebased`.
  // An empty selection therefore marks every file of the manifest as left:
  // callers synchronise only after a scan that completed. False on a
  // failure or when building the manifest's name set was cancelled;
  // nothing is changed then.
  [[nodiscard]] bool SynchronizeFileStates(SqliteManifest& manifest, const CompactPathSet& selection,
                                           CompactPathSet& rebased, bool checkRollback);

 private:
  // The steps the operations are made of, inside their transaction.
  void SetStateAndPatchTime(int32_t state, const wxString& name, int64_t patchTime);
  void SetState(int32_t state, const wxString& name);
  void InsertState(int32_t state, const wxString& name);
  // kInsertOrReplace with the time, or with NULL when there is none.
  void InsertOrReplace(int32_t state, const wxString& name, const int64_t* patchTime);
  // The same without a time, for a name given as its path bytes
  // (AppendPathBytes).
  void InsertOrReplaceBytes(int32_t state, std::string_view name);
  // Removes the row and the file's page map.
  void DeleteState(const wxString& name);
  void DeletePageMap(const wxString& name);
  template <typename Names>
  [[nodiscard]] bool SetStatesOf(const Names& names, int32_t state, bool unknownPatchTime);
  // Each file's row in the state (its name the first column), in the
  // table's order; a failed query is logged and ends the walk.
  void ForEachRowInState(int32_t state, const std::function<void(wxSQLite3ResultSet&)>& visit);

  enum Statement {
    kInsertOrReplace,
    kUpdateState,
    kUpdateStateAndTime,
    kSelectState,
    kSelectNamesInState,
    kCountInState,
    kDeleteName,
    kSelectRdiff,
    kUpdateRdiff,
    kSelectNamesAndStates,
    kSelectPatchTimes,
    // Prepared only where the database has the page_maps table.
    kSelectPageMap,
    kInsertPageMap,
    kDeletePageMap,
    kStatementCount,
  };

  std::unique_ptr<SqliteDatabase> m_db;
  SqliteStatementTable m_statements;  // prepared by Open, in the order of Statement
  bool m_hasPageMaps = false;         // the database has the page_maps table
};
