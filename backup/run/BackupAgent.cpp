#include "backup/run/BackupAgent.h"

#include "backup/run/BackupRunContext.h"
#include "backup/run/RunLogTexts.h"

#include "backup/changes/FilterDevice.h"
#include "backup/changes/FilterHandler.h"
#include "backup/changes/FilterLogUpdater.h"
#include "backup/protocol/ClientUpdate.h"
#include "backup/protocol/SeedStatusRequests.h"
#include "backup/protocol/ServerProbe.h"
#include "backup/protocol/TransferLogReport.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/run/SeedDeviceWriter.h"
#include "backup/run/SendFilesThread.h"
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
#include "platform/heap.h"
#include "platform/power.h"
#include "platform/scoped.h"
#include "platform/vss.h"

#include <wx/log.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace {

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

int32_t BackupAgent::Checked(int32_t result) const {
  return IsCurrentThreadCancelled() ? foundation_result::kResultStopped : result;
}

wxString BackupAgent::NetworkFlags() const {
  if (!m_network) return wxString();
  return wxString::Format(" %d %d", m_network->IsConnected() ? 1 : 0, m_network->IsConnectedToInternet() ? 1 : 0);
}

int32_t BackupAgent::MobileRulesCheck(void* agent) { return static_cast<BackupAgent*>(agent)->CheckMobileRules(); }

BackupAgent::ExitCode BackupAgent::Entry() {
  const int32_t result = RunBackup();
  // The run's context, with its file lists and details, is gone by now; the
  // service lives on idle until the next run, so it should not keep the
  // run's peak resident.
  platform::ReleaseFreeMemory();
  return reinterpret_cast<ExitCode>(static_cast<intptr_t>(result));
}

// The steps of a run, in their order. Each one either lets the run go on
// (true) or ends it with the context's result (false); the finishing step
// runs after the last one that ran, whichever it was.
const BackupAgent::Step BackupAgent::kRunSteps[] = {
    &BackupAgent::StartRun,
    &BackupAgent::CheckDriverStep,
    &BackupAgent::PrepareStateStep,
    &BackupAgent::ServerConfigurationStep,
    &BackupAgent::ServerOsStep,
    &BackupAgent::DataSeedStep,
    &BackupAgent::NetworkSharesStep,
    &BackupAgent::ConfigurationStep,
    &BackupAgent::MobileRulesStep,
    &BackupAgent::RescanAndRebaseStep,
    &BackupAgent::ManifestStep,
    &BackupAgent::ServerRebaseStep,
    &BackupAgent::ChangeJournalStep,
    &BackupAgent::SnapshotStep,
    &BackupAgent::ScanLockStep,
    &BackupAgent::ScanCacheStep,
    &BackupAgent::WatchedPathsStep,
    &BackupAgent::SelectionStep,
    &BackupAgent::FileStatesStep,
    &BackupAgent::ClassificationStep,
    &BackupAgent::NothingToDoStep,
    &BackupAgent::StagesStep,
    &BackupAgent::RecordingStep,
};

int32_t BackupAgent::RunBackup() {
  BackupRunContext run(m_operationMutex);
  for (const Step step : kRunSteps) {
    if (!(this->*step)(run)) break;
  }
  FinishRun(run);
  return run.result;
}

bool BackupAgent::Continue(BackupRunContext& run, int32_t stepResult) const {
  run.result = Checked(stepResult);
  return run.result == 0;
}

bool BackupAgent::StartRun(BackupRunContext& run) {
  // 1. The bytes an interrupted run sent count as done for this one.
  run.interruptedSize = GetInterruptedSize();
  if (run.interruptedSize == -1) {
    run.interruptedSize = 0;
    SetInterruptedSize(0);
    SetInterruptedRetries(0);
  }
  // 2. Keep the machine awake while the run lasts.
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  // 3. The snapshot session's thread is in COM; a run without it goes on
  // and its snapshot step finds out.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  run.comEntered = SUCCEEDED(com);
  if (!run.comEntered) wxLogWarning(run_text::kComInitFailed, static_cast<int>(com));
  // 4.-6.
  wxLogMessage("Starting backup: %d %d%s", m_reason, GetProxyType(), NetworkFlags());
  wxLogMessage("user=%s, machine=%s (%s)", GetAccountUserName(), GetMachineId(), GetCachedComputerName());
  if (GetSuspend())
    wxLogWarning("Automatic and scheduled backups are suspended; please re-enable to continue normal operation");
  // 7.-9.
  run.entry.type = m_reason;
  Broadcast(PipeCode::kBackupStarted, m_argument, 0, m_reason);
  run.entry.start = wxDateTime::Now();
  run.result = m_privilegesHeld ? 0 : run_result::kResultPrivilegesMissing;
  if (IsCurrentThreadCancelled()) run.result = foundation_result::kResultStopped;
  return run.result == 0;
}

// 10.-18. The checks and exchanges before the scan.
bool BackupAgent::CheckDriverStep(BackupRunContext& run) { return Continue(run, CheckDriver()); }

bool BackupAgent::PrepareStateStep(BackupRunContext& run) {
  if (PrepareStateDatabase()) return true;
  wxLogError("Failed to prepare the state database");
  run.result = run_result::kResultStateDatabaseFailed;
  return false;
}

bool BackupAgent::ServerConfigurationStep(BackupRunContext& run) {
  ProbeServers(m_connection);
  run.entry.busNetworkLatency = m_connection.probeTime;
  if (!Continue(run, 0)) return false;
  const int32_t configuration = FetchServerConfiguration(run.answers);
  run.entry.busServiceLatency = m_connection.configurationRequestTime;
  return Continue(run, configuration);
}

bool BackupAgent::ServerOsStep(BackupRunContext& run) {
  if (GetServerSupport() || !IsServerOs()) return true;
  run.result = run_result::kResultServerOs;
  return false;
}

bool BackupAgent::DataSeedStep(BackupRunContext& run) {
  return Continue(run, PrepareDataSeed(run.answers.seedStatuses, run.seedDevices, run.seedKey, run.seedSchedule,
                                       run.seedEnded, run.seedContinuing));
}

bool BackupAgent::NetworkSharesStep(BackupRunContext& run) {
  ConnectNetworkShares(run.unreachableShares, run.connectedShares, run.messages);
  return Continue(run, 0);
}

bool BackupAgent::ConfigurationStep(BackupRunContext& run) { return Continue(run, LoadConfiguration()); }

bool BackupAgent::MobileRulesStep(BackupRunContext& run) { return Continue(run, CheckMobileRules()); }

bool BackupAgent::RescanAndRebaseStep(BackupRunContext& run) {
  // 19. A full rescan is due once the warning window has passed.
  const wxDateTime now = wxDateTime::Now();
  if (!now.IsEarlierThan(GetLastScan() + WarningWindow())) {
    SetSetScan(true);
    SetVssScan(true);
    SetFsScan(true);
  }
  // 20. The rebase of a new installation (and of every run asked for).
  if (!GetRebase()) return true;
  run.rebase = true;
  {
    FileStateStore states;
    // The store logs a failure; the rescans asked for below still find
    // every file.
    static_cast<void>(states.ResetAllStates());
  }
  SetSetScan(true);
  SetVssScan(true);
  SetFsScan(true);
  SetRebase(false);
  try {
    FilterLogUpdater journal;
    journal.Clear();
    // The journal logs a failed commit and keeps the file from before it;
    // the rescans asked for above cover what it holds.
    static_cast<void>(journal.Commit());
  } catch (const FilterLogUpdaterException& e) {
    wxLogError("%s", e.GetMessage());
  }
  return true;
}

bool BackupAgent::ManifestStep(BackupRunContext& run) {
  // 21. The manifest.
  Broadcast(PipeCode::kManifestSyncStarted);
  const int32_t synchronised = SynchronizeManifest(!run.seedDevices.empty(), run.seedContinuing);
  run.entry.kestraNetworkLatency = m_connection.handshakeTime;
  run.entry.kestraServiceLatency = m_connection.manifestHashTime;
  DeleteOldManifests();
  return Continue(run, synchronised);
}

bool BackupAgent::ServerRebaseStep(BackupRunContext& run) {
  // 22. Files patched before the servers' rebase date go whole.
  m_connection.CloseSockets(false);
  if (!run.answers.rebaseBefore.IsValid()) return true;
  const wxDateTime last = GetLastRebase();
  if (last.IsValid() && last.GetTicks() == run.answers.rebaseBefore.GetTicks()) return true;
  const int64_t milliseconds = run.answers.rebaseBefore.GetValue().GetValue();
  int64_t seconds = milliseconds / 1000;
  if (milliseconds < 0 || seconds > 0x7FFFFFFE) seconds = 0xFFFFFFFF;
  const wxArrayString stale = m_manifest->GetFilesToRebase(seconds);
  FileStateStore states;
  // The store logs a failure; the files keep their states and go as
  // patches until the next rebase the servers ask for.
  static_cast<void>(states.SetFileStates(stale, 1, true));
  SetLastRebase(run.answers.rebaseBefore);
  return true;
}

// 23.-25.
bool BackupAgent::ChangeJournalStep(BackupRunContext& run) { return Continue(run, SyncChangeJournal()); }

bool BackupAgent::SnapshotStep(BackupRunContext& run) {
  TakeSnapshot(run.snapshot, run.components, run.vssFailed);
  return Continue(run, 0);
}

bool BackupAgent::ScanLockStep(BackupRunContext& run) {
  // The wait looks for a stop request between its polls; a lock taken just
  // as a stop came is the holder's, and goes back at the run's end.
  while (!run.scanLock.Valid()) {
    run.scanLock = platform::TakeSemaphoreCount(GetScanLock(), kScanLockPollMs);
    if (!run.scanLock.Valid() && IsCurrentThreadCancelled()) break;
  }
  if (!Continue(run, 0)) return false;
  // A pass that fails leaves the journal as it was: the selection reads
  // what it holds either way.
  if (run.snapshot) static_cast<void>(FilterHandler::ProcessLog(false, nullptr));
  return true;
}

bool BackupAgent::ScanCacheStep(BackupRunContext& run) {
  // 26. The scan cache.
  run.cache = std::make_unique<ScanCache>();
  const auto scanStart = std::chrono::steady_clock::now();
  PathSet rescan = run.connectedShares;
  const int32_t refreshed = RefreshScanCache(*run.cache, rescan, run.snapshot.get(), run.components, run.entry);
  run.entry.scanningTime = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - scanStart).count());
  // The walks' listings and lists are gone, and the selection and the
  // classification grow in other places: their pages go back now rather
  // than stay resident under the run's peak.
  platform::ReleaseFreeMemory();
  Broadcast(PipeCode::kScanFinished);
  return Continue(run, refreshed);
}

bool BackupAgent::WatchedPathsStep(BackupRunContext& run) {
  // 27. The paths the change monitor watches.
  StringHashSet vssDirectories;
  for (const auto& set : run.components) {
    for (const VssComponentFile& file : set.second) vssDirectories.insert(file.liveDirectory);
  }
  run.cache->SetVssWatchedPaths(vssDirectories);
  // The exclusions except what the snapshot's components watch now.
  if (SelectionTree* exclusions = GetSystemExclusionTree(true, false)) exclusions->Release();
  if (GetDataSeedState() == 2) {
    ClearFilterRules();
  } else if (m_configuration) {
    UpdateFilterRules(*m_configuration, vssDirectories);
  }
  return true;
}

bool BackupAgent::SelectionStep(BackupRunContext& run) {
  // 28. The selection. A selection that did not complete never reaches
  // the file states: they would take every file it missed as deleted.
  if (!Continue(run, SelectFiles(*run.cache, run.entry.start, run.files, run.membership, run.unreachableShares,
                                 run.missingSelections)))
    return false;
  // A selected root that is not there backs up nothing: the run says
  // where, as for a share it could not reach.
  for (const MissingSelection& missing : run.missingSelections) {
    HistoryMessage message;
    message.messageId = kShareUnreachableMessage;
    message.intParam = static_cast<int64_t>(missing.error);
    message.stringParam = missing.path;
    run.messages.push_back(message);
  }
  // The service's own map goes along; the change monitor's log is no
  // file of the selection.
  run.files.insert("simple.map");
  AddComponentFiles(run);
  WriteSimpleMap(run.membership, run.snapshot.get());
  run.membership.clear();
  // Nothing after the selection reads the scan cache.
  run.cache.reset();
  return Continue(run, 0);
}

void BackupAgent::AddComponentFiles(BackupRunContext& run) {
  for (const auto& set : run.components) {
    for (const VssComponentFile& file : set.second) {
      const wxString path = file.liveDirectory + (file.liveDirectory.EndsWith("\\") ? "" : "\\") + file.fileName;
      run.files.insert(path);
      AddSetMembership(run.membership, path, set.first);
      run.snapshotPaths[path] =
          file.snapshotDirectory + (file.snapshotDirectory.EndsWith("\\") ? "" : "\\") + file.fileName;
    }
  }
  // Sets whose components this snapshot did not reach send the files of
  // their last component list.
  if (!m_configuration || !m_configuration->sets) return;
  const BackupSetList& sets = m_configuration->sets->sets;
  for (size_t index = 0; index < sets.size(); ++index) {
    const BackupSet& set = sets[index];
    const uint16_t setIndex = static_cast<uint16_t>(index);
    if (!set.selected || set.excluded || set.vssSelection.IsEmpty() || run.components.count(setIndex)) continue;
    for (const VssFileEntry& file : run.cache->GetVssFiles(set.guid)) {
      run.files.insert(file.path);
      AddSetMembership(run.membership, file.path, setIndex);
    }
  }
}

bool BackupAgent::FileStatesStep(BackupRunContext& run) {
  // 29. The file states.
  Broadcast(PipeCode::kFileStateCheckStarted);
  {
    FileStateStore states;
    if (!states.SynchronizeFileStates(*m_manifest, run.files, run.rollback, true)) {
      run.result = Checked(run_result::kResultStateDatabaseFailed);
      return false;
    }
  }
  Broadcast(PipeCode::kFileStateCheckSucceeded);
  return true;
}

bool BackupAgent::ClassificationStep(BackupRunContext& run) {
  // 30.-32. The classification and the totals.
  // The journal's changes up to this time are the run's: the snapshot's
  // own time, else now (a time of 0 took none of them, and a tracked file
  // changed since the last run was never sent again).
  int64_t snapshotTime = static_cast<int64_t>(GetCurrentFileTime());
  if (run.snapshot) {
    const std::unique_ptr<VssWriterInfo> info = run.snapshot->GetWriterInfo();
    if (info && info->snapshotTime != -1) snapshotTime = info->snapshotTime;
  }
  int64_t estimate = 0;
  ClassifyFiles(run.files, run.entry, run.details, run.prepare, m_totalBytes, estimate, run.rebase, run.rollback,
                run.unreachableShares, run.snapshotPaths, snapshotTime);
  // The classification was the last to look at the rollback set, and the
  // stages' buffers can have its room. The file set stays: the prepare list
  // and the details name their files by it until the history is written.
  run.rollback = RunFileSet();
  // The selection's and the classification's passing lists are freed too:
  // the stages' buffers are the run's peak, so it should not lie on top of
  // memory the allocator keeps from before.
  platform::ReleaseFreeMemory();
  if (!Continue(run, CheckMobileRules())) return false;
  // The interrupted bytes count once: the amount to send grows by the
  // total (generic 10) and by the rest of the estimate (generic 19).
  Broadcast(PipeCode::kTotalsKnown, 0, m_totalBytes + run.interruptedSize);
  Broadcast(PipeCode::kSendTotalGrew, 0, estimate - m_totalBytes);
  if (run.interruptedSize > 0) {
    Broadcast(PipeCode::kPrepareProgress, 0, run.interruptedSize);
    Broadcast(PipeCode::kSendProgress, 0, run.interruptedSize);
  }
  return true;
}

bool BackupAgent::NothingToDoStep(BackupRunContext& run) {
  // 33. Nothing to do while the last map is recent enough.
  FileStateStore states;
  const int32_t deleted = states.CountFilesInState(2);
  int64_t deletedFiles = 0;
  for (const wxString& name : states.GetFileNamesInState(2)) deletedFiles += IsInternalFile(name) ? 0 : 1;
  run.entry.filesDeleted = deletedFiles;
  const wxDateTime lastMap = GetLastSimpleMap();
  if (deleted + static_cast<int64_t>(run.prepare.size()) == 0 && lastMap.IsValid() &&
      NowMs() < (lastMap + WarningWindow()).GetValue().GetValue()) {
    wxLogVerbose("Nothing changed since the last backup");
    return false;
  }
  return true;
}

bool BackupAgent::StagesStep(BackupRunContext& run) {
  // 34.-36. The stages; a seeding run writes to its devices.
  if (!run.seedDevices.empty())
    run.seedWriter = std::make_unique<SeedDeviceWriter>(run.seedDevices, run.seedContinuing);
  m_connection.preConnectCheck = &BackupAgent::MobileRulesCheck;
  m_connection.preConnectCheckContext = this;
  return Continue(run, RunPipeline(run.prepare, run.details, run.snapshotPaths, run.snapshot.get(), run.seedDevices,
                                   run.seedWriter.get(), run.seedSchedule.get(), run.simpleMapSent));
}

bool BackupAgent::RecordingStep(BackupRunContext& run) {
  // 37. The databases.
  run.entry.bandwidth = static_cast<int32_t>(GetBandwidth());
  Broadcast(PipeCode::kRecordingStarted);
  {
    FileStateStore states;
    states.Compact();
  }
  FilterLogUpdater::Compact();
  Broadcast(PipeCode::kRecordingEnded);
  // The seed is written: the servers learn what each device holds.
  if (!run.seedWriter || GetDataSeedState() != kSeedSeeding) return true;
  Broadcast(PipeCode::kSeedReportStarted);
  SeedDeviceTotals totals;
  for (const auto& device : run.seedWriter->GetCounts())
    totals[device.first] = std::make_pair(device.second.fragments, device.second.bytes);
  const int32_t reported = ReportSeedComplete(m_connection, GetQualifiedUserName(), GetAccountPassword(),
                                              GetMachineId(), run.seedKey, totals);
  Broadcast(PipeCode::kSeedReportEnded);
  if (reported == 0) {
    SetSeedComplete(true);
    SetDataSeedState(kSeedWaitingForLoad);
  }
  run.result = reported;
  return true;
}

// --- The end of the run -----------------------------------------------------------

void BackupAgent::FinishRun(BackupRunContext& run) {
  // What the steps opened of the scan cache goes with them.
  run.cache.reset();
  // 1.-4.
  m_connection.CloseSockets(false);
  m_connection.preConnectCheck = nullptr;
  m_connection.preConnectCheckContext = nullptr;
  // A locked file the prepare stage skipped becomes why it could not be read.
  if (run.result == run_result::kResultLockedFile) {
    if (run.vssFailed) {
      run.result = run_result::kResultSnapshotFailed;
    } else if (!HasNtfsVolume()) {
      run.result = run_result::kResultLockedNoNtfs;
    }
  }
  if (run.result == 0 && (!run.unreachableShares.empty() || !run.missingSelections.empty()))
    run.result = run_result::kResultShareUnreachable;
  // 5. The map of backup sets never outlives its run.
  Broadcast(PipeCode::kRecordingStarted);
  {
    const wxString map = GetDataFilePath(kDataSetMap);
    if (GetFileAttributesW(map.wc_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileW(map.wc_str());
  }
  if (run.result == 0 && run.simpleMapSent) SetLastSimpleMap(wxDateTime::Now());
  // 6.-8.
  if (run.result == foundation_result::kResultStopped) run.result = GetStopReason();
  run.entry.end = wxDateTime::Now();
  run.entry.result = run.result;
  const bool historyWritten = run.result != run_result::kResultSeedFrozen && WriteHistory(run);
  // 9.-13. The scan lock goes back once the log is rotated, before the
  // snapshot and the seed's devices are let go.
  RotateLog();
  run.scanLock.Reset();
  // The writers hear how the backup ended before the set goes.
  if (run.snapshot) {
    static_cast<void>(run.snapshot->BackupComplete(run.result == 0));
    static_cast<void>(run.snapshot->ReportWriterFailures(run_text::kFinalSnapshot));
  }
  run.snapshot.reset();
  if (run.comEntered) CoUninitialize();
  run.comEntered = false;
  run.seedWriter.reset();
  CleanTempDirs();
  Broadcast(PipeCode::kRecordingEnded);
  // 14.-15.
  {
    std::lock_guard<std::mutex> hold(run.details.lock);
    run.entry.ExcludeFlaggedDetails(run.details.map);
  }
  // Given back before the end is told, so that whoever looks at the
  // service once the run has ended sees it without the run's lists.
  ReleaseFileLists(run);
  Broadcast(PipeCode::kBackupEnded, run.result, run.entry.countedBytes, static_cast<int32_t>(run.entry.countedFiles),
            run.seedEnded ? "s" : "");
  if (historyWritten) Broadcast(PipeCode::kHistoryWritten);
  // 16. What was sent before a standby or a lost connection.
  KeepInterruptedSize(run.result);
  // 17.-18. The operation semaphore goes back before the end line, so that a
  // start that follows the line finds it free.
  run.operation.Reset();
  wxLogMessage("Finished backup with code: 0x%08x %d%s", static_cast<uint32_t>(run.result), GetProxyType(),
               NetworkFlags());
  // 19.-21.
  ReportTransfers();
  OfferClientUpdate(run.result, run.answers);
  SetThreadExecutionState(ES_CONTINUOUS);
  m_fileReleases->Wait();
}

void BackupAgent::ReleaseFileLists(BackupRunContext& run) {
  // Nothing after the history needs the run's per-file lists (the transfer
  // report reads the history back), and they are what grows with the files.
  {
    std::lock_guard<std::mutex> hold(run.details.lock);
    HistoryDetailMap().swap(run.details.map);
  }
  PrepareList().swap(run.prepare);
  // Only now: the details and the prepare list named their files by it.
  run.files = RunFileSet();
  run.rollback = RunFileSet();
  run.membership = SetMembershipMap();
  SnapshotPathMap().swap(run.snapshotPaths);
  platform::ReleaseFreeMemory();
}

bool BackupAgent::WriteHistory(BackupRunContext& run) {
  HistoryEntry& entry = run.entry;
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
    run.messages.push_back(wrongSums);
  }
  bool written = false;
  {
    std::lock_guard<std::mutex> hold(run.details.lock);
    written = HistoryStore::SaveHistory(entry, run.details.map, run.messages);
  }
  m_connection.ResetStatistics();
  return written;
}

void BackupAgent::KeepInterruptedSize(int32_t result) {
  // After a send failure or a standby stop the bytes sent so far count for
  // the next run.
  if (result != protocol_result::kResultSendFailed && result != protocol_result::kResultReceiveFailed &&
      result != run_result::kResultStandbyStop) {
    SetInterruptedSize(-1);
    return;
  }
  int64_t sent = 0;
  if (m_queue) {
    const std::unique_ptr<StatePipeMessage> state = m_queue->GetSnapshotMessage();
    if (state && state->GetValues().size() > kSnapshotSentBytes) sent = state->GetValues()[kSnapshotSentBytes];
  }
  SetInterruptedSize(sent);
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
  if (result == run_result::kResultMobileNoAutomatic || result == run_result::kResultMobileTooLarge) return;
  bool required = answers.updateRequired;
  if (result == run_result::kResultUpdateRequired) {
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
