// The restore queue of the state database: one restores row per request and
// one restore_files row per file to restore.
//
// The programs that ask for a restore (the configurator, the shell
// extension, the service's own restore command) insert a request with its
// files in one transaction and then send the service the pipe command that
// starts its restore thread; the restore thread takes the oldest unfinished
// request, records every file it restored, stores the transfer statistics
// and completes the request. A requester that wants the outcome runs
// WaitForRestoreCompletion, which polls the request's row.
//
// Each request records who queued it: the SID text of the queuing
// process's user, in the column requester (NULL in the rows of older
// versions), which StartRestore hands to the service so that it can hold
// the request against the pipe client that asked for it. The queuing
// programs write that column themselves (the program group writes the
// file), so it is a claim, never proof of who asked.
//
// Each store object has its own connection, opened by the constructor, and
// belongs to one thread. Requesters and the service meet only through the
// file: the engine's locks with the busy time-out order the writers, and
// a request and its files become visible together. A store whose
// connection could not be opened (logged) fails every operation.
//
// Times taken from the clock (request, start and end of a request) are
// seconds since 1970 in 32 bits; a file's restore time is the restore run's
// measured duration in milliseconds. Every database failure is logged at
// error level and turned into the operation's failure value; a failed
// change is rolled back.
#pragma once

#include "common/database/SqliteStatementTable.h"
#include "common/state/StateResults.h"
#include "platform/types.h"

#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>


// One file of a restore request, and the routine that gives the restored
// file its attributes and times.
class RestoreFileEntry {
 public:
  // The row id of an entry that was not read from the table.
  static constexpr int64_t kNoRowId = -1;

  // Not restored yet, with a restore time of 0.
  RestoreFileEntry(const wxString& manifestPath, const wxString& targetPath, int64_t fileSize, bool overwrite,
                   int32_t ctime, int32_t timestamp, int32_t attributes, int64_t rowId = kNoRowId);

  // The file's name in the backup.
  const wxString& GetManifestPath() const { return m_manifestPath; }
  const wxString& GetTargetPath() const { return m_targetPath; }
  void SetTargetPath(const wxString& path) { m_targetPath = path; }
  int32_t GetAttributes() const { return m_attributes; }
  // The creation time to give the file (seconds since 1970; 0 = leave).
  int32_t GetCTime() const { return m_ctime; }
  // In the table, the backup time of the version to restore; before the
  // metadata is applied, the restore run makes it the modification time
  // that the server sends with the file.
  int32_t GetTimestamp() const { return m_timestamp; }
  void SetTimestamp(int32_t timestamp) { m_timestamp = timestamp; }
  // What the servers are asked for the version by: the modification time
  // that identifies it, once the restore run has read that from the
  // manifest's line of the queued backup time; until then (and where no
  // manifest knows the version) the timestamp itself. Never stored.
  int32_t GetRequestTimestamp() const { return m_hasRequestTimestamp ? m_requestTimestamp : m_timestamp; }
  void SetRequestTimestamp(int32_t modificationTime) {
    m_requestTimestamp = modificationTime;
    m_hasRequestTimestamp = true;
  }
  bool GetOverwrite() const { return m_overwrite; }
  int64_t GetFileSize() const { return m_fileSize; }
  int64_t GetRowId() const { return m_rowId; }

  // Whether the file has been restored, and how long that took (ms).
  bool IsRestored() const { return m_restored; }
  int64_t GetRestoreTime() const { return m_restoreTime; }
  void SetRestored(int64_t restoreTime) {
    m_restored = true;
    m_restoreTime = restoreTime;
  }

  // Which keys the restore run has tried on the file's data: bit 0 the AES
  // key, bit i + 1 the Blowfish key i. 0 for a new entry; never stored.
  uint32_t GetKeyTrialMask() const { return m_keyTrialMask; }
  void SetKeyTrialMask(uint32_t mask) { m_keyTrialMask = mask; }

  // Gives the file at the target path the entry's attributes (those of
  // read-only, hidden, system, archive, temporary and not-content-indexed;
  // as the platform keeps them) and its timestamp as the last-write time,
  // through one handle. Failures are logged, nothing else.
  void ApplyMetadata() const;
  // The same through a handle the caller holds on the file (one that may
  // write its attributes); the target path only names it in the log.
  void ApplyMetadata(HANDLE file) const;
  // Whether the attributes ApplyMetadata gives include read-only.
  bool IsReadOnly() const;

 private:
  bool m_restored = false;
  int64_t m_restoreTime = 0;
  int64_t m_fileSize;
  int64_t m_rowId;
  uint32_t m_keyTrialMask = 0;
  int32_t m_requestTimestamp = 0;
  bool m_hasRequestTimestamp = false;
  wxString m_manifestPath;
  wxString m_targetPath;
  bool m_overwrite;
  int32_t m_ctime;
  int32_t m_timestamp;
  int32_t m_attributes;
};

// What a requester waits on, owned by it for the length of the wait.
struct RestoreWaitRequest {
  // Out: the request's result, state_result::kResultStopped when the wait
  // was cancelled, kResultRequestGone when the request is gone (or the state
  // database can't be opened).
  int32_t result = state_result::kResultPending;
  // Ends the wait when signalled; may be null (the waiting worker's stop
  // request ends it then).
  HANDLE cancelEvent = nullptr;
  int64_t restoreId = 0;
  // Signalled when the wait ends; may be null.
  HANDLE doneEvent = nullptr;
};

// The SID text of the process's user: who queues a request (file or
// system-state restore), whatever the calling thread impersonates. Empty
// with the last error set on failure.
wxString ProcessUserSid();

class RestoreStore {
 public:
  RestoreStore();
  ~RestoreStore();
  RestoreStore(const RestoreStore&) = delete;
  RestoreStore& operator=(const RestoreStore&) = delete;

  // Queues a request with its files in one transaction: the new restore id,
  // or -1 (nothing of the request stays then). An empty machine id or alias
  // stands for this machine (its id, its computer name).
  [[nodiscard]] int64_t QueueRestore(const std::vector<RestoreFileEntry>& files, const wxString& machineId,
                                     const wxString& machineAlias, const wxString& encryptionKey,
                                     int32_t internalFlags);

  // The same in steps: the request row with its transaction left open (the
  // new restore id, or -1), its files, then the commit or the rollback.
  [[nodiscard]] int64_t BeginRestoreRequest(const wxString& machineId, const wxString& machineAlias,
                                            const wxString& encryptionKey, int32_t internalFlags);
  // A failure leaves the transaction open for the caller to end.
  [[nodiscard]] bool AddRestoreFile(int64_t restoreId, const RestoreFileEntry& file);
  // True when the commit (or the rollback) succeeded.
  [[nodiscard]] bool EndRestoreRequest(bool commit);

  // Whether an unfinished request exists.
  bool HasPendingRestore();
  // The unfinished requests, smallest id first, each with the SID text of
  // the user who queued it (empty for a request of an older version);
  // false (none given) on a database failure.
  struct PendingRestore {
    int64_t restoreId = 0;
    wxString requester;
  };
  [[nodiscard]] bool GetPendingRestores(std::vector<PendingRestore>& pending);

  // Takes the unfinished request with the smallest id (a request that was
  // started but never finished is taken again): records its start and gives
  // its files in the database's order, its machine id, encryption key text,
  // id, internal flags and the SID text of the user who queued it (empty
  // for a request of an older version). False when there is none.
  [[nodiscard]] bool StartNextRestore(std::vector<RestoreFileEntry>& files, wxString& machineId,
                                      wxString& encryptionKey, int64_t& restoreId, int32_t& internalFlags,
                                      wxString& requester);
  // The same for the request of that id, when it is unfinished.
  [[nodiscard]] bool StartRestore(int64_t restoreId, std::vector<RestoreFileEntry>& files, wxString& machineId,
                                  wxString& encryptionKey, int32_t& internalFlags, wxString& requester);

  // Records each file's restore time (NULL unless restored) and target path,
  // in one transaction; false, nothing changed, unless every row was found.
  [[nodiscard]] bool SetFilesRestored(const std::vector<RestoreFileEntry>& files);

  [[nodiscard]] bool SaveRestoreStatistics(int64_t restoreId, int64_t lowestRate, int64_t highestRate,
                                           int64_t averageRate, int32_t networkLatency);

  // What a batch of a run leaves: SetFilesRestored and then
  // SaveRestoreStatistics, in one transaction (one commit to wait for)
  // when both find their rows. Otherwise each as on its own, with its own
  // lines: the files all or none, the statistics all the same. True when
  // both were recorded.
  [[nodiscard]] bool RecordBatchResults(const std::vector<RestoreFileEntry>& files, int64_t restoreId,
                                        int64_t lowestRate, int64_t highestRate, int64_t averageRate,
                                        int32_t networkLatency);

  // Records the end and the result; with `reported` the request is also
  // flagged as reported to the servers. True when exactly one request was
  // completed.
  [[nodiscard]] bool CompleteRestore(int64_t restoreId, int32_t result, bool reported);

  // True when the request has ended; `result` is then its result,
  // state_result::kResultPending while it is unfinished, kResultRequestGone
  // when there is no such request (or on a failure).
  [[nodiscard]] bool IsRestoreComplete(int64_t restoreId, int32_t& result);

  // Polls the request every 50 ms until it ends, it is gone or the wait is
  // cancelled, stores the outcome in the request and signals its done
  // event. The events are the requester's: they are never closed here.
  // Returns 0, so it can be the body of a thread.
  static DWORD WaitForRestoreCompletion(RestoreWaitRequest* request);

 private:
  enum class RequestState { kPending, kFinished, kMissing, kUnknown };

  enum Statement {
    kInsertRequest,
    kInsertFile,
    kNextPending,
    kMachineAndKey,
    kRequestFiles,
    kSetStart,
    kFileRestored,
    kSetEnd,
    kEndAndResult,
    kStatistics,
    kSetRequester,
    kRequester,
    kSetReported,
    kPendingIds,
    kPendingFlags,
    kStatementCount,
  };

  RequestState ReadRequestState(int64_t restoreId, int32_t& result);
  // The two starts: in one transaction, `find` names the request and reads
  // its flags (false: none to start), then the request is taken; every
  // output is emptied first and again on a database error.
  [[nodiscard]] bool StartFound(const std::function<bool(int64_t& restoreId, int32_t& internalFlags)>& find,
                                std::vector<RestoreFileEntry>& files, wxString& machineId, wxString& encryptionKey,
                                int64_t& restoreId, int32_t& internalFlags, wxString& requester);
  // StartRestore's work once the request's id and flags are read, in the
  // caller's transaction; false when its machine row is missing.
  [[nodiscard]] bool TakeRestore(int64_t restoreId, std::vector<RestoreFileEntry>& files, wxString& machineId,
                                 wxString& encryptionKey, wxString& requester);
  bool IsOpen() const;

  std::unique_ptr<SqliteDatabase> m_db;
  // The transaction of a request BeginRestoreRequest left open.
  std::unique_ptr<SqliteTransaction> m_request;
  SqliteStatementTable m_statements;  // prepared by the constructor, in the order of Statement
};
