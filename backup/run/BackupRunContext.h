// What the steps of one backup run share, from its start to its finishing
// step: what each step found or made for the later ones, the run's result
// so far, and the two locks the run holds.
//
// The agent makes one for each run on the run's own thread and hands it to
// each step of its ordered list in turn, then to the finishing step, which
// runs on every path. The locks are holders, so a path that ends the run
// early can't keep either: the operation semaphore (the count the starter
// took and handed to the run) and the change monitor's scan lock (taken
// before the scan cache is refreshed). The finishing step gives each back
// at its place in the end's order; a holder that still holds its count when
// the context goes gives it back then.
#pragma once

#include "backup/run/BackupAgent.h"
#include "backup/run/RunDetails.h"
#include "backup/run/RunFileLists.h"
#include "backup/run/SeedDeviceWriter.h"
#include "backup/run/SelectionScan.h"
#include "backup/vss/VssSession.h"
#include "common/foundation/MemoryBuffer.h"
#include "common/foundation/PathSet.h"
#include "common/settings/BlowfishKeySchedule.h"
#include "common/settings/SeedDevices.h"
#include "common/state/HistoryStore.h"
#include "common/state/ScanCache.h"
#include "platform/handles.h"
#include "platform/scoped.h"

#include <cstdint>
#include <memory>

struct BackupRunContext {
  // Adopts the count of the operation semaphore that the starter handed to
  // the run (none when it handed none).
  explicit BackupRunContext(HANDLE operationMutex) : operation(operationMutex) {}

  int32_t result = 0;
  // The bytes an interrupted run sent, which count as done for this one.
  int64_t interruptedSize = 0;

  HistoryEntry entry;
  RunDetails details;
  HistoryMessageList messages;
  ServerConfigAnswers answers;

  // The data seed.
  SeedDeviceMap seedDevices;
  MemoryBuffer seedKey{1024};
  std::unique_ptr<BlowfishKeySchedule> seedSchedule;
  bool seedContinuing = false;
  bool seedEnded = false;
  std::unique_ptr<SeedDeviceWriter> seedWriter;

  // The network shares.
  PathSet unreachableShares;
  PathSet connectedShares;

  // The snapshot, and whether the run's thread entered COM for it (it
  // leaves COM once the session is gone).
  std::unique_ptr<VssSession> snapshot;
  bool comEntered = false;
  VssComponentFiles components;
  bool vssFailed = false;

  // The scan and the selection. The cache lives from the refresh to the
  // end of the selection: its connection's pages, filled by reading every
  // path of the sets, would otherwise stay through the stages.
  std::unique_ptr<ScanCache> cache;
  RunFileSet files;
  SetMembershipMap membership;
  MissingSelectionList missingSelections;
  SnapshotPathMap snapshotPaths;
  RunFileSet rollback;
  bool rebase = false;

  // The classification and the stages.
  PrepareList prepare;
  bool simpleMapSent = false;

  platform::ScopedSemaphoreCount operation;
  platform::ScopedSemaphoreCount scanLock;
};
