// The restore queue of the state database.
//
// The changing operations run in transactions that take the write lock at
// once, so a change never has to turn a read lock into a write lock while
// another process writes. A request's own transaction is held by the store
// from BeginRestoreRequest to EndRestoreRequest (rolled back if the store
// ends first), so the service never sees a request without its files.
#include "common/state/RestoreStore.h"

#include "common/database/SqliteDatabase.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/MachineIdentity.h"
#include "common/state/StateDatabase.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/scoped.h"
#include "platform/security.h"

#include <wx/log.h>

#include <ctime>
#include <vector>

namespace {

// Log texts.
constexpr const char* kOpenFailed = "Failed to open state db for restores: %s";
constexpr const char* kBeginFailed = "Error starting restore request: %s";
constexpr const char* kAddFileFailed = "Error requesting restore file: %s";
constexpr const char* kEndFailed = "Error completing restore request: %s";
constexpr const char* kPendingFailed = "ErrorA  retrieving restore information: %s";
constexpr const char* kNoMachineRow = "Unable to retrieve machine id for restore %lld";
constexpr const char* kStartFailed = "Error retrieving restore information: %s";
constexpr const char* kFileNotFound = "Error marking restore file complete didn't find restore file.";
constexpr const char* kFileMarkedTwice = "Marking restore file complete marked multiple files as complete.";
constexpr const char* kFilesFailed = "Error marking restore file complete: %s";
constexpr const char* kStatisticsNotFound = "Error saving restore SLA information didn't find restore.";
constexpr const char* kStatisticsFailed = "Error saving restore SLA information: %s";
constexpr const char* kCompleteNotFound = "Error marking restore complete didn't find restore.";
constexpr const char* kCompletedTwice = "Marking restore complete marked multiple restores as complete.";
constexpr const char* kCompleteFailed = "Error marking restore complete: %s";
constexpr const char* kCheckFailed = "Error checking restore status: %s";
constexpr const char* kOpenFileFailed = "Unable to open file to set metadata for %s: %d";
constexpr const char* kAttributesFailed = "Unable to set file attributes for %s: %d";
constexpr const char* kTimesFailed = "Unable to update timestamps for %s: %d";

// Failures of the store's own, reported through the texts above.
constexpr const char* kRequestAlreadyOpen = "a restore request is already open";
constexpr const char* kNoRequestOpen = "no restore request is open";
constexpr const char* kNoRequester = "the queuing user's identity can't be read (%u)";

// The statements prepared once per open, in this order.
constexpr const char* kInsertRequest =
    "INSERT INTO restores(request_time, machine_id, machine_alias, encryption_key, internal) VALUES (?,?,?,?,?)";
constexpr const char* kInsertFile =
    "INSERT INTO restore_files(restore_id, manifest_path, file_size, timestamp, ctime, attributes, target_path, "
    "overwrite) VALUES(?,?,?,?,?,?,?,?)";
constexpr const char* kNextPending =
    "SELECT restore_id, internal FROM restores WHERE restore_id = (SELECT MIN(restore_id) FROM restores WHERE "
    "end_time IS NULL ORDER BY request_time)";
constexpr const char* kMachineAndKey = "SELECT machine_id, encryption_key FROM restores WHERE restore_id = ?";
constexpr const char* kRequestFiles =
    "SELECT restore_time, manifest_path, file_size, timestamp, ctime, attributes, target_path, overwrite, rowid "
    "FROM restore_files WHERE restore_id = ?";
constexpr const char* kSetStart = "UPDATE restores SET start_time = ? WHERE restore_id = ?";
constexpr const char* kFileRestored = "UPDATE restore_files SET restore_time = ?, target_path = ? WHERE rowid= ?";
constexpr const char* kSetEnd = "UPDATE restores SET end_time = ?, result = ? WHERE restore_id = ?";
constexpr const char* kEndAndResult = "SELECT end_time, result FROM restores WHERE restore_id = ?";
constexpr const char* kStatistics =
    "UPDATE restores SET rate_over_time_min = ?, rate_over_time_max = ?, rate_over_time_avg = ?, "
    "kestra_network_latency = ? WHERE restore_id = ?";
constexpr const char* kSetRequester = "UPDATE restores SET requester = ? WHERE restore_id = ?";
constexpr const char* kRequester = "SELECT requester FROM restores WHERE restore_id = ?";

// Statements of single operations.
constexpr const char* kSetReported = "UPDATE restores SET reported=1 WHERE restore_id=?";

// What ApplyMetadata may give a file: read-only, hidden, system, archive,
// temporary and not-content-indexed. Compression, encryption, sparseness
// and the like are never set this way.
constexpr DWORD kAppliedAttributes = 0x2127;
// The waiter's poll interval.
constexpr DWORD kPollMilliseconds = 50;

// Seconds since 1970, as the request, start and end times are stored.
int Now() { return static_cast<int>(std::time(nullptr)); }

// The SID text of the process's user: who queues the request, whatever the
// calling thread impersonates. Empty with the last error set on failure.
wxString ProcessUserSid() {
  platform::ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return wxString();
  DWORD needed = 0;
  if (GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return wxString();
  std::vector<BYTE> buffer(needed);
  if (!GetTokenInformation(token.Get(), TokenUser, buffer.data(), needed, &needed)) return wxString();
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return wxString();
  const platform::LocalMemory<WCHAR> owned(text);
  return wxString(text);
}

}  // namespace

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
    wxLogError(kOpenFileFailed, m_targetPath, static_cast<int>(GetLastError()));
    return;
  }
  // The attributes are the file's whole set: none of them is
  // FILE_ATTRIBUTE_NORMAL (0 would leave the file's attributes as they are).
  FILE_BASIC_INFO basic = {};
  const DWORD attributes = static_cast<DWORD>(m_attributes) & kAppliedAttributes;
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof basic))
    wxLogError(kAttributesFailed, m_targetPath, static_cast<int>(GetLastError()));
  // Only the last-write time: the file system can't be given a creation
  // time (the platform refuses one), so ctime is not applied, and the last
  // access time is left as it is.
  FILETIME lastWrite;
  UnixTimeToFileTime(m_timestamp, &lastWrite);
  if (!SetFileTime(file.Get(), nullptr, nullptr, &lastWrite))
    wxLogError(kTimesFailed, m_targetPath, static_cast<int>(GetLastError()));
}

// --- RestoreStore ------------------------------------------------------------------

RestoreStore::RestoreStore() : m_db(std::make_unique<SqliteDatabase>()) {
  try {
    OpenStateDatabase(*m_db);
    m_insertRequest = m_db->PrepareStatement(kInsertRequest);
    m_insertFile = m_db->PrepareStatement(kInsertFile);
    m_nextPending = m_db->PrepareStatement(kNextPending);
    m_machineAndKey = m_db->PrepareStatement(kMachineAndKey);
    m_requestFiles = m_db->PrepareStatement(kRequestFiles);
    m_setStart = m_db->PrepareStatement(kSetStart);
    m_fileRestored = m_db->PrepareStatement(kFileRestored);
    m_setEnd = m_db->PrepareStatement(kSetEnd);
    m_endAndResult = m_db->PrepareStatement(kEndAndResult);
    m_statistics = m_db->PrepareStatement(kStatistics);
    m_setRequester = m_db->PrepareStatement(kSetRequester);
    m_requester = m_db->PrepareStatement(kRequester);
  } catch (const wxSQLite3Exception& e) {
    FinalizeStatements();
    m_db->CloseQuietly();
    wxLogError(kOpenFailed, e.GetMessage());
  }
}

RestoreStore::~RestoreStore() {
  // An open request goes first: its rollback must still find the connection.
  m_request.reset();
  FinalizeStatements();
  m_db->CloseQuietly();
}

bool RestoreStore::IsOpen() const { return m_db->IsOpen(); }

void RestoreStore::FinalizeStatements() {
  for (wxSQLite3Statement* statement :
       {&m_insertRequest, &m_insertFile, &m_nextPending, &m_machineAndKey, &m_requestFiles, &m_setStart,
        &m_fileRestored, &m_setEnd, &m_endAndResult, &m_statistics, &m_setRequester, &m_requester})
    FinalizeQuietly(*statement);
}

// --- Queuing -----------------------------------------------------------------------

int64_t RestoreStore::QueueRestore(const std::vector<RestoreFileEntry>& files, const wxString& machineId,
                                   const wxString& machineAlias, const wxString& encryptionKey,
                                   int32_t internalFlags) {
  if (!IsOpen()) return -1;
  const int64_t restoreId = BeginRestoreRequest(machineId, machineAlias, encryptionKey, internalFlags);
  if (restoreId == -1) return -1;
  for (const RestoreFileEntry& file : files) {
    if (!AddRestoreFile(restoreId, file)) {
      EndRestoreRequest(false);
      return -1;
    }
  }
  return EndRestoreRequest(true) ? restoreId : -1;
}

int64_t RestoreStore::BeginRestoreRequest(const wxString& machineId, const wxString& machineAlias,
                                          const wxString& encryptionKey, int32_t internalFlags) {
  if (!IsOpen()) return -1;
  if (m_request) {
    wxLogError(kBeginFailed, kRequestAlreadyOpen);
    return -1;
  }
  const int requestTime = Now();
  const wxString id = machineId.empty() ? GetMachineId() : machineId;
  const wxString alias = machineAlias.empty() ? GetCachedComputerName() : machineAlias;
  const wxString requester = ProcessUserSid();
  if (requester.empty()) {
    wxLogError(kBeginFailed, wxString::Format(kNoRequester, static_cast<unsigned>(GetLastError())));
    return -1;
  }
  try {
    auto transaction = std::make_unique<SqliteTransaction>(*m_db);
    int64_t restoreId = 0;
    {
      const SqliteStatementReset reset(m_insertRequest);
      m_insertRequest.Bind(1, requestTime);
      m_insertRequest.Bind(2, id);
      m_insertRequest.Bind(3, alias);
      m_insertRequest.Bind(4, encryptionKey);
      m_insertRequest.Bind(5, internalFlags);
      m_insertRequest.ExecuteUpdate();
      restoreId = m_db->GetLastRowId().GetValue();
    }
    {
      const SqliteStatementReset reset(m_setRequester);
      m_setRequester.Bind(1, requester);
      m_setRequester.Bind(2, wxLongLong(restoreId));
      m_setRequester.ExecuteUpdate();
    }
    m_request = std::move(transaction);
    return restoreId;
  } catch (const wxSQLite3Exception& e) {
    // The transaction, if it began, is rolled back as it goes.
    wxLogError(kBeginFailed, e.GetMessage());
    return -1;
  }
}

bool RestoreStore::AddRestoreFile(int64_t restoreId, const RestoreFileEntry& file) {
  if (!IsOpen()) return false;
  try {
    const SqliteStatementReset reset(m_insertFile);
    m_insertFile.Bind(1, wxLongLong(restoreId));
    m_insertFile.Bind(2, file.GetManifestPath());
    m_insertFile.Bind(3, wxLongLong(file.GetFileSize()));
    m_insertFile.Bind(4, file.GetTimestamp());
    m_insertFile.Bind(5, file.GetCTime());
    m_insertFile.Bind(6, file.GetAttributes());
    m_insertFile.Bind(7, file.GetTargetPath());
    m_insertFile.Bind(8, file.GetOverwrite() ? 1 : 0);
    m_insertFile.ExecuteUpdate();
    return true;
  } catch (const wxSQLite3Exception& e) {
    wxLogError(kAddFileFailed, e.GetMessage());
    return false;
  }
}

bool RestoreStore::EndRestoreRequest(bool commit) {
  if (!IsOpen()) return false;
  if (!m_request) {
    wxLogError(kEndFailed, kNoRequestOpen);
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
    wxLogError(kEndFailed, e.GetMessage());
    return false;
  }
}

// --- Running -----------------------------------------------------------------------

bool RestoreStore::HasPendingRestore() {
  if (!IsOpen()) return false;
  try {
    const SqliteStatementReset reset(m_nextPending);
    wxSQLite3ResultSet row = m_nextPending.ExecuteQuery();
    return row.NextRow() && !row.IsNull(0);
  } catch (const wxSQLite3Exception& e) {
    wxLogError(kPendingFailed, e.GetMessage());
    return false;
  }
}

bool RestoreStore::StartNextRestore(std::vector<RestoreFileEntry>& files, wxString& machineId,
                                    wxString& encryptionKey, int64_t& restoreId, int32_t& internalFlags,
                                    wxString& requester) {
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
    {
      const SqliteStatementReset reset(m_nextPending);
      wxSQLite3ResultSet row = m_nextPending.ExecuteQuery();
      if (!row.NextRow() || row.IsNull(0)) return false;
      restoreId = row.GetInt64(0).GetValue();
      internalFlags = row.GetInt(1);
    }
    {
      const SqliteStatementReset reset(m_machineAndKey);
      m_machineAndKey.Bind(1, wxLongLong(restoreId));
      wxSQLite3ResultSet row = m_machineAndKey.ExecuteQuery();
      if (!row.NextRow()) {
        wxLogError(kNoMachineRow, static_cast<long long>(restoreId));
        return false;
      }
      machineId = row.GetString(0);
      encryptionKey = row.GetString(1);
    }
    {
      const SqliteStatementReset reset(m_requester);
      m_requester.Bind(1, wxLongLong(restoreId));
      wxSQLite3ResultSet row = m_requester.ExecuteQuery();
      if (row.NextRow() && !row.IsNull(0)) requester = row.GetString(0);
    }
    {
      const SqliteStatementReset reset(m_setStart);
      m_setStart.Bind(1, Now());
      m_setStart.Bind(2, wxLongLong(restoreId));
      m_setStart.ExecuteUpdate();
    }
    {
      const SqliteStatementReset reset(m_requestFiles);
      m_requestFiles.Bind(1, wxLongLong(restoreId));
      wxSQLite3ResultSet row = m_requestFiles.ExecuteQuery();
      while (row.NextRow()) {
        RestoreFileEntry file(row.GetString(1), row.GetString(6), row.GetInt64(2).GetValue(), row.GetInt(7) != 0,
                              row.GetInt(4), row.GetInt(3), row.GetInt(5), row.GetInt64(8).GetValue());
        if (!row.IsNull(0)) file.SetRestored(row.GetInt64(0).GetValue());
        files.push_back(file);
      }
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    wxLogError(kStartFailed, e.GetMessage());
    files.clear();
    machineId.clear();
    encryptionKey.clear();
    requester.clear();
    return false;
  }
}

bool RestoreStore::SetFilesRestored(const std::vector<RestoreFileEntry>& files) {
  if (!IsOpen()) return false;
  try {
    SqliteTransaction transaction(*m_db);
    for (const RestoreFileEntry& file : files) {
      const SqliteStatementReset reset(m_fileRestored);
      if (file.IsRestored())
        m_fileRestored.Bind(1, wxLongLong(file.GetRestoreTime()));
      else
        m_fileRestored.BindNull(1);
      m_fileRestored.Bind(2, file.GetTargetPath());
      m_fileRestored.Bind(3, wxLongLong(file.GetRowId()));
      const int changed = m_fileRestored.ExecuteUpdate();
      if (changed == 0) {
        wxLogError(kFileNotFound);
        return false;
      }
      if (changed > 1) {
        wxLogError(kFileMarkedTwice);
        return false;
      }
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    wxLogError(kFilesFailed, e.GetMessage());
    return false;
  }
}

bool RestoreStore::SaveRestoreStatistics(int64_t restoreId, int64_t lowestRate, int64_t highestRate,
                                         int64_t averageRate, int32_t networkLatency) {
  if (!IsOpen()) return false;
  try {
    SqliteTransaction transaction(*m_db);
    const SqliteStatementReset reset(m_statistics);
    m_statistics.Bind(1, wxLongLong(lowestRate));
    m_statistics.Bind(2, wxLongLong(highestRate));
    m_statistics.Bind(3, wxLongLong(averageRate));
    m_statistics.Bind(4, networkLatency);
    m_statistics.Bind(5, wxLongLong(restoreId));
    if (m_statistics.ExecuteUpdate() == 0) {
      wxLogError(kStatisticsNotFound);
      return false;
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    wxLogError(kStatisticsFailed, e.GetMessage());
    return false;
  }
}

bool RestoreStore::CompleteRestore(int64_t restoreId, int32_t result, bool reported) {
  if (!IsOpen()) return false;
  try {
    SqliteTransaction transaction(*m_db);
    int changed = 0;
    {
      const SqliteStatementReset reset(m_setEnd);
      m_setEnd.Bind(1, Now());
      m_setEnd.Bind(2, result);
      m_setEnd.Bind(3, wxLongLong(restoreId));
      changed = m_setEnd.ExecuteUpdate();
    }
    if (changed == 0) {
      wxLogError(kCompleteNotFound);
      return false;
    }
    if (changed > 1) {
      wxLogError(kCompletedTwice);
      return false;
    }
    if (reported) {
      wxSQLite3Statement setReported = m_db->PrepareStatement(kSetReported);
      setReported.Bind(1, wxLongLong(restoreId));
      setReported.ExecuteUpdate();
    }
    transaction.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    wxLogError(kCompleteFailed, e.GetMessage());
    return false;
  }
}

// --- Waiting -----------------------------------------------------------------------

RestoreStore::RequestState RestoreStore::ReadRequestState(int64_t restoreId, int32_t& result) {
  result = kResultFailed;
  if (!IsOpen()) return RequestState::kUnknown;
  try {
    const SqliteStatementReset reset(m_endAndResult);
    m_endAndResult.Bind(1, wxLongLong(restoreId));
    wxSQLite3ResultSet row = m_endAndResult.ExecuteQuery();
    if (!row.NextRow()) return RequestState::kMissing;
    result = row.GetInt(1);
    return row.IsNull(0) ? RequestState::kPending : RequestState::kFinished;
  } catch (const wxSQLite3Exception& e) {
    wxLogError(kCheckFailed, e.GetMessage());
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
    if (!store.IsOpen()) return finish(kResultFailed);
    int32_t result = kResultFailed;
    const RequestState state = store.ReadRequestState(request->restoreId, result);
    if (state == RequestState::kFinished) return finish(result);
    if (state == RequestState::kMissing) return finish(kResultFailed);
    if (Cancelled(request->cancelEvent)) return finish(kResultCancelled);
  }
}
