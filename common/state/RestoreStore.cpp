// The restore queue of the state database.
//
// The changing operations run in transactions that take the write lock at
// once, so a change never has to turn a read lock into a write lock while
// another process writes. A request's own transaction is held by the store
// from BeginRestoreRequest to EndRestoreRequest (rolled back if the store
// ends first), so the service never sees a request without its files.
#include "common/state/RestoreStore.h"

#include "common/database/SqlFailureLog.h"
#include "common/database/SqliteDatabase.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/SharedSid.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/MachineIdentity.h"
#include "common/state/StateDatabase.h"
#include "common/state/StateLogTexts.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/security.h"

#include <wx/log.h>

#include <ctime>
#include <vector>

namespace {

// The statements prepared once per open, in the order of RestoreStore::Statement.
constexpr const char* kRestoreStatementSql[] = {
    "INSERT INTO restores(request_time, machine_id, machine_alias, encryption_key, internal) VALUES (?,?,?,?,?)",
    "INSERT INTO restore_files(restore_id, manifest_path, file_size, timestamp, ctime, attributes, target_path, "
    "overwrite) VALUES(?,?,?,?,?,?,?,?)",
    "SELECT restore_id, internal FROM restores WHERE restore_id = (SELECT MIN(restore_id) FROM restores WHERE "
    "end_time IS NULL ORDER BY request_time)",
    "SELECT machine_id, encryption_key FROM restores WHERE restore_id = ?",
    "SELECT restore_time, manifest_path, file_size, timestamp, ctime, attributes, target_path, overwrite, rowid "
    "FROM restore_files WHERE restore_id = ?",
    "UPDATE restores SET start_time = ? WHERE restore_id = ?",
    "UPDATE restore_files SET restore_time = ?, target_path = ? WHERE rowid= ?",
    "UPDATE restores SET end_time = ?, result = ? WHERE restore_id = ?",
    "SELECT end_time, result FROM restores WHERE restore_id = ?",
    "UPDATE restores SET rate_over_time_min = ?, rate_over_time_max = ?, rate_over_time_avg = ?, "
    "kestra_network_latency = ? WHERE restore_id = ?",
    "UPDATE restores SET requester = ? WHERE restore_id = ?",
    "SELECT requester FROM restores WHERE restore_id = ?",
    "UPDATE restores SET reported=1 WHERE restore_id=?",
    "SELECT restore_id, requester FROM restores WHERE end_time IS NULL ORDER BY restore_id",
    "SELECT internal FROM restores WHERE restore_id = ? AND end_time IS NULL",
};

// What ApplyMetadata may give a file: read-only, hidden, system, archive,
// temporary and not-content-indexed. Compression, encryption, sparseness
// and the like are never set this way.
constexpr DWORD kAppliedAttributes = 0x2127;
// The waiter's poll interval.
constexpr DWORD kPollMilliseconds = 50;

// Seconds since 1970, as the request, start and end times are stored.
int Now() { return static_cast<int>(std::time(nullptr)); }

// True when an update changed exactly one row; otherwise logs the text of
// none or of several (a second row would mean a damaged queue).
bool ChangedOneRow(int changed, const char* noneChanged, const char* severalChanged) {
  if (changed == 0) {
    wxLogError(noneChanged);
    return false;
  }
  if (changed > 1) {
    wxLogError(severalChanged);
    return false;
  }
  return true;
}

}  // namespace

wxString ProcessUserSid() {
  platform::ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return wxString();
  const SharedSid user = GetTokenUserSid(token.Get());
  LPWSTR text = nullptr;
  if (user.IsNull() || !ConvertSidToStringSidW(user.Get(), &text)) return wxString();
  const platform::LocalMemory<WCHAR> owned(text);
  return wxString(text);
}

// --- RestoreFileEntry ------------------------------------------------------------

RestoreFileEntry::RestoreFileEntry(const wxString& manifestPath, const wxString& targetPath, int64_t fileSize,
                                   bool overwrite, int32_t ctime, int32_t timestamp, int32_t attributes,
                                   int64_t rowId)
    : m_fileSize(fileSize),
      m_rowId(rowId),
      m_manifestPath(manifestPath),
      m_targetPath(targetPath),
      m_overwrite(overwrite),
      m_ctime(ctime),
      m_timestamp(timestamp),
      m_attributes(attributes) {}

void RestoreFileEntry::ApplyMetadata() const {
  const platform::ScopedHandle file(CreateFileW(m_targetPath.wc_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) {
    wxLogError(state_text::kRestoreOpenFileFailed, m_targetPath, static_cast<int>(GetLastError()));
    return;
  }
  ApplyMetadata(file.Get());
}

bool RestoreFileEntry::IsReadOnly() const {
  return (static_cast<DWORD>(m_attributes) & kAppliedAttributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void RestoreFileEntry::ApplyMetadata(HANDLE file) const {
  // The attributes are the file's whole set: none of them is
  // FILE_ATTRIBUTE_NORMAL (0 would leave the file's attributes as they are).
  FILE_BASIC_INFO basic = {};
  const DWORD attributes = static_cast<DWORD>(m_attributes) & kAppliedAttributes;
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic))
    wxLogError(state_text::kRestoreAttributesFailed, m_targetPath, static_cast<int>(GetLastError()));
  // Only the last-write time: the file system can't be given a creation
  // time (the platform refuses one), so ctime is not applied, and the last
  // access time is left as it is.
  FILETIME lastWrite;
  UnixTimeToFileTime(m_timestamp, &lastWrite);
  if (!SetFileTime(file, nullptr, nullptr, &lastWrite))
    wxLogError(state_text::kRestoreTimesFailed, m_targetPath, static_cast<int>(GetLastError()));
}

// --- RestoreStore ------------------------------------------------------------------

RestoreStore::RestoreStore() : m_db(std::make_unique<SqliteDatabase>()), m_statements(kStatementCount) {
  static_assert(sizeof(kRestoreStatementSql) / sizeof(kRestoreStatementSql[0]) == kStatementCount,
                "one text per statement");
  try {
    OpenStateDatabase(*m_db);
    m_statements.Prepare(*m_db, kRestoreStatementSql);
  } catch (const wxSQLite3Exception& e) {
    m_db->CloseQuietly();
    LogSqlMessage(state_text::kRestoreOpenFailed, e);
  }
}

RestoreStore::~RestoreStore() {
  // An open request goes first: its rollback must still find the connection.
  m_request.reset();
  m_statements.FinalizeAll();
  m_db->CloseQuietly();
}

bool RestoreStore::IsOpen() const { return m_db->IsOpen(); }

// --- Queuing -----------------------------------------------------------------------

int64_t RestoreStore::QueueRestore(const std::vector<RestoreFileEntry>& files, const wxString& machineId,
                                   const wxString& machineAlias, const wxString& encryptionKey,
                                   int32_t internalFlags) {
  if (!IsOpen()) return -1;
  const int64_t restoreId = BeginRestoreRequest(machineId, machineAlias, encryptionKey, internalFlags);
  if (restoreId == -1) return -1;
  for (const RestoreFileEntry& file : files) {
    if (!AddRestoreFile(restoreId, file)) {
      // The request fails either way; a failed rollback is logged.
      static_cast<void>(EndRestoreRequest(false));
      return -1;
    }
  }
  return EndRestoreRequest(true) ? restoreId : -1;
}

int64_t RestoreStore::BeginRestoreRequest(const wxString& machineId, const wxString& machineAlias,
                                          const wxString& encryptionKey, int32_t internalFlags) {
  if (!IsOpen()) return -1;
  if (m_request) {
    wxLogError(state_text::kRestoreBeginFailed, state_text::kRestoreRequestAlreadyOpen);
    return -1;
  }
  const int requestTime = Now();
  const wxString id = machineId.empty() ? GetMachineId() : machineId;
  const wxString alias = machineAlias.empty() ? GetCachedComputerName() : machineAlias;
  const wxString requester = ProcessUserSid();
  if (requester.empty()) {
    wxLogError(state_text::kRestoreBeginFailed,
               wxString::Format(state_text::kRestoreNoRequester, static_cast<unsigned>(GetLastError())));
    return -1;
  }
  try {
    auto transaction = std::make_unique<SqliteTransaction>(*m_db);
    int64_t restoreId = 0;
    {
      const SqliteStatementInUse insertRequest = m_statements.Use(kInsertRequest);
      insertRequest->Bind(1, requestTime);
      insertRequest->Bind(2, id);
      insertRequest->Bind(3, alias);
      insertRequest->Bind(4, encryptionKey);
      insertRequest->Bind(5, internalFlags);
      insertRequest->ExecuteUpdate();
      restoreId = m_db->GetLastRowId().GetValue();
    }
    {
      const SqliteStatementInUse setRequester = m_statements.Use(kSetRequester);
      setRequester->Bind(1, requester);
      setRequester->Bind(2, wxLongLong(restoreId));
      setRequester->ExecuteUpdate();
    }
    m_request = std::move(transaction);
    return restoreId;
  } catch (const wxSQLite3Exception& e) {
    // The transaction, if it began, is rolled back as it goes.
    LogSqlMessage(state_text::kRestoreBeginFailed, e);
    return -1;
  }
}

bool RestoreStore::AddRestoreFile(int64_t restoreId, const RestoreFileEntry& file) {
  if (!IsOpen()) return false;
  try {
    const SqliteStatementInUse insertFile = m_statements.Use(kInsertFile);
    insertFile->Bind(1, wxLongLong(restoreId));
    insertFile->Bind(2, file.GetManifestPath());
    insertFile->Bind(3, wxLongLong(file.GetFileSize()));
    insertFile->Bind(4, file.GetTimestamp());
    insertFile->Bind(5, file.GetCTime());
    insertFile->Bind(6, file.GetAttributes());
    insertFile->Bind(7, file.GetTargetPath());
    insertFile->Bind(8, file.GetOverwrite() ? 1 : 0);
    insertFile->ExecuteUpdate();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kRestoreAddFileFailed, e);
    return false;
  }
}

bool RestoreStore::EndRestoreRequest(bool commit) {
  if (!IsOpen()) return false;
  if (!m_request) {
    wxLogError(state_text::kRestoreEndFailed, state_text::kRestoreNoRequestOpen);
    return false;
  }
  // Whatever happens the request's transaction is over: a failed commit
  // is rolled back as the object goes.
  const std::unique_ptr<SqliteTransaction> request = std::move(m_request);
  try {
    if (commit)
      request->Commit();
    else
      request->Rollback();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kRestoreEndFailed, e);
    return false;
  }
}

// --- Running -----------------------------------------------------------------------

bool RestoreStore::HasPendingRestore() {
  if (!IsOpen()) return false;
  try {
    const SqliteStatementInUse nextPending = m_statements.Use(kNextPending);
    wxSQLite3ResultSet row = nextPending->ExecuteQuery();
    return row.NextRow() && !row.IsNull(0);
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kRestorePendingFailed, e);
    return false;
  }
}

bool RestoreStore::GetPendingRestores(std::vector<PendingRestore>& pending) {
  pending.clear();
  if (!IsOpen()) return false;
  try {
    const SqliteStatementInUse pendingIds = m_statements.Use(kPendingIds);
    wxSQLite3ResultSet row = pendingIds->ExecuteQuery();
    while (row.NextRow()) {
      PendingRestore request;
      request.restoreId = row.GetInt64(0).GetValue();
      if (!row.IsNull(1)) request.requester = row.GetString(1);
      pending.push_back(request);
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kRestorePendingFailed, e);
    pending.clear();
    return false;
  }
}

bool RestoreStore::StartNextRestore(std::vector<RestoreFileEntry>& files, wxString& machineId,
                                    wxString& encryptionKey, int64_t& restoreId, int32_t& internalFlags,
                                    wxString& requester) {
  return StartFound(
      [this](int64_t& id, int32_t& flags) {
        const SqliteStatementInUse nextPending = m_statements.Use(kNextPending);
        wxSQLite3ResultSet row = nextPending->ExecuteQuery();
        if (!row.NextRow() || row.IsNull(0)) return false;
        id = row.GetInt64(0).GetValue();
        flags = row.GetInt(1);
        return true;
      },
      files, machineId, encryptionKey, restoreId, internalFlags, requester);
}

bool RestoreStore::StartRestore(int64_t restoreId, std::vector<RestoreFileEntry>& files, wxString& machineId,
                                wxString& encryptionKey, int32_t& internalFlags, wxString& requester) {
  int64_t found = 0;
  // A request that has ended (or is gone) meanwhile is none to start.
  return StartFound(
      [this, restoreId](int64_t& id, int32_t& flags) {
        const SqliteStatementInUse pendingFlags = m_statements.Use(kPendingFlags);
        pendingFlags->Bind(1, wxLongLong(restoreId));
        wxSQLite3ResultSet row = pendingFlags->ExecuteQuery();
        if (!row.NextRow()) return false;
        id = restoreId;
        flags = row.GetInt(0);
        return true;
      },
      files, machineId, encryptionKey, found, internalFlags, requester);
}

bool RestoreStore::StartFound(const std::function<bool(int64_t& restoreId, int32_t& internalFlags)>& find,
                              std::vector<RestoreFileEntry>& files, wxString& machineId, wxString& encryptionKey,
                              int64_t& restoreId, int32_t& internalFlags, wxString& requester) {
  files.clear();
  machineId.clear();
  encryptionKey.clear();
  requester.clear();
  restoreId = 0;
  internalFlags = 0;
  if (!IsOpen()) return false;
  try {
    // Nothing found ends the transaction with nothing changed.
    SqliteTransaction transaction(*m_db);
    if (!find(restoreId, internalFlags)) return false;
    if (!TakeRestore(restoreId, files, machineId, encryptionKey, requester)) return false;
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kRestoreStartFailed, e);
    files.clear();
    machineId.clear();
    encryptionKey.clear();
    requester.clear();
    return false;
  }
}

bool RestoreStore::TakeRestore(int64_t restoreId, std::vector<RestoreFileEntry>& files, wxString& machineId,
                               wxString& encryptionKey, wxString& requester) {
  {
    const SqliteStatementInUse machineAndKey = m_statements.Use(kMachineAndKey);
    machineAndKey->Bind(1, wxLongLong(restoreId));
    wxSQLite3ResultSet row = machineAndKey->ExecuteQuery();
    if (!row.NextRow()) {
      wxLogError(state_text::kRestoreNoMachineRow, static_cast<long long>(restoreId));
      return false;
    }
    machineId = row.GetString(0);
    encryptionKey = row.GetString(1);
  }
  {
    const SqliteStatementInUse requesterQuery = m_statements.Use(kRequester);
    requesterQuery->Bind(1, wxLongLong(restoreId));
    wxSQLite3ResultSet row = requesterQuery->ExecuteQuery();
    if (row.NextRow() && !row.IsNull(0)) requester = row.GetString(0);
  }
  {
    const SqliteStatementInUse setStart = m_statements.Use(kSetStart);
    setStart->Bind(1, Now());
    setStart->Bind(2, wxLongLong(restoreId));
    setStart->ExecuteUpdate();
  }
  {
    const SqliteStatementInUse requestFiles = m_statements.Use(kRequestFiles);
    requestFiles->Bind(1, wxLongLong(restoreId));
    wxSQLite3ResultSet row = requestFiles->ExecuteQuery();
    while (row.NextRow()) {
      RestoreFileEntry file(row.GetString(1), row.GetString(6), row.GetInt64(2).GetValue(), row.GetInt(7) != 0,
                            row.GetInt(4), row.GetInt(3), row.GetInt(5), row.GetInt64(8).GetValue());
      if (!row.IsNull(0)) file.SetRestored(row.GetInt64(0).GetValue());
      files.push_back(file);
    }
  }
  return true;
}

namespace {

// A file's restore time (null while it is not restored) and target, for
// the statement that marks its row.
void BindFileRestored(wxSQLite3Statement& statement, const RestoreFileEntry& file) {
  if (file.IsRestored())
    statement.Bind(1, wxLongLong(file.GetRestoreTime()));
  else
    statement.BindNull(1);
  statement.Bind(2, file.GetTargetPath());
  statement.Bind(3, wxLongLong(file.GetRowId()));
}

// A restore's transfer rates and latency, for the statement that updates
// its row.
void BindStatistics(wxSQLite3Statement& statement, int64_t restoreId, int64_t lowestRate, int64_t highestRate,
                    int64_t averageRate, int32_t networkLatency) {
  statement.Bind(1, wxLongLong(lowestRate));
  statement.Bind(2, wxLongLong(highestRate));
  statement.Bind(3, wxLongLong(averageRate));
  statement.Bind(4, networkLatency);
  statement.Bind(5, wxLongLong(restoreId));
}

}  // namespace

bool RestoreStore::SetFilesRestored(const std::vector<RestoreFileEntry>& files) {
  if (!IsOpen()) return false;
  try {
    SqliteTransaction transaction(*m_db);
    for (const RestoreFileEntry& file : files) {
      const SqliteStatementInUse fileRestored = m_statements.Use(kFileRestored);
      BindFileRestored(*fileRestored, file);
      if (!ChangedOneRow(fileRestored->ExecuteUpdate(), state_text::kRestoreFileNotFound,
                         state_text::kRestoreFileMarkedTwice))
        return false;
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kRestoreFilesFailed, e);
    return false;
  }
}

bool RestoreStore::SaveRestoreStatistics(int64_t restoreId, int64_t lowestRate, int64_t highestRate,
                                         int64_t averageRate, int32_t networkLatency) {
  if (!IsOpen()) return false;
  try {
    SqliteTransaction transaction(*m_db);
    const SqliteStatementInUse statistics = m_statements.Use(kStatistics);
    BindStatistics(*statistics, restoreId, lowestRate, highestRate, averageRate, networkLatency);
    if (statistics->ExecuteUpdate() == 0) {
      wxLogError(state_text::kRestoreStatisticsNotFound);
      return false;
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kRestoreStatisticsFailed, e);
    return false;
  }
}

bool RestoreStore::RecordBatchResults(const std::vector<RestoreFileEntry>& files, int64_t restoreId,
                                      int64_t lowestRate, int64_t highestRate, int64_t averageRate,
                                      int32_t networkLatency) {
  if (!IsOpen()) return false;
  try {
    SqliteTransaction transaction(*m_db);
    bool found = true;
    for (const RestoreFileEntry& file : files) {
      const SqliteStatementInUse fileRestored = m_statements.Use(kFileRestored);
      BindFileRestored(*fileRestored, file);
      if (fileRestored->ExecuteUpdate() != 1) {
        found = false;
        break;
      }
    }
    if (found) {
      const SqliteStatementInUse statistics = m_statements.Use(kStatistics);
      BindStatistics(*statistics, restoreId, lowestRate, highestRate, averageRate, networkLatency);
      found = statistics->ExecuteUpdate() != 0;
    }
    if (found) {
      transaction.Commit();
      return true;
    }
  } catch (const wxSQLite3Exception&) {
    // Rolled back; the step that fails on its own below says why.
  }
  const bool filesRecorded = SetFilesRestored(files);
  const bool statisticsSaved = SaveRestoreStatistics(restoreId, lowestRate, highestRate, averageRate, networkLatency);
  return filesRecorded && statisticsSaved;
}

bool RestoreStore::CompleteRestore(int64_t restoreId, int32_t result, bool reported) {
  if (!IsOpen()) return false;
  try {
    SqliteTransaction transaction(*m_db);
    int changed = 0;
    {
      const SqliteStatementInUse setEnd = m_statements.Use(kSetEnd);
      setEnd->Bind(1, Now());
      setEnd->Bind(2, result);
      setEnd->Bind(3, wxLongLong(restoreId));
      changed = setEnd->ExecuteUpdate();
    }
    if (!ChangedOneRow(changed, state_text::kRestoreCompleteNotFound, state_text::kRestoreCompletedTwice)) return false;
    if (reported) {
      const SqliteStatementInUse setReported = m_statements.Use(kSetReported);
      setReported->Bind(1, wxLongLong(restoreId));
      setReported->ExecuteUpdate();
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kRestoreCompleteFailed, e);
    return false;
  }
}

// --- Waiting -----------------------------------------------------------------------

RestoreStore::RequestState RestoreStore::ReadRequestState(int64_t restoreId, int32_t& result) {
  result = state_result::kResultRequestGone;
  if (!IsOpen()) return RequestState::kUnknown;
  try {
    const SqliteStatementInUse endAndResult = m_statements.Use(kEndAndResult);
    endAndResult->Bind(1, wxLongLong(restoreId));
    wxSQLite3ResultSet row = endAndResult->ExecuteQuery();
    if (!row.NextRow()) return RequestState::kMissing;
    result = row.GetInt(1);
    return row.IsNull(0) ? RequestState::kPending : RequestState::kFinished;
  } catch (const wxSQLite3Exception& e) {
    LogSqlMessage(state_text::kRestoreCheckFailed, e);
    return RequestState::kUnknown;
  }
}

bool RestoreStore::IsRestoreComplete(int64_t restoreId, int32_t& result) {
  return ReadRequestState(restoreId, result) == RequestState::kFinished;
}

namespace {

// Waits one poll interval: true when the wait was cancelled (the event was
// signalled, or, without one, the waiting worker was asked to stop). An
// event that can't be waited on (a closed handle) leaves the pause to the
// worker's sleep, so the poll never turns into a busy loop.
bool Cancelled(HANDLE cancelEvent) {
  if (cancelEvent) {
    const DWORD waited = WaitForSingleObject(cancelEvent, kPollMilliseconds);
    if (waited == WAIT_OBJECT_0) return true;
    if (waited != WAIT_FAILED) return false;
  }
  return !InterruptibleSleep(kPollMilliseconds);
}

}  // namespace

DWORD RestoreStore::WaitForRestoreCompletion(RestoreWaitRequest* request) {
  RestoreStore store;
  const auto finish = [request](int32_t result) {
    request->result = result;
    if (request->doneEvent) SetEvent(request->doneEvent);
    return 0;
  };
  for (;;) {
    // A request that is gone (the state database was cleared, or the
    // request purged) never ends: that is a failure, not a reason to wait
    // on. Neither is a store that could not be opened: it would never read
    // anything. A poll that merely failed (a lock held past the busy
    // time-out) is made again.
    if (!store.IsOpen()) return finish(state_result::kResultRequestGone);
    int32_t result = state_result::kResultRequestGone;
    const RequestState state = store.ReadRequestState(request->restoreId, result);
    if (state == RequestState::kFinished) return finish(result);
    if (state == RequestState::kMissing) return finish(state_result::kResultRequestGone);
    if (Cancelled(request->cancelEvent)) return finish(state_result::kResultStopped);
  }
}
