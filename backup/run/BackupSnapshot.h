// The shadow-copy side of a backup run: what the backup sets select of the
// system state ("VSS\" + writer id + "\" + component path), the run's
// snapshot, and the list of the files the selected components hold, which
// the scan cache keeps for the runs that have no snapshot.
//
// The snapshot itself is VssSession's. A session that fails to start, or a
// snapshot that fails, leaves the run to read the live files, and a locked
// file then makes its result -11.
#pragma once

#include "backup/vss/VssSession.h"

#include <wx/string.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class BroadcastQueue;
class ConfigurationStore;
class ScanCache;

// Writer id text -> its selected component paths; an empty list is the
// whole writer.
typedef std::map<wxString, std::vector<wxString>> VssSelectionMap;

// Makes the session of a snapshot (a test gives its own).
typedef std::function<std::unique_ptr<VssSession>()> VssSessionFactory;

// The system-state selections of the selected sets (selected), the
// unselected sets (unselected) or both, in configuration order.
VssSelectionMap CollectVssSelections(const ConfigurationStore& configuration, bool selected, bool unselected);

// What the snapshot step gives the run.
struct RunSnapshot {
  std::unique_ptr<VssSession> session;  // none without a snapshot
  VssComponentFileMap componentFiles;
  // The snapshot was wanted (option openfile) but could not be made.
  bool failed = false;
};

// The run's snapshot of every fixed volume, with the components the
// selected sets name, when open-file backup is on. stopVssFileListBuild
// stops a build of the file list under way first (it would hold writers
// of its own). The configuration may lose its system-state sets (without
// backup-set support for them) and is then saved.
RunSnapshot TakeSnapshot(ConfigurationStore& configuration, BroadcastQueue* broadcast,
                         const std::function<void()>& stopVssFileListBuild,
                         const VssSessionFactory& makeSession = VssSessionFactory());

// The snapshot itself, once open-file backup is known to be on: generic 82,
// the session's start, the snapshot set (selecting components when one of
// the selected sets' writers is among the session's), those components,
// every fixed volume, generic 83.
RunSnapshot MakeSnapshot(ConfigurationStore& configuration, BroadcastQueue* broadcast,
                         const VssSessionFactory& makeSession = VssSessionFactory());

// Builds the list of the files that the sets' selected components hold and
// keeps it in the scan cache. onlyWhenChanged: only when the system-state
// writers chosen for the sets changed. True when the list was built.
[[nodiscard]] bool BuildVssFileList(bool onlyWhenChanged, const VssSessionFactory& makeSession = VssSessionFactory());

// Replaces the scan cache's file list with the files of the snapshot's
// selected components; a stop request leaves the list as it was.
void EnumerateVssSetContents(ScanCache& cache, VssSession& session, const ConfigurationStore& configuration);
