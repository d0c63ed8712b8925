#include "backup/service/BackupAgent.h"

#include "backup/changes/FilterDevice.h"
#include "backup/changes/FilterHandler.h"
#include "backup/changes/FilterLogUpdater.h"
#include "backup/protocol/ClientUpdate.h"
#include "backup/protocol/SeedStatusRequests.h"
#include "backup/protocol/ServerProbe.h"
#include "backup/protocol/TransferLogReport.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/service/MarnithApp.h"
#include "backup/service/SeedDeviceWriter.h"
#include "backup/service/SendFilesThread.h"
#include "backup/vss/VssSession.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/PlatformInfo.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/FileLocations.h"
#include "common/settings/MachineIdentity.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/ProgramLogSettings.h"
#include "common/settings/SelectionTree.h"
#include "common/settings/SystemExclusions.h"
#include "common/state/FileStateStore.h"
#include "common/state/ScanCache.h"
#include "common/state/StateDatabase.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "common/transport/StatePipeMessage.h"
#include "common/transport/UpdatePipeMessage.h"
#include "platform/files.h"
#include "platform/power.h"

#include <wx/log.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace {

constexpr int32_t kStopped = StoppableRun::kStoppedByClient;
// A locked file the prepare stage skipped, and what it becomes.
constexpr int32_t kLockedFileSkipped = -15;
constexpr int32_t kLockedSnapshotFailed = -11;
constexpr int32_t kLockedNoNtfs = -27;
// The send failures and the stop reason after which the bytes sent so far
// count for the next run.
constexpr int32_t kSendFailed = static_cast<int32_t>(0x80000002u);
constexpr int32_t kReceiveFailed = static_cast<int32_t>(0x80000003u);
constexpr int32_t kStandbyStop = -29;
// Where the bytes sent so far are in the state snapshot's values.
constexpr size_t kSnapshotSentBytes = 7;
// The poll of the scan lock's wait, so that a stop request is seen.
constexpr DWORD kScanLockPollMs = 250;

int64_t NowMs() { return wxDateTime::UNow().GetValue().GetValue(); }

// The rescan and early-end window: 24 x warning_days - 24 hours.
wxTimeSpan WarningWindow() { return wxTimeSpan::Hours(24 * GetWarningDays() - 24); }

}  // namespace

BackupAgent::BackupAgent(BroadcastQueue* queue, HANDLE operationMutex, int32_t reason, int32_t argument)
    : m_argument(argument),
      m_encryptionType(GetEncryptionType()),
      m_queue(queue),
      m_operationMutex(operationMutex),
      m_reason(reason),
      m_privilegesHeld(g_privilegesHeld),
      m_fileReleases(std::make_unique<FileReleases>()) {}

BackupAgent::~BackupAgent() {
  // The thread uses every member: it ends before they go.
  if (IsAlive()) Delete();
  m_manifest.reset();
  m_configuration.reset();
}

void BackupAgent::BroadcastMessage(std::unique_ptr<PipeMessageBase> message) {
  if (m_queue) PushBroadcastMessage(*m_queue, std::move(message));
}

void BackupAgent::Broadcast(int32_t code, int32_t value, int64_t value64, int32_t value2, const wxString& text) {
  BroadcastMessage(std::make_unique<PipeMessage>(code, value, value64, value2, text));
}

bool BackupAgent::Sleep(DWORD milliseconds) {
  if (IsCurrentThreadCancelled()) return false;
  return m_sleep ? m_sleep(milliseconds) : InterruptibleSleep(milliseconds);
}

int32_t BackupAgent::Checked(int32_t result) const { return IsCurrentThreadCancelled() ? kStopped : result; }

wxString BackupAgent::NetworkFlags() const {
  if (!m_network) return wxString();
  return wxString::Format(" %d %d", m_network->IsConnected() ? 1 : 0, m_network->IsConnectedToInternet() ? 1 : 0);
}

int32_t BackupAgent::MobileRulesCheck(void* agent) { return static_cast<BackupAgent*>(agent)->CheckMobileRules(); }

BackupAgent::ExitCode BackupAgent::Entry() {
  const int32_t result = RunBackup();
  return reinterpret_cast<ExitCode>(static_cast<intptr_t>(result));
}

int32_t BackupAgent::RunBackup() {
  // 1. The bytes an interrupted run sent count as done for this one.
  int64_t interruptedSize = GetInterruptedSize();
  if (interruptedSize == -1) {
    interruptedSize = 0;
    SetInterruptedSize(0);
    SetInterruptedRetries(0);
  }
  // 2. Keep the machine awake while the run lasts. (3: COM has no part in
  // this platform's snapshot.)
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  // 4.-6.
  wxLogMessage("Starting backup: %d %d%s", m_reason, GetProxyType(), NetworkFlags());
  wxLogMessage("user=%s, machine=%s (%s)", GetAccountUserName(), GetMachineId(), GetCachedComputerName());
  if (GetSuspend())
    wxLogWarning("Automatic and scheduled backups are suspended; please re-enable to continue normal operation");

  // Run-local collections.
  HistoryEntry entry;
  RunDetails details;
  HistoryMessageList messages;
  RunFileSet files;
  SetMembershipMap membership;
  PrepareList prepare;
  SnapshotPathMap snapshotPaths;
  VssComponentFiles components;
  std::unique_ptr<VssSession> snapshot;
  bool vssFailed = false;
  PathSet unreachableShares;
  MissingSelectionList missingSelections;
  PathSet connectedShares;
  SeedDeviceMap seedDevices;
  MemoryBuffer seedKey(1024);
  std::unique_ptr<BlowfishKeySchedule> seedSchedule;
  bool seedContinuing = false;
  bool seedEnded = false;
  std::unique_ptr<SeedDeviceWriter> seedWriter;
  ServerConfigAnswers answers;
  RunFileSet rollback;
  bool rebase = false;
  bool scanLockHeld = false;
  bool simpleMapSent = false;

  // 7.-9.
  entry.type = m_reason;
  Broadcast(PipeCode::kBackupStarted, m_argument, 0, m_reason);
  entry.start = wxDateTime::Now();
  int32_t result = m_privilegesHeld ? 0 : kPrivilegesMissing;
  if (IsCurrentThreadCancelled()) result = kStopped;

  // Each step: the result, then a stop request replaces it.
  const auto step = [&result, this](int32_t stepResult) {
    result = Checked(stepResult);
    return result == 0;
  };

  do {
    if (result != 0) break;
    // 10.-18. The checks and exchanges before the scan.
    if (!step(CheckDriver())) break;
    if (!PrepareStateDatabase()) {
      wxLogError("Failed to prepare the state database");
      result = kStateDatabaseFailed;
      break;
    }
    ProbeServers(m_connection);
    entry.busNetworkLatency = m_connection.probeTime;
    if (!step(Checked(0))) break;
    const int32_t configuration = FetchServerConfiguration(answers);
    entry.busServiceLatency = m_connection.configurationRequestTime;
    if (!step(configuration)) break;
    if (!GetServerSupport() && IsServerOs()) {
      result = kServerOs;
      break;
    }
    if (!step(PrepareDataSeed(answers.seedStatuses, seedDevices, seedKey, seedSchedule, seedEnded, seedContinuing)))
      break;
    ConnectNetworkShares(unreachableShares, connectedShares, messages);
    if (!step(Checked(0))) break;
    if (!step(LoadConfiguration())) break;
    if (!step(CheckMobileRules())) break;

    // 19. A full rescan is due once the warning window has passed.
    const wxDateTime now = wxDateTime::Now();
    if (!now.IsEarlierThan(GetLastScan() + WarningWindow())) {
      SetSetScan(true);
      SetVssScan(true);
      SetFsScan(true);
    }
    // 20. The rebase of a new installation (and of every run asked for).
    if (GetRebase()) {
      rebase = true;
      {
        FileStateStore states;
        states.ResetAllStates();
      }
      SetSetScan(true);
      SetVssScan(true);
      SetFsScan(true);
      SetRebase(false);
      try {
        FilterLogUpdater journal;
        journal.Clear();
        journal.Commit();
      } catch (const FilterLogUpdaterException& e) {
        wxLogError("%s", e.GetMessage());
      }
    }

    // 21. The manifest.
    Broadcast(PipeCode::kManifestSyncStarted);
    const int32_t synchronised = SynchronizeManifest(!seedDevices.empty(), seedContinuing);
    entry.kestraNetworkLatency = m_connection.handshakeTime;
    entry.kestraServiceLatency = m_connection.manifestHashTime;
    DeleteOldManifests();
    if (!step(synchronised)) break;

    // 22. Files patched before the servers' rebase date go whole.
    m_connection.CloseSockets(false);
    if (answers.rebaseBefore.IsValid()) {
      const wxDateTime last = GetLastRebase();
      if (!last.IsValid() || last.GetTicks() != answers.rebaseBefore.GetTicks()) {
        const int64_t milliseconds = answers.rebaseBefore.GetValue().GetValue();
        int64_t seconds = milliseconds / 1000;
        if (milliseconds < 0 || seconds > 0x7FFFFFFE) seconds = 0xFFFFFFFF;
        const wxArrayString stale = m_manifest->GetFilesToRebase(seconds);
        FileStateStore states;
        states.SetFileStates(stale, 1, true);
        SetLastRebase(answers.rebaseBefore);
      }
    }

    // 23.-25.
    if (!step(SyncChangeJournal())) break;
    TakeSnapshot(snapshot, components, vssFailed);
    if (!step(Checked(0))) break;
    while (WaitForSingleObject(GetScanLock(), kScanLockPollMs) != WAIT_OBJECT_0) {
      if (IsCurrentThreadCancelled()) break;
    }
    if (!step(Checked(0))) break;
    scanLockHeld = true;
    if (snapshot) FilterHandler::ProcessLog(false, nullptr);

    // 26. The scan cache.
    ScanCache cache;
    const auto scanStart = std::chrono::steady_clock::now();
    PathSet rescan = connectedShares;
    const int32_t refreshed = RefreshScanCache(cache, rescan, snapshot.get(), components, entry);
    entry.scanningTime = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - scanStart).count());
    Broadcast(PipeCode::kScanFinished);
    if (!step(refreshed)) break;

    // 27. The paths the change monitor watches.
    StringHashSet vssDirectories;
    for (const auto& set : components) {
      for (const VssComponentFile& file : set.second) vssDirectories.insert(file.liveDirectory);
    }
    cache.SetVssWatchedPaths(vssDirectories);
    // The exclusions except what the snapshot's components watch now.
    if (SelectionTree* exclusions = GetSystemExclusionTree(true, false)) exclusions->Release();
    if (GetDataSeedState() == 2) {
      ClearFilterRules();
    } else if (m_configuration) {
      UpdateFilterRules(*m_configuration, vssDirectories);
    }

    // 28. The selection. A selection that did not complete never reaches
    // the file states: they would take every file it missed as deleted.
    if (!step(SelectFiles(cache, entry.start, files, membership, unreachableShares, missingSelections))) break;
    // A selected root that is not there backs up nothing: the run says
    // where, as for a share it could not reach.
    for (const MissingSelection& missing : missingSelections) {
      HistoryMessage message;
      message.messageId = kShareUnreachableMessage;
      message.intParam = static_cast<int64_t>(missing.error);
      message.stringParam = missing.path;
      messages.push_back(message);
    }
    // The service's own map goes along; the change monitor's log is no
    // file of the selection.
    files.insert("simple.map");
    for (const auto& set : components) {
      for (const VssComponentFile& file : set.second) {
        const wxString path = file.liveDirectory + (file.liveDirectory.EndsWith("\\") ? "" : "\\") + file.fileName;
        files.insert(path);
        AddSetMembership(membership, path, set.first);
        snapshotPaths[path] = file.snapshotDirectory +
                              (file.snapshotDirectory.EndsWith("\\") ? "" : "\\") + file.fileName;
      }
    }
    // Sets whose components this snapshot did not reach send the files of
    // their last component list.
    if (m_configuration && m_configuration->sets) {
      const BackupSetList& sets = m_configuration->sets->sets;
      for (size_t index = 0; index < sets.size(); ++index) {
        const BackupSet& set = sets[index];
        const uint16_t setIndex = static_cast<uint16_t>(index);
        if (!set.selected || set.excluded || set.vssSelection.IsEmpty() || components.count(setIndex)) continue;
        for (const VssFileEntry& file : cache.GetVssFiles(set.guid)) {
          files.insert(file.path);
          AddSetMembership(membership, file.path, setIndex);
        }
      }
    }
    WriteSimpleMap(membership, snapshot.get());
    membership.clear();
    if (!step(Checked(0))) break;

    // 29. The file states.
    Broadcast(PipeCode::kFileStateCheckStarted);
    {
      FileStateStore states;
      if (!states.SynchronizeFileStates(*m_manifest, files, rollback, true)) {
        result = Checked(kStateDatabaseFailed);
        break;
      }
    }
    Broadcast(PipeCode::kFileStateCheckSucceeded);

    // 30.-32. The classification and the totals.
    // The journal's changes up to this time are the run's: the snapshot's
    // own time, else now (a time of 0 took none of them, and a tracked file
    // changed since the last run was never sent again).
    int64_t snapshotTime = static_cast<int64_t>(GetCurrentFileTime());
    if (snapshot) {
      const std::unique_ptr<VssWriterInfo> info = snapshot->GetWriterInfo();
      if (info && info->snapshotTime != -1) snapshotTime = info->snapshotTime;
    }
    int64_t estimate = 0;
    ClassifyFiles(files, entry, details, prepare, m_totalBytes, estimate, rebase, rollback, unreachableShares,
                  snapshotPaths, snapshotTime);
    if (!step(CheckMobileRules())) break;
    // The interrupted bytes count once: the amount to send grows by the
    // total (generic 10) and by the rest of the estimate (generic 19).
    Broadcast(PipeCode::kTotalsKnown, 0, m_totalBytes + interruptedSize);
    Broadcast(PipeCode::kSendTotalGrew, 0, estimate - m_totalBytes);
    if (interruptedSize > 0) {
      Broadcast(PipeCode::kPrepareProgress, 0, interruptedSize);
      Broadcast(PipeCode::kSendProgress, 0, interruptedSize);
    }

    // 33. Nothing to do while the last map is recent enough.
    {
      FileStateStore states;
      const int32_t deleted = states.CountFilesInState(2);
      int64_t deletedFiles = 0;
      for (const wxString& name : states.GetFileNamesInState(2)) deletedFiles += IsInternalFile(name) ? 0 : 1;
      entry.filesDeleted = deletedFiles;
      const wxDateTime lastMap = GetLastSimpleMap();
      if (deleted + static_cast<int64_t>(prepare.size()) == 0 && lastMap.IsValid() &&
          NowMs() < (lastMap + WarningWindow()).GetValue().GetValue()) {
        wxLogVerbose("Nothing changed since the last backup");
        break;
      }
    }

    // 34.-36. The stages; a seeding run writes to its devices.
    if (!seedDevices.empty()) seedWriter = std::make_unique<SeedDeviceWriter>(seedDevices, seedContinuing);
    m_connection.preConnectCheck = &BackupAgent::MobileRulesCheck;
    m_connection.preConnectCheckContext = this;
    if (!step(RunPipeline(prepare, details, snapshotPaths, snapshot.get(), seedDevices, seedWriter.get(),
                          seedSchedule.get(), simpleMapSent)))
      break;

    // 37. The databases.
    entry.bandwidth = static_cast<int32_t>(GetBandwidth());
    Broadcast(PipeCode::kRecordingStarted);
    {
      FileStateStore states;
      states.Compact();
    }
    FilterLogUpdater::Compact();
    Broadcast(PipeCode::kRecordingEnded);
    // The seed is written: the servers learn what each device holds.
    if (seedWriter && GetDataSeedState() == kSeedSeeding) {
      Broadcast(PipeCode::kSeedReportStarted);
      SeedDeviceTotals totals;
      for (const auto& device : seedWriter->GetCounts())
        totals[device.first] = std::make_pair(device.second.fragments, device.second.bytes);
      const int32_t reported =
          ReportSeedComplete(m_connection, GetQualifiedUserName(), GetAccountPassword(), GetMachineId(), seedKey, totals);
      Broadcast(PipeCode::kSeedReportEnded);
      if (reported == 0) {
        SetSeedComplete(true);
        SetDataSeedState(kSeedWaitingForLoad);
      }
      result = reported;
    }
  } while (false);

  // --- The end of the run -----------------------------------------------------------
  // 1.-4.
  m_connection.CloseSockets(false);
  m_connection.preConnectCheck = nullptr;
  m_connection.preConnectCheckContext = nullptr;
  if (result == kLockedFileSkipped) {
    if (vssFailed) {
      result = kLockedSnapshotFailed;
    } else if (!HasNtfsVolume()) {
      result = kLockedNoNtfs;
    }
  }
  if (result == 0 && (!unreachableShares.empty() || !missingSelections.empty())) result = kShareUnreachable;
  // 5. The map of backup sets never outlives its run.
  Broadcast(PipeCode::kRecordingStarted);
  {
    const wxString map = GetDataFilePath(kDataSetMap);
    if (GetFileAttributesW(map.wc_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileW(map.wc_str());
  }
  if (result == 0 && simpleMapSent) SetLastSimpleMap(wxDateTime::Now());
  // 6.-8.
  if (result == kStopped) result = GetStopReason();
  entry.end = wxDateTime::Now();
  entry.result = result;
  bool historyWritten = false;
  if (result != -39) {
    if (m_connection.rateCount > 0) {
      entry.rateAvg = static_cast<int64_t>(m_connection.rateSum / static_cast<double>(m_connection.rateCount));
      entry.rateMin = static_cast<int64_t>(m_connection.rateMinimum);
      entry.rateMax = static_cast<int64_t>(m_connection.rateMaximum);
    }
    if (m_connection.firstAcknowledgementSamples > 0) {
      const double samples = static_cast<double>(m_connection.firstAcknowledgementSamples);
      entry.firstFileAckAvg = static_cast<int64_t>(m_connection.firstAcknowledgementTotal / samples);
      entry.lastFileAckAvg = static_cast<int64_t>(m_connection.lastAcknowledgementTotal / samples);
    }
    entry.sendSleepTime = m_connection.sendWaitTotal * 10;
    entry.receiveSleepTime = m_connection.receiveWaitTotal * 10;
    if (m_wrongRecordSums > 0) {
      HistoryMessage wrongSums;
      wrongSums.messageId = kWrongRecordSumsMessage;
      wrongSums.intParam = m_wrongRecordSums;
      messages.push_back(wrongSums);
    }
    {
      std::lock_guard<std::mutex> hold(details.lock);
      historyWritten = HistoryStore::SaveHistory(entry, details.map, messages);
    }
    m_connection.ResetStatistics();
  }
  // 9.-13.
  RotateLog();
  if (scanLockHeld) ReleaseSemaphore(GetScanLock(), 1, nullptr);
  snapshot.reset();
  seedWriter.reset();
  CleanTempDirs();
  Broadcast(PipeCode::kRecordingEnded);
  // 14.-15.
  {
    std::lock_guard<std::mutex> hold(details.lock);
    entry.ExcludeFlaggedDetails(details.map);
  }
  Broadcast(PipeCode::kBackupEnded, result, entry.countedBytes, static_cast<int32_t>(entry.countedFiles),
            seedEnded ? "s" : "");
  if (historyWritten) Broadcast(PipeCode::kHistoryWritten);
  // 16. What was sent before a standby or a lost connection.
  if (result == kSendFailed || result == kReceiveFailed || result == kStandbyStop) {
    int64_t sent = 0;
    if (m_queue) {
      const std::unique_ptr<StatePipeMessage> state = m_queue->GetSnapshotMessage();
      if (state && state->GetValues().size() > kSnapshotSentBytes) sent = state->GetValues()[kSnapshotSentBytes];
    }
    SetInterruptedSize(sent);
  } else {
    SetInterruptedSize(-1);
  }
  // 17.-18.
  if (m_operationMutex) ReleaseSemaphore(m_operationMutex, 1, nullptr);
  wxLogMessage("Finished backup with code: 0x%08x %d%s", static_cast<uint32_t>(result), GetProxyType(),
               NetworkFlags());
  // 19.-21.
  ReportTransfers();
  OfferClientUpdate(result, answers);
  SetThreadExecutionState(ES_CONTINUOUS);
  m_fileReleases->Wait();
  return result;
}

void BackupAgent::ReportTransfers() {
  HistoryStore history;
  HistoryEntrySlots unreported;
  history.LoadHistory(HistoryStore::kUnreported, HistoryStore::kAll, HistorySort(), unreported);
  bool any = false;
  for (const auto& slot : unreported) any = any || slot != nullptr;
  if (!any) return;
  ReportedRecordSet reported;
  ReportTransferLog(m_connection, GetQualifiedUserName(), GetAccountPassword(), GetMachineId(), unreported, reported);
  m_connection.CloseSockets(false);
  if (reported.empty()) return;
  HistoryEntryIds ids(reported.begin(), reported.end());
  history.FlagReported(ids);
}

void BackupAgent::OfferClientUpdate(int32_t result, const ServerConfigAnswers& answers) {
  if (result == kMobileNoAutomatic || result == kMobileTooLarge) return;
  bool required = answers.updateRequired;
  if (result == kUpdateRequired) {
    SetLastRequiredVersion(required ? static_cast<int64_t>(answers.latestClientVersion) : GetProductVersion());
    required = true;
  }
  if (answers.updateUrl.empty()) return;
  const wxString file = DownloadClientUpdate(m_connection, answers.updateUrl, answers.updateHash);
  if (file.empty()) return;
  // The servers' Update-Command is not passed on: the command is built from
  // the file just verified, and the user programs ask before they run it.
  BroadcastMessage(std::make_unique<UpdatePipeMessage>(static_cast<int64_t>(answers.latestClientVersion),
                                                       UpdateCommandForFile(file), required));
}
