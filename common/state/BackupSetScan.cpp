// The two scans that walk the selected folders and record what they find in
// the scan cache.
//
// Both scans work from a list of paths that grows while it is processed:
// the selection roots first, then every folder met on the way. A folder is
// read whole in one call (ListDirectoryW), and each entry's record goes to
// the provider, so a caching provider answers the rule evaluation that
// follows without touching the disk again; a provider that keeps nothing
// lets the read skip the files' records (their kinds come from the
// directory), since the rules ask for them only where a rule needs them.
// Both scans list the folders of one level on a few threads at once, a
// window of them at a time, and gather their entries in the level's order.
// A folder that reads as a reparse point is a symbolic link (or a junction,
// or a folder mount): it is never listed, so a walk never leaves the
// selected trees and a link loop ends at once. Drive roots are walked
// whatever they read as.
#include "common/state/BackupSetScan.h"

#include "common/foundation/ParallelWork.h"
#include "common/foundation/PathStorage.h"
#include "common/foundation/StatMachine.h"
#include "common/foundation/VolumeTable.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/BackupSet.h"
#include "common/settings/ConfigurationStore.h"
#include "common/settings/SystemExclusions.h"
#include "common/state/ScanCache.h"
#include "platform/files.h"

#include <wx/datetime.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

// The file-system scan writes its paths in batches of this size plus one.
constexpr size_t kFsBatchLimit = 25000;
// The folders of a level listed at once. A level may hold most folders of
// the tree, and their listings all at once would hold most of its files
// as full paths, memory the allocator keeps once they are gone; enough
// that the listing threads have work, few enough that what waits is small.
constexpr size_t kFoldersListedAtOnce = 256;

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

// One entry of a folder's listing: its full path and its record.
struct ListedEntry {
  wxString path;
  WIN32_FILE_ATTRIBUTE_DATA data;
};
typedef std::vector<ListedEntry> FolderListing;

// The listing flags a provider allows: one that keeps nothing lets the
// walk read only the entries' kinds, so no file is looked at.
DWORD ListingFlagsFor(const StatMachine* provider) {
  return provider->KeepsRecords() ? 0 : LIST_DIRECTORY_TYPES_ONLY;
}

struct ListingContext {
  const wxString* folder;
  FolderListing* entries;
};

void AddListedEntry(void* context, LPCWSTR name, const WIN32_FILE_ATTRIBUTE_DATA* data) {
  ListingContext* listing = static_cast<ListingContext*>(context);
  ListedEntry entry;
  entry.path.reserve(listing->folder->length() + 1 + wcslen(name));
  entry.path = *listing->folder;
  entry.path += L'\\';
  entry.path += name;
  entry.data = *data;
  listing->entries->push_back(std::move(entry));
}

// Hands the listed entry to the provider as a directory enumeration's
// record. The plain file-system provider keeps nothing, so it is spared
// the copy.
void StoreListed(StatMachine* provider, const ListedEntry& entry) {
  if (typeid(*provider) == typeid(ConcreteStatMachine)) return;
  WIN32_FIND_DATAW record;
  std::memcpy(&record, &entry.data, sizeof entry.data);
  record.dwReserved0 = 0;
  record.dwReserved1 = 0;
  const wxString name = entry.path.AfterLast(L'\\');
  const size_t length = std::min<size_t>(name.length(), MAX_PATH - 1);
  std::wmemcpy(record.cFileName, name.wc_str(), length);
  record.cFileName[length] = 0;
  record.cAlternateFileName[0] = 0;
  provider->Store(entry.path, &record);
}

// The folder's entries but "." and ".." in one read; none when it can't be
// listed. Touches no provider, so listings may run on several threads.
FolderListing ReadFolder(const wxString& path, DWORD flags) {
  FolderListing entries;
  ListingContext context{&path, &entries};
  ListDirectoryW(path.wc_str(), flags, AddListedEntry, &context);
  return entries;
}

// The listings of a level's folders, each read when its turn is near: the
// next window of folders is listed on a few threads at once when the walk
// asks for the first of them, so what is held is one window's entries.
class ListingWindow {
 public:
  // `pathOf(f)` is the path of the level's f-th folder to list.
  ListingWindow(size_t folderCount, DWORD flags, std::function<const wxString&(size_t)> pathOf)
      : m_count(folderCount), m_flags(flags), m_threads(GetSelectionThreadCount()), m_pathOf(std::move(pathOf)) {}

  // The listing of the next folder, in the level's order; the caller may
  // take its entries.
  FolderListing& Next() {
    if (m_taken == m_first + m_listings.size()) {
      m_first = m_taken;
      const size_t count = std::min(kFoldersListedAtOnce, m_count - m_first);
      // The window before is spent; its vectors go before the next are read.
      std::vector<FolderListing>(count).swap(m_listings);
      ForEachSlice(count, m_threads, 4, [&](size_t, size_t begin, size_t end) {
        for (size_t f = begin; f < end; ++f) m_listings[f] = ReadFolder(m_pathOf(m_first + f), m_flags);
      });
    }
    return m_listings[m_taken++ - m_first];
  }

  // Lets go of the listing Next gave last.
  void Release() { FolderListing().swap(m_listings[m_taken - 1 - m_first]); }

 private:
  const size_t m_count;
  const DWORD m_flags;
  const size_t m_threads;
  const std::function<const wxString&(size_t)> m_pathOf;
  std::vector<FolderListing> m_listings;
  size_t m_first = 0;  // the folder of m_listings[0]
  size_t m_taken = 0;  // the folders Next gave
};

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

// One folder (or start path) of a set scan's walk, with its attributes
// when the listing that found it gave them.
struct WalkItem {
  wxString path;
  DWORD attributes = 0;
  bool known = false;
};

// The walk of a set scan: every file below the start folders, each folder
// listed once. The walk goes level by level: the folders of one level are
// listed on a few threads at once (a window at a time, ListingWindow), and
// what they hold is gathered in the level's order, so the files come in the
// order a walk of one folder at a time gives them (start paths, then their
// folders' contents, and so on).
// False when the thread was asked to stop; what was found is then of no
// use.
bool WalkSetFolders(const std::vector<const BackupSet*>& sets, const std::vector<wxString>& starts,
                    StatMachine* provider, CompactPathList& found, int32_t* fileCount) {
  const auto addFile = [&](const wxString& path) {
    found.push_back(path);
    if (fileCount != nullptr) ++*fileCount;
  };
  const DWORD flags = ListingFlagsFor(provider);
  StringHashSet visited;
  ProviderLock lock(provider);

  std::vector<WalkItem> level;
  for (const wxString& start : starts) level.push_back(WalkItem{start, 0, false});
  while (!level.empty()) {
    // What each item of the level is: a file found, a folder to list, or
    // nothing. Decided in order, as `visited` grows with it.
    enum Outcome : uint8_t { kNothing, kFile, kFolder };
    std::vector<Outcome> outcomes(level.size(), kNothing);
    std::vector<size_t> folders;
    for (size_t i = 0; i < level.size(); ++i) {
      WalkItem& item = level[i];
      // A folder a listing found is a mount point only when it reads as a
      // reparse point; a start path is asked.
      const bool mountPoint = item.known ? (item.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                                               IsMountPoint(item.path)
                                         : IsMountPoint(item.path);
      if (visited.count(item.path) != 0 || mountPoint || IsSystemExclusion(item.path)) continue;
      visited.insert(item.path);
      const DWORD attributes = item.known ? item.attributes : provider->Stat(item.path)->dwFileAttributes;
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        // An excepted subfolder is met in its parent's listing; it is
        // listed itself only when some set selects it.
        if (!IsLinkedFolder(item.path, attributes) && AnySetSelects(sets, item.path)) {
          outcomes[i] = kFolder;
          folders.push_back(i);
        }
      } else if (attributes != 0) {
        outcomes[i] = kFile;
      }
    }
    if (IsCurrentThreadCancelled()) return false;

    ListingWindow listings(folders.size(), flags,
                           [&](size_t f) -> const wxString& { return level[folders[f]].path; });
    std::vector<WalkItem> next;
    for (size_t i = 0; i < level.size(); ++i) {
      if (outcomes[i] == kFile) {
        addFile(level[i].path);
      } else if (outcomes[i] == kFolder) {
        for (ListedEntry& entry : listings.Next()) {
          StoreListed(provider, entry);
          const DWORD attributes = entry.data.dwFileAttributes;
          if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            next.push_back(WalkItem{std::move(entry.path), attributes, true});
          else if (attributes != 0)
            addFile(entry.path);
        }
        listings.Release();
        // A stop ends the walk after the folder whose entries went on.
        if (IsCurrentThreadCancelled()) return false;
      }
    }
    if (IsCurrentThreadCancelled()) return false;
    level.swap(next);
  }
  return true;
}

// The found files that some set takes, in the order found. A provider
// that asks the file system every time is stood in for by one of the same
// kind per thread, so the rules' looks spread over a few threads; any
// other provider answers on this thread alone.
CompactPathSet FilesSetsTake(const std::vector<const BackupSet*>& sets, const CompactPathList& found,
                             StatMachine* provider) {
  const bool parallel = typeid(*provider) == typeid(ConcreteStatMachine);
  const size_t threads = parallel ? GetSelectionThreadCount() : 1;
  std::vector<uint8_t> taken(found.size(), 0);
  ForEachSlice(found.size(), threads, 1024, [&](size_t, size_t begin, size_t end) {
    ConcreteStatMachine own;
    StatMachine* asking = parallel ? &own : provider;
    for (size_t i = begin; i < end; ++i) taken[i] = SetTakingFile(sets, found[i], asking) != nullptr;
  });
  CompactPathSet included;
  included.reserve(static_cast<size_t>(std::count(taken.begin(), taken.end(), uint8_t{1})));
  for (size_t i = 0; i < found.size(); ++i) {
    if (taken[i]) included.InsertBytes(found.Bytes(i));
  }
  return included;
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

  // The walk's files and then the ones the sets take, kept compactly (a
  // set may hold millions of files); the walk's list goes before the cache
  // is written. A path found twice is recorded once.
  CompactPathSet included;
  {
    CompactPathList found;
    if (!WalkSetFolders(sets, work, provider, found, fileCount)) return;
    included = FilesSetsTake(sets, found, provider);
  }

  // A full scan replaces the contents in one transaction, also with
  // nothing, so files that no set takes any more leave the cache and a
  // reader never sees the list half written. The rescan flag is cleared
  // only once the result is recorded.
  if (full) {
    ScanCache cache;
    if (cache.ReplaceSetContents(included) == state_result::kResultOk) SetSetScan(false);
  } else if (!included.empty()) {
    ScanCache cache;
    // The cache logs a failure; an added scan clears no flag that would
    // have to wait for it.
    static_cast<void>(cache.AddSetContents(included));
  }
}

// --- The file-system scan ------------------------------------------------------

void ScanFilesystemContents(ConfigurationStore& store, StatMachine* provider, const PathSet* filter) {
  const bool full = filter == nullptr;
  // lastscan tells when the last complete scan began, so it is taken now
  // and written only at the end.
  const wxDateTime began = wxDateTime::Now();

  std::vector<wxString> work;
  for (const SelectionEntry& entry : store.fileSystem->GetAllEntries(kListEveryNode, filter)) {
    if (IsIncludedState(entry.state)) work.push_back(entry.path);
    if (IsCurrentThreadCancelled()) return;
  }

  ScanCache cache;
  wxArrayString batch;
  bool written = true;
  const auto writeBatch = [&]() {
    if (cache.AddFsContents(batch) != state_result::kResultOk) written = false;
    batch.Clear();
  };
  const auto addFile = [&](const wxString& path) {
    batch.Add(path);
    if (batch.GetCount() > kFsBatchLimit) writeBatch();
  };
  {
    // The walk goes level by level, as a queue of folders would take them:
    // each level's items are judged in order on this thread, the folders
    // among them listed on a few threads at once, and their entries taken
    // in the level's order, so the files come in the order of a walk of
    // one folder at a time.
    const DWORD flags = ListingFlagsFor(provider);
    ProviderLock lock(provider);
    std::vector<wxString> level;
    level.swap(work);
    while (!level.empty()) {
      enum Outcome : uint8_t { kNothing, kFile, kFolder };
      std::vector<Outcome> outcomes(level.size(), kNothing);
      std::vector<size_t> folders;
      for (size_t i = 0; i < level.size(); ++i) {
        const wxString& path = level[i];
        const DWORD attributes = provider->Stat(path)->dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
          if (!IsLinkedFolder(path, attributes) && !IsMountPoint(path) && !IsSystemExclusion(path) &&
              IsIncludedState(store.fileSystem->GetState(path))) {
            outcomes[i] = kFolder;
            folders.push_back(i);
          }
        } else if (attributes != 0) {
          outcomes[i] = kFile;
        }
      }
      if (IsCurrentThreadCancelled()) return;

      ListingWindow listings(folders.size(), flags, [&](size_t f) -> const wxString& { return level[folders[f]]; });
      std::vector<wxString> next;
      for (size_t i = 0; i < level.size(); ++i) {
        if (outcomes[i] == kFile) {
          addFile(level[i]);
        } else if (outcomes[i] == kFolder) {
          for (const ListedEntry& entry : listings.Next()) {
            StoreListed(provider, entry);
            if (IsSystemExclusion(entry.path)) continue;
            if (entry.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
              next.push_back(entry.path);
            else
              addFile(entry.path);
          }
          listings.Release();
        }
        // What was written so far stays: the paths are real either way.
        if (IsCurrentThreadCancelled()) return;
      }
      level.swap(next);
    }
  }
  if (!batch.IsEmpty()) writeBatch();

  if (full && written) {
    SetLastScan(began);
    SetFsScan(false);
  }
}
