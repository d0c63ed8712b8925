// The two scans that walk the selected folders and record what they find in
// the scan cache.
//
// Both scans work from a list of paths that grows while it is processed:
// the selection roots first, then every folder met on the way. A folder is
// listed with FindFirstFileW / FindNextFileW, and each entry's find record
// goes to the provider, so a caching provider answers the rule evaluation
// that follows without touching the disk again. A folder that reads as a
// reparse point is a symbolic link (or a junction, or a folder mount):
// it is never listed, so a walk never leaves the selected trees and a link
// loop ends at once. Drive roots are walked whatever they read as.
#include "common/state/BackupSetScan.h"

#include "common/foundation/StatMachine.h"
#include "common/foundation/VolumeTable.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/SystemExclusions.h"
#include "common/state/ScanCache.h"
#include "platform/files.h"
#include "platform/scoped.h"

#include <wx/datetime.h>

#include <deque>
#include <functional>
#include <vector>

namespace {

// The file-system scan writes its paths in batches of this size plus one.
constexpr size_t kFsBatchLimit = 25000;

// Holds the provider's lock for one pass of a scan.
class ProviderLock {
 public:
  explicit ProviderLock(StatMachine* provider) : m_provider(provider) { m_provider->Lock(); }
  ~ProviderLock() { m_provider->Unlock(); }
  ProviderLock(const ProviderLock&) = delete;
  ProviderLock& operator=(const ProviderLock&) = delete;

 private:
  StatMachine* const m_provider;
};

// A folder that must not be listed: a link to a directory, a junction or a
// folder mount, all of which read as reparse points. A drive's root is
// listed even when the directory the drive stands for is reached through a
// link.
bool IsLinkedFolder(const wxString& path, DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !IsDriveRoot(path);
}

bool IsDotName(const wchar_t* name) { return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)); }

// Lists the folder (path + "\*"), handing every entry but "." and ".." to
// the provider and then to `visit` with its full path and its attributes.
// A folder that can't be listed gives nothing.
void ListFolder(const wxString& path, StatMachine* provider,
                const std::function<void(const wxString& child, DWORD attributes)>& visit) {
  WIN32_FIND_DATAW entry;
  const wxString pattern = path + L"\\*";
  const HANDLE find = FindFirstFileW(pattern.wc_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  platform::ScopedFind closer(find);
  wxString child;
  do {
    if (IsDotName(entry.cFileName)) continue;
    child = path;
    child += L'\\';
    child += entry.cFileName;
    provider->Store(child, &entry);
    visit(child, entry.dwFileAttributes);
  } while (FindNextFileW(find, &entry));
}

bool AnySetSelects(const std::vector<const BackupSet*>& sets, const wxString& path) {
  for (const BackupSet* set : sets) {
    if (set->IsSelected(path)) return true;
  }
  return false;
}

// The first set that may take files and takes the file, or null.
const BackupSet* SetTakingFile(const std::vector<const BackupSet*>& sets, const wxString& path,
                               StatMachine* provider) {
  for (const BackupSet* set : sets) {
    if (!set->excluded && set->IncludesFile(path, provider)) return set;
  }
  return nullptr;
}

// The walk of a set scan: every file below the start folders, each folder
// listed once. False when the thread was asked to stop; what was found is
// then of no use.
bool WalkSetFolders(const std::vector<const BackupSet*>& sets, std::vector<wxString>& work, StatMachine* provider,
                    std::deque<wxString>& found, int32_t* fileCount) {
  const auto addFile = [&](const wxString& path) {
    found.push_back(path);
    if (fileCount != nullptr) ++*fileCount;
  };
  StringHashSet visited;
  ProviderLock lock(provider);
  // Indexes, not iterators: listing a folder appends to the list.
  for (size_t i = 0; i < work.size(); ++i) {
    const wxString path = work[i];
    if (visited.count(path) == 0 && !IsMountPoint(path) && !IsSystemExclusion(path)) {
      visited.insert(path);
      const DWORD attributes = provider->Stat(path)->dwFileAttributes;
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // An excepted subfolder is met in its parent's listing; it is
        // listed itself only when some set selects it.
        if (!IsLinkedFolder(path, attributes) && AnySetSelects(sets, path)) {
          ListFolder(path, provider, [&](const wxString& child, DWORD childAttributes) {
            if (childAttributes & FILE_ATTRIBUTE_DIRECTORY)
              work.push_back(child);
            else if (childAttributes != 0)
              addFile(child);
          });
        }
      } else if (attributes != 0) {
        addFile(path);
      }
    }
    if (IsCurrentThreadCancelled()) return false;
  }
  return true;
}

}  // namespace

// --- The set scan ----------------------------------------------------------------

void ScanBackupSetContents(ConfigurationStore* store, StatMachine* provider, const BackupSet* onlySet,
                           int32_t* fileCount, const PathSet* filter) {
  if (fileCount != nullptr) *fileCount = 0;
  const bool full = onlySet == nullptr && filter == nullptr;

  std::vector<const BackupSet*> sets;
  if (onlySet != nullptr) {
    sets.push_back(onlySet);
  } else {
    for (const BackupSet& set : store->sets->sets) sets.push_back(&set);
  }

  // An excluded set given alone is walked (its files are counted) but
  // takes nothing.
  std::vector<wxString> work;
  for (const BackupSet* set : sets) {
    if (!set->excluded || onlySet != nullptr) {
      for (const SelectionEntry& entry : set->fileSelection.GetAllEntries(kListStored, filter)) {
        if (IsIncludedState(entry.state)) work.push_back(entry.path);
      }
    }
    if (IsCurrentThreadCancelled()) return;
  }

  // A deque grows without copying the paths it holds: a wxArrayString past
  // a few thousand paths grows by a fixed step, copying every path each
  // time, and a vector copies them too when it grows (wxString has no
  // move constructor).
  std::deque<wxString> found;
  if (!WalkSetFolders(sets, work, provider, found, fileCount)) return;

  wxArrayString included;
  included.reserve(found.size());
  for (const wxString& path : found) {
    if (SetTakingFile(sets, path, provider) != nullptr) included.Add(path);
  }

  // A full scan replaces the contents in one transaction, also with
  // nothing, so files that no set takes any more leave the cache and a
  // reader never sees the list half written. The rescan flag is cleared
  // only once the result is recorded.
  if (full) {
    ScanCache cache;
    if (cache.ReplaceSetContents(included) == ScanCache::kResultOk) SetSetScan(false);
  } else if (!included.IsEmpty()) {
    ScanCache cache;
    cache.AddSetContents(included);
  }
}

// --- The file-system scan ------------------------------------------------------

void ConfigurationStore::ScanFilesystemContents(StatMachine* provider, const PathSet* filter) {
  const bool full = filter == nullptr;
  // lastscan tells when the last complete scan began, so it is taken now
  // and written only at the end.
  const wxDateTime began = wxDateTime::Now();

  std::vector<wxString> work;
  for (const SelectionEntry& entry : fileSystem->GetAllEntries(kListEveryNode, filter)) {
    if (IsIncludedState(entry.state)) work.push_back(entry.path);
    if (IsCurrentThreadCancelled()) return;
  }

  ScanCache cache;
  wxArrayString batch;
  bool written = true;
  const auto writeBatch = [&]() {
    if (cache.AddFsContents(batch) != ScanCache::kResultOk) written = false;
    batch.Clear();
  };
  {
    ProviderLock lock(provider);
    for (size_t i = 0; i < work.size(); ++i) {
      const wxString path = work[i];
      const DWORD attributes = provider->Stat(path)->dwFileAttributes;
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!IsLinkedFolder(path, attributes) && !IsMountPoint(path) && !IsSystemExclusion(path) &&
            IsIncludedState(fileSystem->GetState(path))) {
          ListFolder(path, provider, [&](const wxString& child, DWORD childAttributes) {
            if (IsSystemExclusion(child)) return;
            if (childAttributes & FILE_ATTRIBUTE_DIRECTORY) {
              work.push_back(child);
              return;
            }
            batch.Add(child);
            if (batch.GetCount() > kFsBatchLimit) writeBatch();
          });
        }
      } else if (attributes != 0) {
        batch.Add(path);
      }
      // What was written so far stays: the paths are real either way.
      if (IsCurrentThreadCancelled()) return;
    }
  }
  if (!batch.IsEmpty()) writeBatch();

  if (full && written) {
    SetLastScan(began);
    SetFsScan(false);
  }
}
