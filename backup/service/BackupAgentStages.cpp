// The run's scan, selection, classification, map of backup sets, snapshot
// and prepare/send pipeline, as the run reaches them until the stages
// themselves are built: nothing is selected, nothing is prepared, no
// snapshot is taken and nothing is sent, so an empty selection runs from
// its start to its history row.
#include "backup/service/BackupAgent.h"

#include "backup/service/BackupPipeline.h"
#include "backup/service/BackupSnapshot.h"
#include "backup/service/SendFilesThread.h"
#include "backup/service/ServicePart.h"
#include "backup/service/SimpleMap.h"
#include "backup/vss/VssSession.h"
#include "common/state/ScanCache.h"

#include <algorithm>

int32_t BackupAgent::RefreshScanCache(ScanCache& cache, PathSet& rescan, VssSession* snapshot,
                                      const VssComponentFiles& components, HistoryEntry& entry) {
  (void)cache;
  (void)rescan;
  (void)snapshot;
  (void)components;
  (void)entry;
  return IsCurrentThreadCancelled() ? kStoppedByClient : 0;
}

int32_t BackupAgent::SelectFiles(ScanCache& cache, const wxDateTime& startTime, RunFileSet& files,
                                 SetMembershipMap& membership) {
  (void)cache;
  (void)startTime;
  (void)files;
  (void)membership;
  return IsCurrentThreadCancelled() ? kStoppedByClient : 0;
}

void BackupAgent::AddSetMembership(SetMembershipMap& membership, const wxString& path, uint16_t setIndex) {
  std::vector<uint16_t>& sets = membership[path];
  if (std::find(sets.begin(), sets.end(), setIndex) == sets.end()) sets.push_back(setIndex);
}

void BackupAgent::ClassifyFiles(RunFileSet& files, HistoryEntry& entry, RunDetails& details, PrepareList& prepare,
                                int64_t& totalBytes, int64_t& estimate, bool rebase, const RunFileSet& rollback,
                                const PathSet& unreachable, const SnapshotPathMap& snapshotPaths,
                                int64_t snapshotTime) {
  (void)files;
  (void)entry;
  (void)details;
  (void)prepare;
  (void)totalBytes;
  (void)estimate;
  (void)rebase;
  (void)rollback;
  (void)unreachable;
  (void)snapshotPaths;
  (void)snapshotTime;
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
  RunSnapshot taken = ::TakeSnapshot(*m_configuration, m_queue, [] { StopInitVssFiles(); });
  snapshot = std::move(taken.session);
  components = std::move(taken.componentFiles);
  vssFailed = taken.failed;
}

int32_t BackupAgent::RunPipeline(PrepareList& prepare, RunDetails& details, const SnapshotPathMap& snapshotPaths,
                                 VssSession* snapshot, const SeedDeviceMap& seedDevices,
                                 const BlowfishKeySchedule* seedSchedule, bool& simpleMapSent) {
  simpleMapSent = false;
  if (!m_manifest) return kManifestUnavailable;
  // Seeding to local devices comes with its own writer; until then every
  // run sends to the servers.
  (void)seedDevices;
  PrepareStageSettings settings;
  settings.blowfish = m_blowfish.get();
  settings.aes = m_aes.get();
  settings.broadcast = m_queue;
  settings.componentFiles = ComponentFileMap(snapshotPaths.begin(), snapshotPaths.end());
  settings.session = snapshot;
  const int32_t result =
      RunBackupPipeline(GetStopEvent(), prepare, details, settings,
                        MakeSendStageFactory(m_connection, *m_manifest, m_queue, details, nullptr, seedSchedule));
  // The map of backup sets is the last file the prepare stage hands over;
  // a pipeline that ended well has sent it.
  simpleMapSent = result == 0;
  return result;
}
