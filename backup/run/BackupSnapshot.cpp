#include "backup/run/BackupSnapshot.h"

#include "backup/run/RunLogTexts.h"
#include "common/foundation/VolumeTable.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SelectionTree.h"
#include "common/state/ScanCache.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/vss.h"

#include <wx/log.h>
#include <wx/wxsqlite3.h>

#include <algorithm>
#include <set>

namespace {

// Leaves COM at the end of the scope of a thread that entered it.
struct ComScope {
  ComScope() = default;
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() { CoUninitialize(); }
};

constexpr const wchar_t* kVssRoot = L"VSS";
constexpr size_t kWriterStart = 4;     // after "VSS\"
constexpr size_t kWriterLength = 36;   // the GUID text
constexpr size_t kComponentStart = 41;  // after the writer's backslash
// The state of a selection node with nothing selected below it.
constexpr int32_t kNothingSelected = 0x200;

// "VSS\????????-????-????-????-????????????\?*": the root, a GUID-shaped
// writer id and a component path of at least one character.
bool IsSelectionEntry(const wxString& path) {
  if (path.length() <= kComponentStart) return false;
  if (!path.Left(kWriterStart).IsSameAs(L"VSS\\", false)) return false;
  if (path[kWriterStart + kWriterLength] != '\\') return false;
  for (size_t i : {8u, 13u, 18u, 23u})
    if (path[kWriterStart + i] != '-') return false;
  return true;
}

// A GUID text in one form: lower case, without braces.
wxString GuidKey(const wxString& text) {
  wxString key = text.Lower();
  if (key.StartsWith("{") && key.EndsWith("}")) key = key.Mid(1, key.length() - 2);
  return key;
}

bool ParsesAsGuid(const wxString& text) {
  const wxString key = GuidKey(text);
  if (key.length() != kWriterLength) return false;
  for (size_t i = 0; i < key.length(); ++i) {
    const wxUniChar c = key[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !wxIsxdigit(c)) return false;
  }
  return true;
}

void Broadcast(BroadcastQueue* queue, int32_t code) {
  if (queue) PushBroadcastMessage(*queue, std::make_unique<PipeMessage>(code));
}

std::unique_ptr<VssSession> NewSession(const VssSessionFactory& makeSession) {
  return makeSession ? makeSession() : std::make_unique<VssSession>();
}

// Adds every selected writer's components: the listed ones, or the whole
// writer for an empty list.
void AddSelections(VssSession& session, const VssSelectionMap& selections, bool addVolumes, bool backedUp) {
  for (const auto& writer : selections) {
    if (writer.second.empty()) {
      session.AddWriterComponents(writer.first, addVolumes, backedUp);
      continue;
    }
    for (const wxString& component : writer.second)
      session.AddComponentByName(writer.first, component, addVolumes, backedUp);
  }
}

// Without backup-set support for the system state, the sets that select
// something of it are removed (last to first, so the indexes stay valid)
// and the file list of the scan cache is emptied with them.
void RemoveSystemStateSets(ConfigurationStore& configuration) {
  if (!configuration.sets) return;
  BackupSetList& sets = configuration.sets->sets;
  bool removed = false;
  for (size_t i = sets.size(); i-- > 0;) {
    if (sets[i].vssSelection.GetState(kVssRoot) == kNothingSelected) continue;
    sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(i));
    removed = true;
  }
  if (!removed) return;
  // The store logs a failed save; the next run removes the sets again.
  static_cast<void>(configuration.Save());
  ScanCache cache;
  cache.SetVssFiles(VssFileList());
}

}  // namespace

VssSelectionMap CollectVssSelections(const ConfigurationStore& configuration, bool selected, bool unselected) {
  VssSelectionMap map;
  // Writers some set takes whole: a component another set names adds
  // nothing to them (it would otherwise narrow the writer to it).
  std::set<wxString> whole;
  if (!configuration.sets) return map;
  for (const BackupSet& set : configuration.sets->sets) {
    if (!(set.selected ? selected : unselected)) continue;
    for (const SelectionEntry& entry : set.vssSelection.GetEntries(kVssRoot, kListLeaves)) {
      if (!IsSelectionEntry(entry.path)) continue;
      const wxString writer = entry.path.Mid(kWriterStart, kWriterLength);
      const wxString component = entry.path.Mid(kComponentStart);
      std::vector<wxString>& list = map[writer];
      if (component == "*") {
        list.clear();
        whole.insert(writer);
      } else if (!whole.count(writer)) {
        list.push_back(component);
      }
    }
  }
  return map;
}

RunSnapshot TakeSnapshot(ConfigurationStore& configuration, BroadcastQueue* broadcast,
                         const std::function<void()>& stopVssFileListBuild, const VssSessionFactory& makeSession) {
  if (stopVssFileListBuild) stopVssFileListBuild();
  if (!GetOpenFile()) return RunSnapshot();
  return MakeSnapshot(configuration, broadcast, makeSession);
}

RunSnapshot MakeSnapshot(ConfigurationStore& configuration, BroadcastQueue* broadcast,
                         const VssSessionFactory& makeSession) {
  RunSnapshot snapshot;
  Broadcast(broadcast, PipeCode::kSnapshotStarted);
  std::unique_ptr<VssSession> session = NewSession(makeSession);
  auto fail = [&](const char* message) {
    if (message) wxLogError(message);
    session.reset();
    snapshot.failed = true;
  };
  if (!session->InitializeForBackup()) {
    fail(run_text::kVssInitFailed);
  } else {
    const VssSelectionMap selected = CollectVssSelections(configuration, true, false);
    bool selectComponents = false;
    if (GetVssBackupSetSupport()) {
      std::set<wxString> gathered;
      for (const wxString& id : session->GetWriterIds()) gathered.insert(GuidKey(id));
      for (const auto& writer : selected) {
        if (ParsesAsGuid(writer.first) && gathered.count(GuidKey(writer.first))) selectComponents = true;
      }
    } else {
      RemoveSystemStateSets(configuration);
    }

    if (!session->StartSnapshotSet(selectComponents)) {
      fail(run_text::kSnapshotSetFailed);
    } else {
      if (selectComponents) {
        AddSelections(*session, selected, false, true);
        if (GetVssScan()) {
          // The writers chosen serve this snapshot even when the store can't
          // keep them; the next run chooses again.
          if (!GetForceSets() && session->SelectSystemStateWriters(configuration))
            static_cast<void>(configuration.Save());
          // The unselected sets' components join the snapshot without the
          // backed-up mark, so their file list can be built from it.
          AddSelections(*session, CollectVssSelections(configuration, false, true), false, false);
        }
      }
      for (const wxString& mountPath : GetFixedMountPaths()) session->AddVolumeToSnapshotSet(mountPath);
      if (!session->DoSnapshotSet()) {
        if (selectComponents) session->ReportWriterFailures(run_text::kSnapshotFailure);
        fail(nullptr);
      } else if (selectComponents) {
        session->ReportWriterFailures(run_text::kPostSnapshot);
        session->CollectComponentFiles(configuration, snapshot.componentFiles);
      }
    }
  }
  snapshot.session = std::move(session);
  Broadcast(broadcast, PipeCode::kSnapshotDone);
  return snapshot;
}

bool BuildVssFileList(bool onlyWhenChanged, const VssSessionFactory& makeSession) {
  std::unique_ptr<ConfigurationStore> configuration;
  try {
    configuration = std::make_unique<ConfigurationStore>(false);
  } catch (const wxSQLite3Exception& e) {
    wxLogError(run_text::kVssListNoConfiguration, e.GetMessage());
    return false;
  }
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(com)) {
    wxLogError(run_text::kComInitForListFailed, static_cast<int>(com));
    return false;
  }
  // Declared before the session, so the session is gone before the thread
  // leaves COM.
  const ComScope comScope;
  std::unique_ptr<VssSession> session = NewSession(makeSession);
  if (!session->InitializeForBackup()) {
    wxLogError(run_text::kListInitFailed);
    return false;
  }
  bool changed = false;
  if (!GetForceSets() && session->SelectSystemStateWriters(*configuration)) {
    // As for the snapshot: the writers chosen serve this list all the same.
    static_cast<void>(configuration->Save());
    changed = true;
  }
  SetVssScanning(2);

  bool built = false;
  if (!onlyWhenChanged || changed) {
    const VssSelectionMap all = CollectVssSelections(*configuration, true, true);
    if (!all.empty()) {
      if (!session->StartSnapshotSet(true)) {
        wxLogError(run_text::kListStartFailed);
      } else {
        // The components bring their own volumes: the list needs no other.
        AddSelections(*session, all, true, true);
        if (!session->DoSnapshotSet()) {
          wxLogError(run_text::kListFinishFailed);
        } else {
          ScanCache cache;
          EnumerateVssSetContents(cache, *session, *configuration);
          built = true;
        }
      }
    }
  }
  // The scanning mark is not left behind by a build that did not finish.
  if (!built) SetVssScanning(0);
  return built;
}

void EnumerateVssSetContents(ScanCache& cache, VssSession& session, const ConfigurationStore& configuration) {
  wxLogMessage(run_text::kEnumerating);
  const std::map<wxString, uint16_t> owners = session.MapComponentPathsToSets(configuration);
  const BackupSetList* sets = configuration.sets ? &configuration.sets->sets : nullptr;
  VssFileList rows;
  for (const VssComponentRef& component : session.GetComponents()) {
    if (!component.selected) continue;
    const auto owner = owners.find(L"VSS\\" + component.writerId + L"\\" + component.path);
    if (owner == owners.end() || !sets || owner->second >= sets->size()) continue;
    VssComponentFileList files;
    session.ResolveSnapshotFiles(component, files);
    if (IsCurrentThreadCancelled()) return;
    for (const VssComponentFile& file : files) {
      wxString directory = file.liveDirectory;
      if (!directory.EndsWith(L"\\")) directory += L"\\";
      rows.push_back(VssFileEntry{(*sets)[owner->second].guid, directory + file.fileName, file.size});
    }
  }
  cache.SetVssFiles(rows);
  SetVssScan(false);
  SetVssScanning(0);
}
