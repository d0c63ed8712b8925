// The backup run's selection: the refresh of the scan cache, the gathering
// of the files the run considers, and the classification that decides for
// each file whether it goes whole, as its changed 4096-byte blocks, is
// recorded as deleted, or is left alone because the servers hold it.
//
// Each step takes what it reads and fills from the run (the configuration,
// the scan cache, the file states, the manifest, the run's times and sets)
// as parameters, so the run's own steps are single calls. They run on the
// run's thread while it holds the scan lock; where a step looks at many
// files it spreads the looks over a few plain threads and gathers the
// answers in the step's own order, so the result is the same as one thread
// would make.
#pragma once

#include "backup/run/RunDetails.h"
#include "backup/run/RunFileLists.h"
#include "backup/vss/VssSession.h"
#include "common/foundation/PathSet.h"
#include "common/foundation/PathStorage.h"
#include "platform/types.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class BroadcastQueue;
class ConfigurationStore;
class FileStateStore;
class HistoryEntry;
class ScanCache;
class SqliteManifest;
class StatMachine;

// A root of a selected set's selection that is not there: the set, the
// path and the system error that said so (ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND).
struct MissingSelection {
  wxString setName;
  wxString path;
  DWORD error = 0;
};
typedef std::vector<MissingSelection> MissingSelectionList;

// The run's facts the selection steps read.
struct SelectionRun {
  ConfigurationStore* configuration = nullptr;
  // Receives generic 3 when a rescan starts; none sends nothing.
  BroadcastQueue* queue = nullptr;
  // The run's start as a file time: the change journal is read up to it.
  int64_t startTime = 0;
  // The shares that could not be connected: what lies below them is the
  // shares' own report, never a missing selection. None: no share failed.
  const PathSet* unreachableShares = nullptr;
  // Receives what SelectFiles finds of the selected roots that do not
  // exist; none: they are only logged.
  MissingSelectionList* missingSelections = nullptr;
};

// Refreshes the scan cache when a rescan is due: the set scan when state
// set_scan is set, the file-system scan when fs_scan is, each limited to
// the rescan set (the connected network shares and the folders the journal
// saw created, added here) when only that is due; the open-file lists
// through `enumerateVssSetContents` when a snapshot exists and vss_scan is
// set, else from the snapshot's component files. 0, or -9 when the thread
// was asked to stop.
[[nodiscard]] int RefreshScanCache(const SelectionRun& run, ScanCache& cache, PathSet& rescanSet, bool snapshotTaken,
                                   const std::function<int()>& enumerateVssSetContents,
                                   const VssComponentFileMap& componentFiles);

// Gathers the files the run considers: the sets' files from the scan cache,
// the files the journal saw change up to the start, and the file-system
// selection's files, less the configuration's exclusion list. Stops early
// (with what it has) when the thread is asked to stop. First it logs, as a
// warning, every root of a selected set that does not exist (a folder that
// was moved, renamed or is on a drive that is gone), and hands them to
// run.missingSelections: such a set backs up nothing there, and the run
// must not pass for a success.
void SelectFiles(const SelectionRun& run, ScanCache& cache, RunFileSet& files, SetMembershipMap& membership);

// The roots of the file selections of the selected sets that take files
// (not the excluded ones) that do not exist, each path once, in the sets'
// order. A root that can't be looked at for another reason (no access) is
// there, and one below an unreachable share is the share's to report.
MissingSelectionList FindMissingSelections(const SelectionRun& run);

// Adds each path that some selected, not excluded set takes, with the
// indexes of every such set.
void AddSelectedFiles(const SelectionRun& run, StatMachine* provider, RunFileSet& files, const CompactPathList& paths,
                      SetMembershipMap& membership);

// Adds the set's index to the path's list unless it is there already.
void AddSetMembership(SetMembershipMap& membership, const wxString& path, uint16_t setIndex);

// What the classification reads besides the files.
struct ClassificationRun {
  SqliteManifest* manifest = nullptr;
  bool rebase = false;                                 // every file goes whole
  const RunFileSet* rollback = nullptr;                // files that go whole
  const PathSet* unreachableShares = nullptr;          // their files are left alone
  const SnapshotPathMap* snapshotPaths = nullptr;      // where to read a file instead
  int64_t snapshotTime = 0;                            // the journal is read up to it
  int32_t cipherBlock = 0;                             // 16 AES, 8 Blowfish, 0 none
};

// Decides every file of the set, in path order: adds the history counts,
// a detail and a prepare entry for each file to send, the totals, and
// writes the file states (deleted, then backed up, then pending) and the
// journal cleanup at its end. A file that is missing goes on the deleted
// list; a file whose attributes can't be read for another reason is logged
// and left as it is this run. A file the journal saw deleted or moved away
// and that exists again goes whole. A cancelled classification changes
// neither the file states nor the journal. The details and the prepare
// list name their files by the set from then on, so it outlives them.
void ClassifyFiles(const ClassificationRun& run, const RunFileSet& files, FileStateStore& states,
                   HistoryEntry& history, RunDetails& details, PrepareList& prepare, int64_t& total,
                   int64_t& estimate);

// n bytes padded to the cipher block (a whole extra block when n is a
// multiple of it); n itself without a cipher.
int64_t PaddedSize(int64_t bytes, int32_t cipherBlock);
// The fragment bytes n bytes become: the padded size split into nine data
// and three parity shares, rounded up.
int64_t UploadEstimate(int64_t bytes, int32_t cipherBlock);
