// The run's scan, selection, classification, map of backup sets, snapshot
// and prepare/send pipeline, as the run reaches them until the stages
// themselves are built: nothing is selected, nothing is prepared, no
// snapshot is taken and nothing is sent, so an empty selection runs from
// its start to its history row.
#include "backup/service/BackupAgent.h"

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
  (void)membership;
  (void)snapshot;
}

void BackupAgent::TakeSnapshot(std::unique_ptr<VssSession>& snapshot, VssComponentFiles& components,
                               bool& vssFailed) {
  snapshot.reset();
  components.clear();
  vssFailed = false;
}

int32_t BackupAgent::RunPipeline(PrepareList& prepare, RunDetails& details, const SnapshotPathMap& snapshotPaths,
                                 VssSession* snapshot, const SeedDeviceMap& seedDevices,
                                 const BlowfishKeySchedule* seedSchedule, bool& simpleMapSent) {
  (void)prepare;
  (void)details;
  (void)snapshotPaths;
  (void)snapshot;
  (void)seedDevices;
  (void)seedSchedule;
  simpleMapSent = false;
  return IsCurrentThreadCancelled() ? kStoppedByClient : 0;
}
