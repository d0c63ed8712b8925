// The run's scan, selection, classification, map of backup sets, snapshot
// and prepare/send pipeline: the agent's steps over the stages, which take
// what they need of the run as parameters.
#include "backup/run/BackupAgent.h"

#include "backup/run/BackupPipeline.h"
#include "backup/run/BackupSnapshot.h"
#include "backup/run/SeedDeviceWriter.h"
#include "backup/run/SelectionScan.h"
#include "backup/run/SendFilesThread.h"
#include "backup/run/SimpleMap.h"
#include "backup/vss/VssSession.h"
#include "common/foundation/DataHelpers.h"
#include "common/state/FileStateStore.h"
#include "common/state/ScanCache.h"

#include <functional>

int32_t BackupAgent::RefreshScanCache(ScanCache& cache, PathSet& rescan, VssSession* snapshot,
                                      const VssComponentFiles& components, HistoryEntry& entry) {
  if (!m_configuration) return run_result::kResultConfigurationUnavailable;
  const SelectionRun run{m_configuration.get(), m_queue, static_cast<int64_t>(DateTimeToFileTime(entry.start))};
  const std::function<int()> enumerate = [&]() {
    if (snapshot) EnumerateVssSetContents(cache, *snapshot, *m_configuration);
    return Checked(0);
  };
  return Checked(::RefreshScanCache(run, cache, rescan, snapshot != nullptr, enumerate, components));
}

int32_t BackupAgent::SelectFiles(ScanCache& cache, const wxDateTime& startTime, RunFileSet& files,
                                 SetMembershipMap& membership, const PathSet& unreachableShares,
                                 MissingSelectionList& missing) {
  if (!m_configuration) return run_result::kResultConfigurationUnavailable;
  SelectionRun run{m_configuration.get(), m_queue, static_cast<int64_t>(DateTimeToFileTime(startTime))};
  run.unreachableShares = &unreachableShares;
  run.missingSelections = &missing;
  ::SelectFiles(run, cache, files, membership);
  // A selection cut short by a stop request is incomplete: the run ends
  // before the file states are brought in line with it.
  return Checked(0);
}

void BackupAgent::AddSetMembership(SetMembershipMap& membership, const wxString& path, uint16_t setIndex) {
  ::AddSetMembership(membership, path, setIndex);
}

void BackupAgent::ClassifyFiles(RunFileSet& files, HistoryEntry& entry, RunDetails& details, PrepareList& prepare,
                                int64_t& totalBytes, int64_t& estimate, bool rebase, const RunFileSet& rollback,
                                const PathSet& unreachable, const SnapshotPathMap& snapshotPaths,
                                int64_t snapshotTime) {
  ClassificationRun run;
  run.manifest = m_manifest.get();
  run.rebase = rebase;
  run.rollback = &rollback;
  run.unreachableShares = &unreachable;
  run.snapshotPaths = &snapshotPaths;
  run.snapshotTime = snapshotTime;
  // The encoded size grows to the cipher's block.
  run.cipherBlock = m_aes ? 16 : (m_blowfish ? 8 : 0);
  FileStateStore states;
  ::ClassifyFiles(run, files, states, entry, details, prepare, totalBytes, estimate);
}

void BackupAgent::WriteSimpleMap(const SetMembershipMap& membership, VssSession* snapshot) {
  if (m_configuration) ::WriteSimpleMap(*m_configuration, membership, snapshot);
}

void BackupAgent::TakeSnapshot(std::unique_ptr<VssSession>& snapshot, VssComponentFiles& components,
                               bool& vssFailed) {
  snapshot.reset();
  components.clear();
  vssFailed = false;
  if (!m_configuration) return;
  RunSnapshot taken = ::TakeSnapshot(*m_configuration, m_queue, m_stopVssFileListBuild);
  snapshot = std::move(taken.session);
  components = std::move(taken.componentFiles);
  vssFailed = taken.failed;
}

int32_t BackupAgent::RunPipeline(PrepareList& prepare, RunDetails& details, const SnapshotPathMap& snapshotPaths,
                                 VssSession* snapshot, const SeedDeviceMap& seedDevices,
                                 SeedDeviceWriter* seedWriter, const BlowfishKeySchedule* seedSchedule,
                                 bool& simpleMapSent) {
  simpleMapSent = false;
  if (!m_manifest) return run_result::kResultManifestUnavailable;
  // The writer was made from the same devices.
  (void)seedDevices;
  PrepareStageSettings settings;
  settings.blowfish = m_blowfish.get();
  settings.aes = m_aes.get();
  settings.broadcast = m_queue;
  settings.componentFiles = ComponentFileMap(snapshotPaths.begin(), snapshotPaths.end());
  settings.session = snapshot;
  // Seeding: the fragment files are made on the devices, beside the store
  // they are linked into.
  if (seedWriter) settings.seedTempDirs = &seedWriter->GetTempDirs();
  const int32_t result = RunBackupPipeline(
      GetStopEvent(), prepare, details, settings,
      MakeSendStageFactory(m_connection, *m_manifest, m_queue, details, seedWriter, seedWriter ? seedSchedule : nullptr,
                           nullptr, m_fileReleases.get()));
  // The map of backup sets is the last file the prepare stage hands over;
  // a pipeline that ended well has sent it.
  simpleMapSent = result == 0;
  return result;
}
