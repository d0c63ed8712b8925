#include "backup/restore/RestoreAgent.h"

#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ProtocolResults.h"
#include "backup/restore/DeferredLog.h"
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
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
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
// under which its hash was kept. One look-up gives both, so the file that
// is checked is the file that was asked for.
class ManifestVersions {
 public:
  ManifestVersions() : m_manifest(SqliteManifest::Create(kDefaultManifestPath, true)) {}

  // The versions the queued times name, in one read of the manifest (file
  // by file after a failed one): versions[i] for names[i] and queued[i],
  // null where the manifest has none.
  void FindAll(const std::vector<wxString>& names, const std::vector<int32_t>& queued,
               std::vector<std::unique_ptr<PatchInfo>>& versions) {
    versions.clear();
    versions.resize(names.size());
    if (!m_manifest || !m_manifest->IsOpen()) return;
    std::vector<int64_t> backupTimes;
    backupTimes.reserve(queued.size());
    for (const int32_t time : queued) backupTimes.push_back(BackupTimeOf(time));
    if (m_manifest->GetPatchInfos(names, backupTimes, versions)) return;
    versions.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) versions[i] = m_manifest->GetPatchInfo(names[i], backupTimes[i]);
  }

 private:
  static int64_t BackupTimeOf(int32_t queued) { return static_cast<uint32_t>(queued); }

  SqliteManifestRef m_manifest;
};

// What a backup-time hash look-up gives for a version.
struct KnownHash {
  bool found = false;
  wxString md5;
};

// The look-ups of one batch's files: the modification time to ask for each
// by (where its queued time named a version the manifest has), and the
// hashes this machine's backups took of the versions, by manifest path and
// queued time, as the download looks them up.
struct BatchLookups {
  std::vector<std::optional<int32_t>> requestTimestamps;
  std::map<std::pair<wxString, int32_t>, KnownHash> hashes;
};

// A pass's look-ups in the manifest and in the backup-time hashes, made on a
// thread of their own ahead of the download, which then does not wait for
// them between two batches. Each batch's are read in one read of each file:
// short enough not to hold a backup's writes back for long. The thread
// makes (and ends) its own connections to both files. The batches are
// handed over a few ahead of their turn and their look-ups dropped once
// they are used, so that a large restore holds no second copy of its list.
class PassLookups {
 public:
  // One file of a batch as queued.
  struct File {
    wxString manifestPath;
    int32_t queued = 0;
  };
  // The batches handed over ahead of the one in use.
  static constexpr size_t kAhead = 4;

  // `timestamps`: the modification times to ask by are looked up (the
  // first pass); `hashes`: the backup-time hashes are.
  PassLookups(bool timestamps, bool hashes) : m_timestamps(timestamps), m_hashes(hashes) {
    m_thread = std::thread([this] { Run(); });
  }
  ~PassLookups() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  PassLookups(const PassLookups&) = delete;
  PassLookups& operator=(const PassLookups&) = delete;

  // The next batch's files, in the pass's order.
  void Add(std::vector<File> files) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_batches.push_back(Batch{std::move(files), {}, {}, false});
    }
    m_changed.notify_all();
  }

  // The batch's look-ups, once they are made (it must have been added);
  // the log lines written while they were made are written first, the
  // first time it is asked for. The look-ups of the batches two or more
  // before it are dropped.
  const BatchLookups& Get(size_t batch) {
    std::vector<DeferredLog::Line> lines;
    Batch* found = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_changed.wait(lock, [&] { return m_batches[batch].made; });
      found = &m_batches[batch];
      lines = std::move(found->log);
      found->log.clear();
      for (size_t b = m_dropped; b + 1 < batch; ++b) m_batches[b] = Batch{};
      m_dropped = std::max(m_dropped, batch > 0 ? batch - 1 : 0);
    }
    DeferredLog::Replay(lines);
    return found->lookups;
  }

 private:
  struct Batch {
    std::vector<File> files;
    BatchLookups lookups;
    std::vector<DeferredLog::Line> log;
    bool made = false;
  };

  void Run() {
    DeferredLog log;
    wxLog* const previous = wxLog::SetThreadActiveTarget(&log);
    {
      ManifestVersions versions;
      std::optional<BackupTimeHashStore> store;
      if (m_hashes) store.emplace();
      for (size_t b = 0;; ++b) {
        std::vector<File> files;
        {
          std::unique_lock<std::mutex> lock(m_lock);
          m_changed.wait(lock, [&] { return m_stopping || m_batches.size() > b; });
          if (m_stopping) break;
          files = std::move(m_batches[b].files);
        }
        BatchLookups found = LookUp(files, versions, store ? &*store : nullptr);
        {
          std::lock_guard<std::mutex> lock(m_lock);
          m_batches[b].lookups = std::move(found);
          m_batches[b].log = log.Take();
          m_batches[b].made = true;
        }
        m_changed.notify_all();
      }
    }
    wxLog::SetThreadActiveTarget(previous);
  }

  BatchLookups LookUp(const std::vector<File>& files, ManifestVersions& versions, BackupTimeHashStore* store) const {
    BatchLookups found;
    found.requestTimestamps.resize(files.size());
    std::vector<wxString> names;
    std::vector<int32_t> queued;
    for (const File& file : files) {
      names.push_back(file.manifestPath);
      queued.push_back(file.queued);
    }
    // A queued time names the same version for the request and for its
    // hash: the file that is checked is the file that was asked for.
    std::vector<std::unique_ptr<PatchInfo>> lines;
    versions.FindAll(names, queued, lines);
    if (m_timestamps) {
      for (size_t i = 0; i < files.size(); ++i) {
        // 0 asks for the newest version, as the servers take it.
        if (files[i].queued != 0 && lines[i]) found.requestTimestamps[i] = static_cast<int32_t>(lines[i]->GetMTime());
      }
    }
    if (!store || !store->IsOpen()) return found;
    std::vector<size_t> known;
    std::vector<wxString> knownNames;
    std::vector<int64_t> backupTimes;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!lines[i]) continue;
      known.push_back(i);
      knownNames.push_back(names[i]);
      backupTimes.push_back(lines[i]->GetBackupTime());
    }
    std::vector<wxString> hashes;
    std::vector<bool> present;
    if (!store->FindBackupHashes(knownNames, backupTimes, hashes, present)) {
      hashes.assign(knownNames.size(), wxString());
      present.assign(knownNames.size(), false);
      for (size_t k = 0; k < knownNames.size(); ++k)
        present[k] = store->FindBackupHash(knownNames[k], backupTimes[k], hashes[k]);
    }
    for (size_t i = 0; i < files.size(); ++i) found.hashes[{names[i], queued[i]}] = KnownHash{};
    for (size_t k = 0; k < known.size(); ++k)
      found.hashes[{names[known[k]], queued[known[k]]}] = KnownHash{present[k], hashes[k]};
    return found;
  }

  const bool m_timestamps;
  const bool m_hashes;
  std::mutex m_lock;
  std::condition_variable m_changed;
  // Every batch handed over; a deque, so that a batch in use stays where
  // it is while more are added.
  std::deque<Batch> m_batches;
  // The batches before this one are dropped.
  size_t m_dropped = 0;
  bool m_stopping = false;
  std::thread m_thread;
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
  const bool thisMachine = m_machineId == GetMachineId();
  const bool withHashes = thisMachine && BackupTimeHashStore::FileExists();
  // The current batch's hashes, which the download checks its files by.
  const BatchLookups* current = nullptr;
  RestoreHashLookup hashes;
  if (withHashes) {
    hashes = [&current](const wxString& path, int32_t queued, wxString& md5) {
      if (!current) return false;
      const auto known = current->hashes.find({path, queued});
      if (known == current->hashes.end() || !known->second.found) return false;
      md5 = known->second.md5;
      return true;
    };
  }
  bool firstPass = true;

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
    // The pass's look-ups, a batch ahead of the download: the first pass
    // finds the modification times to ask by, every pass the hashes.
    std::unique_ptr<PassLookups> lookups;
    // Hands the batch's files to the look-ups.
    const auto lookUp = [&](size_t b) {
      if (!lookups || b >= batches.size()) return;
      std::vector<PassLookups::File> files;
      files.reserve(batches[b].size());
      for (const size_t i : batches[b]) files.push_back({m_files[i].GetManifestPath(), m_files[i].GetTimestamp()});
      lookups->Add(std::move(files));
    };
    if (thisMachine && !batches.empty() && (firstPass || withHashes)) {
      lookups = std::make_unique<PassLookups>(firstPass, withHashes);
      for (size_t b = 0; b < PassLookups::kAhead; ++b) lookUp(b);
    }
    const bool askByMTime = firstPass;
    firstPass = false;
    // A batch's entries as the run holds them, asked for by the
    // modification times the look-ups found.
    const auto entriesOf = [&](size_t b) {
      std::vector<RestoreFileEntry> entries;
      entries.reserve(batches[b].size());
      for (const size_t i : batches[b]) entries.push_back(m_files[i]);
      // A batch goes to the look-ups a few ahead of its turn: until then
      // nothing changes its files.
      lookUp(b + PassLookups::kAhead);
      if (lookups && askByMTime) {
        const BatchLookups& found = lookups->Get(b);
        for (size_t k = 0; k < entries.size(); ++k) {
          if (found.requestTimestamps[k]) entries[k].SetRequestTimestamp(*found.requestTimestamps[k]);
        }
      }
      return entries;
    };
    RestoreRequestAhead ahead;
    std::vector<RestoreFileEntry> batch;
    if (!batches.empty()) batch = entriesOf(0);
    for (size_t b = 0; b < batches.size(); ++b) {
      std::vector<RestoreFileEntry> next;
      ahead.next = nullptr;
      if (b + 1 < batches.size()) {
        next = entriesOf(b + 1);
        ahead.next = &next;
      }
      current = lookups && withHashes ? &lookups->Get(b) : nullptr;
      result = DownloadBatch(batch, decoderHint, hashes, ahead, placing);
      current = nullptr;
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
