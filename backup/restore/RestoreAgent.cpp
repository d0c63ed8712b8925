#include "backup/restore/RestoreAgent.h"

#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/restore/RestoreLogTexts.h"
#include "backup/restore/RestoreResults.h"
#include "common/foundation/FoundationResults.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/NetworkShareCredentials.h"
#include "common/settings/OptionsSettings.h"
#include "common/state/BackupTimeHashStore.h"
#include "common/state/SqliteManifest.h"
#include "common/state/StateResults.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"

#include <wx/log.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

namespace rr = restore_run;

constexpr int kBusyWaits = 65;
constexpr int kConnectWaits = 2;
constexpr DWORD kConnectWaitMs = 5000;
constexpr int kReconnects = 2;
// Passes that another untried key starts are not counted; they end when
// every key was tried, and this bounds them anyway.
constexpr int kUncountedPassLimit = 64;

bool IsConnectionLost(int32_t result) {
  return result == protocol_result::kResultSendFailed || result == protocol_result::kResultReceiveFailed ||
         result == protocol_result::kResultUnexpectedReply;
}

// The network share a target lies on ("\\server\share"), or empty for a
// target on a local volume.
wxString ShareOf(const wxString& target) {
  if (!target.StartsWith("\\\\")) return wxString();
  const size_t server = target.find('\\', 2);
  if (server == wxString::npos) return target;
  const size_t share = target.find('\\', server + 1);
  return share == wxString::npos ? target : target.substr(0, share);
}

// Releases the restore mutex when the run's thread leaves its body, however
// it leaves.
class MutexRelease {
 public:
  explicit MutexRelease(HANDLE mutex) : m_mutex(mutex) {}
  ~MutexRelease() {
    if (m_mutex) ReleaseSemaphore(m_mutex, 1, nullptr);
  }
  MutexRelease(const MutexRelease&) = delete;
  MutexRelease& operator=(const MutexRelease&) = delete;

 private:
  HANDLE m_mutex;
};

// This machine's versions as its manifest holds them. The queue names a
// version by its backup time, the time of the backup the user chose; the
// version is the file's newest line at or before it, which gives both the
// modification time the servers are asked for it by and the backup time
// under which its hash was kept. Both look-ups go through here, so the
// file that is checked is the file that was asked for.
class ManifestVersions {
 public:
  ManifestVersions() : m_manifest(SqliteManifest::Create(kDefaultManifestPath, true)) {}

  // The version the queued time names; false when the manifest has none.
  bool Find(const wxString& manifestPath, int32_t queued, PatchInfo& version) {
    if (!m_manifest || !m_manifest->IsOpen()) return false;
    const int64_t backupTime = static_cast<uint32_t>(queued);
    const std::unique_ptr<PatchInfo> found = m_manifest->GetPatchInfo(manifestPath, backupTime);
    if (!found) return false;
    version = *found;
    return true;
  }

 private:
  SqliteManifestRef m_manifest;
};

// The hashes this machine's backups took of the versions they sent, for
// the download's check of what it restored.
class BackupHashes {
 public:
  explicit BackupHashes(ManifestVersions& versions) : m_versions(versions) {}

  bool Find(const wxString& manifestPath, int32_t queued, wxString& md5) {
    if (!m_store.IsOpen()) return false;
    PatchInfo version;
    if (!m_versions.Find(manifestPath, queued, version)) return false;
    return m_store.FindBackupHash(manifestPath, version.GetBackupTime(), md5);
  }

 private:
  BackupTimeHashStore m_store;
  ManifestVersions& m_versions;
};

}  // namespace

RestoreKeySet RestoreKeys::View() const {
  RestoreKeySet set;
  for (const auto& key : blowfish) set.blowfish.push_back(key.get());
  if (aesDecrypt && aesEncrypt) {
    set.aesDecrypt = aesDecrypt.get();
    set.aesEncrypt = aesEncrypt.get();
  }
  return set;
}

RestoreAgent::RestoreAgent(std::vector<RestoreFileEntry> files, int64_t restoreId, const wxString& machineId,
                           RestoreKeys keys, BroadcastQueue* queue, HANDLE restoreMutex, int32_t flags,
                           const wxString& requesterSid)
    : m_files(std::move(files)),
      m_restoreId(restoreId),
      m_machineId(machineId),
      m_keys(std::move(keys)),
      m_queue(queue),
      m_restoreMutex(restoreMutex),
      m_flags(flags),
      m_requester(requesterSid) {}

RestoreAgent::~RestoreAgent() { Delete(); }

WorkerThread::ExitCode RestoreAgent::Entry() {
  MutexRelease release(m_restoreMutex);
  RestoreStore store;
  m_result = RunRestore(store);
  return nullptr;
}

void RestoreAgent::Push(int32_t code) {
  if (m_queue) PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(code));
}

int32_t RestoreAgent::Finish(RestoreStore& store, int32_t result, Recording recording) {
  if (recording == Recording::kWhole) Push(PipeCode::kRecordingStarted);
  // The store logs an end it could not record; the run ends the same way.
  static_cast<void>(store.CompleteRestore(m_restoreId, result, false));
  if (recording != Recording::kNone) Push(PipeCode::kRecordingEnded);
  if (m_queue)
    PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(PipeCode::kRestoreEnded, result, m_bytesRestored,
                                                                 m_filesRestored, wxString()));
  LogEnd(result);
  m_connection.CloseSockets(false);
  return result;
}

void RestoreAgent::LogEnd(int32_t result) const {
  if (result == 0) {
    wxLogMessage(restore_text::kCompleted);
    return;
  }
  // The files done count those an earlier start of the request restored.
  const int done = static_cast<int>(std::count_if(m_files.begin(), m_files.end(),
                                                  [](const RestoreFileEntry& file) { return file.IsRestored(); }));
  const int total = static_cast<int>(m_files.size());
  if (result == foundation_result::kResultStopped || result == restore_result::kResultStandbyStop ||
      result == restore_result::kResultServiceStop) {
    wxLogMessage(restore_text::kEndedStopped, static_cast<long long>(m_restoreId), static_cast<int>(result), done,
                 total);
    return;
  }
  wxLogError(restore_text::kEndedFailed, static_cast<long long>(m_restoreId), static_cast<unsigned>(result), done,
             total);
}

bool RestoreAgent::ConnectShares() {
  std::set<wxString> shares;
  for (const RestoreFileEntry& file : m_files) {
    const wxString share = ShareOf(file.GetTargetPath());
    if (!share.empty()) shares.insert(share);
  }
  if (shares.empty()) return true;
  NetworkShareCredentials credentials;
  for (const wxString& share : shares) {
    if (credentials.Connect(share) != 0) return false;
  }
  return true;
}

int32_t RestoreAgent::DownloadBatch(std::vector<RestoreFileEntry>& batch, int32_t& decoderHint,
                                    const RestoreHashLookup& hashes, RestoreRequestAhead& ahead,
                                    RestorePlacingThreads& placing) {
  const wxString user = GetQualifiedUserName();
  const MemoryBuffer password = GetAccountPassword();
  const RestoreKeySet keys = m_keys.View();
  const bool efs = (m_flags & 2) == 0;
  // The waits for a busy server and for a failed connect share one count,
  // which starts again after each reconnection.
  int waits = 0;
  int reconnects = 0;
  for (;;) {
    int32_t result = DownloadRestoreFiles(m_connection, user, password, m_machineId, batch, keys, decoderHint,
                                          m_queue, efs, m_requester, hashes, &ahead, &placing);
    // A try again asks anew, on a new connection.
    ahead.sent = false;
    if (TestDestroy()) {
      // The next batch's reply is not to be read: the connection goes.
      if (ahead.nextSent) m_connection.CloseSocket(m_connection.dataSocket, true);
      ahead.nextSent = false;
      return foundation_result::kResultStopped;
    }
    if (result == protocol_result::kResultServerBusy || result == protocol_result::kResultServerBusyToo) {
      if (waits >= kBusyWaits) return result;
      ++waits;
      const DWORD seconds = static_cast<DWORD>(std::min(5 * waits, 60));
      if (!InterruptibleSleep(seconds * 1000)) return foundation_result::kResultStopped;
      continue;
    }
    if (result == protocol_result::kResultConnectionFailed) {
      if (waits >= kConnectWaits) return result;
      ++waits;
      if (!InterruptibleSleep(kConnectWaitMs)) return foundation_result::kResultStopped;
      continue;
    }
    if (IsConnectionLost(result) && reconnects < kReconnects) {
      ++reconnects;
      waits = 0;
      continue;
    }
    return result;
  }
}

void RestoreAgent::RecordBatch(RestoreStore& store, const std::vector<size_t>& indexes,
                               std::vector<RestoreFileEntry>& batch, std::vector<size_t>& skipped) {
  Push(PipeCode::kRecordingStarted);
  // The files' marks and the connection's statistics (each batch's
  // replace the ones before) go in with one commit.
  int64_t lowest = 0;
  int64_t highest = 0;
  int64_t average = 0;
  if (m_connection.rateCount > 0) {
    lowest = static_cast<int64_t>(m_connection.rateMinimum);
    highest = static_cast<int64_t>(m_connection.rateMaximum);
    average = static_cast<int64_t>(m_connection.rateSum) / m_connection.rateCount;
  }
  // The store logs what it could not record; the run goes on with the
  // files as they came.
  static_cast<void>(
      store.RecordBatchResults(batch, m_restoreId, lowest, highest, average, m_connection.handshakeTime));
  for (size_t i = 0; i < indexes.size(); ++i) {
    RestoreFileEntry& entry = batch[i];
    if (entry.IsRestored()) {
      m_bytesRestored += entry.GetFileSize();
      ++m_filesRestored;
    } else {
      skipped.push_back(indexes[i]);
    }
    m_files[indexes[i]] = std::move(entry);
  }
}

int32_t RestoreAgent::RunRestore(RestoreStore& store) {
  // Restoring is turned off on this machine only when both of its ways
  // are: the configurator's restore tab and the shell's folder of backups.
  if (IsConfRestoresOff() && IsShellNamespaceDisabled()) {
    wxLogError(restore_text::kRestoresOff, static_cast<long long>(m_restoreId));
    return Finish(store, state_result::kResultRestoresOff, Recording::kNone);
  }
  wxLogMessage(restore_text::kStarting, static_cast<long long>(m_restoreId));
  if (m_queue)
    PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(PipeCode::kRestoreStarted, int64_t{0}, m_flags));
  if (m_machineId.empty()) m_machineId = GetMachineId();

  int64_t total = 0;
  for (const RestoreFileEntry& file : m_files) total += file.GetFileSize();
  if (m_queue) PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(PipeCode::kRestoreTotalKnown, total));

  if (!ConnectShares()) {
    wxLogError(restore_text::kShareFailed);
    return Finish(store, restore_result::kResultShareFailed, Recording::kNone);
  }

  // Only this machine's manifest and hashes are here. Each version is
  // asked for by the modification time its manifest line gives; a restore
  // of another machine's files asks by the queued times as they are, and,
  // like one with no hashes ever kept, is checked by the padding alone.
  std::unique_ptr<ManifestVersions> versions;
  std::unique_ptr<BackupHashes> backupHashes;
  RestoreHashLookup hashes;
  if (m_machineId == GetMachineId()) {
    versions = std::make_unique<ManifestVersions>();
    for (RestoreFileEntry& file : m_files) {
      PatchInfo version;
      // 0 asks for the newest version, as the servers take it.
      if (file.GetTimestamp() != 0 && versions->Find(file.GetManifestPath(), file.GetTimestamp(), version))
        file.SetRequestTimestamp(static_cast<int32_t>(version.GetMTime()));
    }
    if (BackupTimeHashStore::FileExists()) {
      backupHashes = std::make_unique<BackupHashes>(*versions);
      hashes = [&backupHashes](const wxString& path, int32_t queued, wxString& md5) {
        return backupHashes->Find(path, queued, md5);
      };
    }
  }

  int32_t decoderHint = -1;
  int32_t result = 0;
  // Started by the first batch with a small file, ended with the run.
  RestorePlacingThreads placing;
  int countedPasses = 0;
  int uncountedPasses = 0;
  std::vector<size_t> order(m_files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (;;) {
    std::vector<size_t> skipped;
    // The pass's batches, of the files not yet restored. Only a file's own
    // batch changes it, so they are known at the start, and each batch can
    // ask for the next one before it is recorded.
    std::vector<std::vector<size_t>> batches;
    {
      std::vector<size_t> indexes;
      for (size_t at = 0; at < order.size(); ++at) {
        const size_t i = order[at];
        if (!m_files[i].IsRestored()) indexes.push_back(i);
        const bool last = at + 1 == order.size();
        if (indexes.empty() || (indexes.size() <= rr::kBatchLimit && !last)) continue;
        batches.push_back(std::move(indexes));
        indexes.clear();
      }
    }
    const auto entriesOf = [this](const std::vector<size_t>& indexes) {
      std::vector<RestoreFileEntry> entries;
      entries.reserve(indexes.size());
      for (const size_t i : indexes) entries.push_back(m_files[i]);
      return entries;
    };
    RestoreRequestAhead ahead;
    std::vector<RestoreFileEntry> batch;
    if (!batches.empty()) batch = entriesOf(batches.front());
    for (size_t b = 0; b < batches.size(); ++b) {
      std::vector<RestoreFileEntry> next;
      ahead.next = nullptr;
      if (b + 1 < batches.size()) {
        next = entriesOf(batches[b + 1]);
        ahead.next = &next;
      }
      result = DownloadBatch(batch, decoderHint, hashes, ahead, placing);
      RecordBatch(store, batches[b], batch, skipped);
      if (result == foundation_result::kResultStopped) {
        // The batch's recording (34) is still open: the end joins it.
        return Finish(store, GetStopReason(), Recording::kEnd);
      }
      Push(PipeCode::kRecordingEnded);
      if (result != 0) wxLogError(restore_text::kFailedWithCode, static_cast<unsigned>(result));
      ahead.sent = ahead.nextSent;
      batch = std::move(next);
    }

    if (skipped.empty()) break;
    if (result == restore_result::kResultWriteFailed || result == restore_result::kResultDirectoryFailed ||
        result == restore_result::kResultPlacingFailed || result == restore_result::kResultNoKey)
      break;
    std::reverse(skipped.begin(), skipped.end());
    if (result == restore_result::kResultEfsKeyRetry && uncountedPasses < kUncountedPassLimit) {
      ++uncountedPasses;
      order = std::move(skipped);
      continue;
    }
    if (countedPasses < rr::kRepeatPasses) {
      wxLogMessage(restore_text::kRetrying, static_cast<int>(skipped.size()));
      order = std::move(skipped);
      ++countedPasses;
      continue;
    }
    wxLogWarning(restore_text::kSkipped, static_cast<int>(skipped.size()));
    if (result == 0) {
      if (m_filesRestored == 0) {
        result = state_result::kResultNoneRestored;
      } else {
        // Files are missing: the run must not read as a whole restore.
        wxLogWarning(restore_text::kPartial, static_cast<long long>(m_restoreId), static_cast<int>(m_filesRestored),
                     static_cast<int>(m_files.size()));
        result = state_result::kResultPartial;
      }
    }
    break;
  }

  return Finish(store, result, Recording::kWhole);
}
