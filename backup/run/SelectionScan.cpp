#include "backup/run/SelectionScan.h"

#include "backup/changes/FilterLogUpdater.h"
#include "backup/encoding/EncodeWholeFile.h"
#include "backup/run/RunLogTexts.h"
#include "backup/run/RunResults.h"
#include "common/foundation/CompatApi.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/ParallelWork.h"
#include "common/foundation/StatMachine.h"
#include "common/foundation/StringHashSet.h"
#include "common/foundation/VolumeTable.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigDatabase.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SystemExclusions.h"
#include "common/state/BackupSetScan.h"
#include "common/state/ChangesDatabase.h"
#include "common/state/FileStateStore.h"
#include "common/state/HistoryStore.h"
#include "common/state/PatchInfo.h"
#include "common/state/ScanCache.h"
#include "common/state/SqliteManifest.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <wx/log.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

namespace {

// Paths handed to the parallel looks at a time; the run's thread tests its
// stop request between two such pieces.
constexpr size_t kPieceSize = 16384;
// Fewer paths than this per thread are not worth a thread.
constexpr size_t kMinimumPerThread = 1024;

constexpr DWORD kFileAttributeEncrypted = 0x4000;
constexpr int32_t kDetailWholeFile = 0x4;
constexpr int32_t kDetailChangedBlocks = 0x8;
constexpr int32_t kDetailUnreachableShare = 0x2000;

wxString JoinWithBackslash(const wxString& directory, const wxString& name) {
  if (directory.EndsWith(L"\\")) return directory + name;
  return directory + L"\\" + name;
}

bool IsStreamPath(const wxString& path) { return path.find(L':', 2) != wxString::npos; }

// Only a file that is not there any more is recorded as deleted: any other
// failure (no access, an I/O error) may pass, and recording it deleted
// would take the file out of the backup on the servers.
bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

int64_t SizeOf(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// The backup sets, in configuration order, with the flags the selection
// reads.
const BackupSetList& SetsOf(const SelectionRun& run) { return run.configuration->sets->sets; }

std::vector<BackupSet> ExclusionSetsOf(const SelectionRun& run) {
  std::vector<BackupSet> sets;
  for (const BackupSet& set : SetsOf(run)) {
    if (set.selected && set.excluded) sets.push_back(set);
  }
  return sets;
}

bool AnySetIncludes(const std::vector<BackupSet>& sets, const wxString& path, StatMachine* provider) {
  for (const BackupSet& set : sets) {
    if (set.IncludesFile(path, provider)) return true;
  }
  return false;
}

void Broadcast(BroadcastQueue* queue, int32_t code) {
  if (queue) PushBroadcastMessage(*queue, std::make_unique<PipeMessage>(code));
}

}  // namespace

int64_t PaddedSize(int64_t bytes, int32_t cipherBlock) {
  if (cipherBlock <= 0) return bytes;
  return bytes + cipherBlock - (bytes % cipherBlock);
}

int64_t UploadEstimate(int64_t bytes, int32_t cipherBlock) {
  return (PaddedSize(bytes, cipherBlock) + 8) / 9 * 12;
}

// --- The scan cache ---------------------------------------------------------------

int RefreshScanCache(const SelectionRun& run, ScanCache& cache, PathSet& rescanSet, bool snapshotTaken,
                     const std::function<int()>& enumerateVssSetContents, const VssComponentFileMap& componentFiles) {
  {
    // Folders created since the last run may hold files the journal never
    // named one by one (moved in whole): they are walked again.
    ChangesDatabase journal;
    const DevicePathArray created = journal.GetChangedFilesOfType(run.startTime, kChangeCreateDirectory);
    for (size_t i = 0; i < created.GetCount(); ++i) {
      const wxString path = JoinDevicePath(created[i]);
      if (!path.empty()) rescanSet.insert(path);
    }
  }

  const bool setScan = GetSetScan();
  const bool fsScan = GetFsScan();
  const bool vssScan = snapshotTaken && GetVssScan();
  if (setScan || fsScan || vssScan || !rescanSet.empty()) Broadcast(run.queue, PipeCode::kScanStarted);

  if (setScan || !rescanSet.empty()) {
    ConcreteStatMachine provider;
    ScanBackupSetContents(run.configuration, &provider, nullptr, nullptr, setScan ? nullptr : &rescanSet);
  }
  if (IsCurrentThreadCancelled()) return foundation_result::kResultStopped;

  if (vssScan) {
    if (enumerateVssSetContents) enumerateVssSetContents();
    if (IsCurrentThreadCancelled()) return foundation_result::kResultStopped;
  } else {
    const BackupSetList& sets = SetsOf(run);
    for (const auto& [index, files] : componentFiles) {
      if (index >= sets.size()) continue;
      VssFileList rows;
      rows.reserve(files.size());
      for (const VssComponentFile& file : files) {
        VssFileEntry row;
        row.setGuid = sets[index].guid;
        row.path = JoinWithBackslash(file.liveDirectory, file.fileName);
        row.size = file.size;
        rows.push_back(row);
      }
      cache.SetVssFilesForSet(rows, sets[index].guid);
    }
  }

  if (fsScan || !rescanSet.empty()) {
    ConcreteStatMachine provider;
    ScanFilesystemContents(*run.configuration, &provider, fsScan ? nullptr : &rescanSet);
  }
  return 0;
}

// --- The selection ----------------------------------------------------------------

void AddSetMembership(SetMembershipMap& membership, const wxString& path, uint16_t setIndex) {
  membership.Add(path, setIndex);
}

void AddSelectedFiles(const SelectionRun& run, StatMachine* provider, RunFileSet& files, const CompactPathList& paths,
                      SetMembershipMap& membership) {
  const BackupSetList& sets = SetsOf(run);
  std::vector<uint16_t> taking;
  for (size_t k = 0; k < sets.size(); ++k) {
    if (sets[k].selected && !sets[k].excluded) taking.push_back(static_cast<uint16_t>(k));
  }
  if (taking.empty() || paths.empty()) return;
  // The rules may ask for a file's attributes. A provider that asks the
  // file system keeps nothing, so each thread may have its own; a caching
  // one is used as given, on this thread alone.
  const bool parallel = dynamic_cast<ConcreteStatMachine*>(provider) != nullptr;
  const size_t threads = parallel ? GetSelectionThreadCount() : 1;

  // Per piece: the (path, set) pairs found, gathered in path order.
  // The piece's paths as texts, made once for the rules and the adding.
  std::vector<wxString> piece;
  for (size_t pieceBegin = 0; pieceBegin < paths.size(); pieceBegin += kPieceSize) {
    const size_t pieceEnd = std::min(paths.size(), pieceBegin + kPieceSize);
    piece.resize(pieceEnd - pieceBegin);
    std::vector<std::vector<std::pair<size_t, uint16_t>>> found(threads);
    ForEachSlice(pieceEnd - pieceBegin, threads, kMinimumPerThread, [&](size_t slice, size_t begin, size_t end) {
      ConcreteStatMachine own;
      StatMachine* asking = parallel ? &own : provider;
      std::vector<std::pair<size_t, uint16_t>>& out = found[slice];
      for (size_t i = begin; i < end; ++i) {
        piece[i] = paths[pieceBegin + i];
        for (uint16_t k : taking) {
          if (sets[k].IncludesFile(piece[i], asking)) out.emplace_back(i, k);
        }
      }
    });
    // The slices cover the piece in order, so their lists joined in slice
    // order are in path order.
    for (const auto& list : found) {
      for (const auto& [i, k] : list) {
        files.insert(piece[i]);
        membership.Add(piece[i], k);
      }
    }
    if (IsCurrentThreadCancelled()) return;
  }
}

MissingSelectionList FindMissingSelections(const SelectionRun& run) {
  MissingSelectionList missing;
  std::set<wxString> looked;
  for (const BackupSet& set : SetsOf(run)) {
    if (!set.selected || set.excluded) continue;
    for (const SelectionEntry& entry : set.fileSelection.GetAllEntries(kListStored)) {
      if (!IsIncludedState(entry.state) || !looked.insert(entry.path).second) continue;
      if (run.unreachableShares && IsUnderAnyPath(entry.path, *run.unreachableShares)) continue;
      if (GetFileAttributesW(entry.path.wc_str()) != INVALID_FILE_ATTRIBUTES) continue;
      const DWORD error = GetLastError();
      if (IsMissing(error)) missing.push_back(MissingSelection{set.name, entry.path, error});
    }
  }
  return missing;
}

void SelectFiles(const SelectionRun& run, ScanCache& cache, RunFileSet& files, SetMembershipMap& membership) {
  // The scan of a root that is not there finds nothing and says nothing:
  // the log and the run's result must.
  MissingSelectionList missing = FindMissingSelections(run);
  for (const MissingSelection& root : missing) wxLogWarning(run_text::kLogMissingSelection, root.setName, root.path);
  if (run.missingSelections) *run.missingSelections = std::move(missing);

  const std::vector<BackupSet> exclusionSets = ExclusionSetsOf(run);
  const std::vector<BackupSet>* exclusions = exclusionSets.empty() ? nullptr : &exclusionSets;
  const bool skipStreams = !GetBackupAdss();
  ConcreteStatMachine provider;

  AddSelectedFiles(run, &provider, files, cache.GetSetContents(&provider, skipStreams, exclusions), membership);
  if (IsCurrentThreadCancelled()) return;

  CompactPathList candidates;
  {
    ChangesDatabase journal;
    const DevicePathArray changed = journal.GetChangedFiles(run.startTime);
    for (size_t i = 0; i < changed.GetCount(); ++i) {
      const wxString path = JoinDevicePath(changed[i]);
      if (path.empty()) continue;
      if (skipStreams && IsStreamPath(path)) continue;
      if (AnySetIncludes(exclusionSets, path, &provider)) continue;
      candidates.push_back(path);
    }
  }
  if (IsCurrentThreadCancelled()) return;

  // The journal's files that the scan cache doesn't list: the cache drops a
  // path when the journal says it was deleted or moved away, and takes it
  // back only when the journal says it was made again. A file that came
  // back unseen (made while the monitor did not watch, or put back under a
  // folder whose creation it missed) would go with this run and be taken
  // for one that left the selection at the next.
  std::vector<wxString> unlisted;
  for (const wxString& path : candidates)
    if (files.count(path) == 0) unlisted.push_back(path);
  AddSelectedFiles(run, &provider, files, candidates, membership);
  run.configuration->AddFilesystemSelected(files, candidates);
  candidates.clear();
  wxArrayString present;
  for (const wxString& path : unlisted) {
    if (files.count(path) == 0) continue;
    const DWORD attributes = GetFileAttributesW(path.wc_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) present.Add(path);
  }
  if (!present.IsEmpty()) {
    // This run has selected them already; a failure only leaves the cache
    // as the journal left it.
    static_cast<void>(cache.AddSetContents(present));
    static_cast<void>(cache.AddFsContents(present));
  }
  run.configuration->AddFilesystemSelected(files, cache.GetFsContents(&provider, skipStreams, exclusions));
  if (IsCurrentThreadCancelled()) return;

  for (const wxString& excluded : run.configuration->sets->exclusions) files.erase(excluded);
}

// --- The classification -----------------------------------------------------------

namespace {

// What the parallel looks found for one file.
struct FileLook {
  enum Kind : uint8_t {
    kNotLooked,        // decided without its attributes
    kSystemExclusion,  // blacklisted
    kLooked,           // data holds its record
    kFailed,           // error holds the failure
  };
  WIN32_FILE_ATTRIBUTE_DATA data;
  DWORD error = 0;
  Kind kind = kNotLooked;
};

// The lists the classification writes at its end. The current and pending
// lists may hold every file of the selection (a first run, a lost state
// database), so they keep their paths compactly.
struct ClassificationLists {
  wxArrayString deleted;
  CompactPathList current;
  CompactPathList pending;
  DevicePathArray journalCleanup;
};

class Classifier {
 public:
  Classifier(const ClassificationRun& run, FileStateStore& states, HistoryEntry& history, RunDetails& details,
             PrepareList& prepare, int64_t& total, int64_t& estimate)
      : m_run(run), m_history(history), m_details(details), m_prepare(prepare), m_total(total),
        m_estimate(estimate) {
    m_pending = states.GetFileSetInState(FileStateStore::kStateToSend);
    m_current = states.GetFileSetInState(FileStateStore::kStateBackedUp);
  }

  // Step 2: the journal's files up to the snapshot; those outside the file
  // set are cleaned up at the end, the others are read when they are met.
  void ReadJournal(const RunFileSet& files) {
    const DevicePathArray changed = m_journal.GetChangedFiles(m_run.snapshotTime);
    for (size_t i = 0; i < changed.GetCount(); ++i) {
      const wxString path = JoinDevicePath(changed[i]);
      if (files.count(path) == 0)
        m_lists.journalCleanup.Add(changed[i]);
      else
        m_changed.emplace(path, changed[i]);
    }
  }

  // The looks that decide nothing yet: safe to run on several threads.
  void Look(const wxString& path, FileLook& look) const {
    if (IsSystemExclusion(path)) {
      look.kind = FileLook::kSystemExclusion;
      return;
    }
    if (m_run.unreachableShares && IsUnderAnyPath(path, *m_run.unreachableShares)) return;
    if (m_current.count(path) != 0 && IsInternalFile(path)) return;
    const wxString* statPath = &path;
    if (m_run.snapshotPaths) {
      const auto snapshot = m_run.snapshotPaths->find(path);
      if (snapshot != m_run.snapshotPaths->end()) statPath = &snapshot->second;
    }
    if (GetFileAttributesExCompat(statPath->wc_str(), GetFileExInfoStandard, &look.data)) {
      look.kind = FileLook::kLooked;
    } else {
      look.kind = FileLook::kFailed;
      look.error = GetLastError();
    }
  }

  // `index` is the file's index in the run's file set.
  void Decide(const wxString& path, const FileLook& look, uint32_t index) {
    m_deciding = index;
    if (look.kind == FileLook::kSystemExclusion) {
      wxLogVerbose("Ignoring '%s' because it is blacklisted.", path);
      m_lists.deleted.Add(path);
      return;
    }
    if (m_run.unreachableShares && IsUnderAnyPath(path, *m_run.unreachableShares)) {
      AddDetail(kDetailUnreachableShare, 0, 0, 0);
      return;
    }
    if (m_current.count(path) != 0)
      DecideTracked(path, look);
    else
      DecideFresh(path, look);
  }

  void Finish() {
    if (!m_lists.journalCleanup.IsEmpty()) {
      try {
        FilterLogUpdater updater;
        updater.ClearChanges(m_lists.journalCleanup, m_run.snapshotTime);
      } catch (const FilterLogUpdaterException& failure) {
        wxLogError("%s", failure.GetMessage());
      }
    }
    if (!m_lists.deleted.IsEmpty()) {
      ConfigDatabase configuration(wxString(), false);
      // Folders left in the selection are found missing again next run.
      static_cast<void>(configuration.DeleteFilesystemFolders(m_lists.deleted));
    }
  }

  // Puts the files gathered for the prepare stage into its list as if each
  // had gone in when decided: by size, behind the entries of its size that
  // were there before, and among this run's in the order decided. Nothing
  // is decided after it, so the sets of the states give their room first:
  // on a first run one of them holds every file.
  void FlushPrepare() {
    m_pending = CompactPathSet();
    m_current = CompactPathSet();
    m_prepare.AddAll(m_toPrepare);
  }

  void WriteStates(FileStateStore& states) {
    // The store logs a failure; a state not written is decided again by
    // the next run's classification.
    static_cast<void>(states.SetFileStates(m_lists.deleted, FileStateStore::kStateLeftSelection, false));
    static_cast<void>(states.SetFileStates(m_lists.current, FileStateStore::kStateBackedUp, false));
    static_cast<void>(states.SetFileStates(m_lists.pending, FileStateStore::kStateToSend, false));
  }

 private:
  // A file the manifest holds as sent: its journal record says what
  // changed since.
  void DecideTracked(const wxString& path, const FileLook& look) {
    if (IsInternalFile(path)) return;
    if (look.kind != FileLook::kLooked) {
      if (ReportFailedLook(path, look)) m_lists.deleted.Add(path);
      return;
    }
    if (look.data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      m_lists.deleted.Add(path);
      return;
    }
    const int64_t size = SizeOf(look.data);
    const int64_t mtime = FileTimeToUnixTime(look.data.ftLastWriteTime);
    CountFile(size);

    ChangeRecord record;
    const auto changed = m_changed.find(path);
    if (changed != m_changed.end()) record = m_journal.GetFileChanges(changed->second, m_run.snapshotTime);

    switch (record.kind) {
      case ChangeRecord::kInPlace:
        if (record.blocks.empty() && record.size == -1) return;  // unchanged
        if (look.data.dwFileAttributes & kFileAttributeEncrypted) break;
        {
          const int64_t patchSize = static_cast<int64_t>(record.blocks.size()) * ChangeRecord::kBlockSize;
          m_total += patchSize;
          m_estimate += UploadEstimate(patchSize, m_run.cipherBlock);
          AddDetail(kDetailChangedBlocks, patchSize, size, mtime);
          AddToPrepare(patchSize);
        }
        return;
      case ChangeRecord::kMovedAway:
        // The file was deleted or moved away and one is at its path again:
        // whatever it is now, its content is new, never a patch on the old.
      case ChangeRecord::kCreatedOrUnknown:
      case ChangeRecord::kCreatedAgain:
      default:
        break;
    }
    SendWhole(size, mtime);
  }

  // A file the manifest may or may not hold: it is compared with the
  // manifest's newest version.
  void DecideFresh(const wxString& path, const FileLook& look) {
    if (look.kind != FileLook::kLooked) {
      if (IsInternalFile(path)) return;
      if (ReportFailedLook(path, look)) m_lists.deleted.Add(path);
      return;
    }
    const DWORD attributes = look.data.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      const DevicePath device = SplitDevicePath(path);
      if (!device.device.empty()) m_lists.journalCleanup.Add(device);
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return;

    const int64_t size = SizeOf(look.data);
    const int64_t mtime = FileTimeToUnixTime(look.data.ftLastWriteTime);
    CountFile(size);
    if (m_pending.count(path) == 0) m_lists.pending.push_back(path);

    const bool resend = m_run.rebase || (m_run.rollback && m_run.rollback->count(path) != 0);
    if (!resend && m_run.manifest && m_run.manifest->QueryFile(path, 0)) {
      const std::unique_ptr<PatchInfo> newest = m_run.manifest->GetPatchInfo(path, 0);
      if (newest && static_cast<int64_t>(newest->GetMTime()) >= mtime &&
          newest->GetFileSize() == PaddedSize(size, m_run.cipherBlock)) {
        if (IsNotUncPath(path)) m_lists.current.push_back(path);
        return;
      }
    }
    SendWhole(size, mtime);
  }

  // Logs the failure; true when the file is missing and so goes on the
  // deleted list.
  bool ReportFailedLook(const wxString& path, const FileLook& look) {
    wxLogVerbose("Stat failed on '%s': %d", path, static_cast<int>(look.error));
    if (IsMissing(look.error)) return true;
    wxLogWarning("Skipping '%s' this run: its attributes can't be read (%d); it stays in the backup.", path,
                 static_cast<int>(look.error));
    return false;
  }

  void SendWhole(int64_t size, int64_t mtime) {
    m_total += size;
    m_estimate += UploadEstimate(size, m_run.cipherBlock);
    AddDetail(kDetailWholeFile, size, size, mtime);
    AddToPrepare(size);
  }

  void AddToPrepare(int64_t size) { m_toPrepare.emplace_back(size, m_deciding); }

  void CountFile(int64_t size) {
    m_history.files += 1;
    m_history.size += size;
  }

  // The detail of the file being decided.
  void AddDetail(int32_t flags, int64_t patchSize, int64_t fileSize, int64_t mtime) {
    std::lock_guard<std::mutex> lock(m_details.lock);
    // The files come in path order, the map's own: a new record goes last.
    HistoryDetail& detail = m_details.map.AddAt(m_deciding);
    detail.flags = flags;
    detail.patchSize = patchSize;
    detail.fileSize = fileSize;
    detail.modificationTime = mtime;
  }

  const ClassificationRun& m_run;
  HistoryEntry& m_history;
  RunDetails& m_details;
  PrepareList& m_prepare;
  int64_t& m_total;
  int64_t& m_estimate;
  CompactPathSet m_pending;
  CompactPathSet m_current;
  ChangesDatabase m_journal;
  // The file set's files the journal names, with the journal's own name.
  std::unordered_map<wxString, DevicePath, StringHash> m_changed;
  ClassificationLists m_lists;
  // The files for the prepare stage, (size, index in the run's file set),
  // in the order decided, until FlushPrepare puts them in its list: small,
  // as the list may take every file of the selection.
  std::vector<std::pair<int64_t, uint32_t>> m_toPrepare;
  // The index in the run's file set of the file Decide decides.
  uint32_t m_deciding = 0;
};

}  // namespace

void ClassifyFiles(const ClassificationRun& run, const RunFileSet& files, FileStateStore& states,
                   HistoryEntry& history, RunDetails& details, PrepareList& prepare, int64_t& total,
                   int64_t& estimate) {
  // The details and the prepare list name their files by the set.
  details.map.UseNames(files);
  prepare.UsePaths(files);
  Classifier classifier(run, states, history, details, prepare, total, estimate);
  classifier.ReadJournal(files);

  // In path order, so equal sizes reach the prepare list in that order.
  const std::vector<uint32_t> order = files.SortedIndexes();

  // The exclusion trees are built on first use; build them here, before
  // the looks ask from several threads.
  if (!order.empty()) IsSystemExclusion(files.At(order.front()));

  const size_t threads = GetSelectionThreadCount();
  std::vector<FileLook> looks;
  // The piece's paths as texts, made by the looking threads.
  std::vector<wxString> piece;
  for (size_t pieceBegin = 0; pieceBegin < order.size(); pieceBegin += kPieceSize) {
    const size_t pieceEnd = std::min(order.size(), pieceBegin + kPieceSize);
    looks.assign(pieceEnd - pieceBegin, FileLook());
    piece.resize(pieceEnd - pieceBegin);
    ForEachSlice(pieceEnd - pieceBegin, threads, kMinimumPerThread, [&](size_t, size_t begin, size_t end) {
      // Every look of the slice translates its path at this one moment.
      const platform::DriveMapScope drives;
      for (size_t i = begin; i < end; ++i) {
        piece[i] = files.At(order[pieceBegin + i]);
        classifier.Look(piece[i], looks[i]);
      }
    });
    for (size_t i = pieceBegin; i < pieceEnd; ++i) {
      if (IsCurrentThreadCancelled()) {
        classifier.FlushPrepare();
        return;
      }
      classifier.Decide(piece[i - pieceBegin], looks[i - pieceBegin], order[i]);
    }
  }
  classifier.FlushPrepare();
  if (IsCurrentThreadCancelled()) return;
  classifier.Finish();
  classifier.WriteStates(states);
}
