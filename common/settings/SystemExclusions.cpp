// The default-exclusion and system-exclusion trees, their process-wide
// holders, and the paging-file list.
//
// Both trees are built from what the machine reports at the time: special
// folders, the users' shell folders (with every user's hive loaded for the
// build), registry values, the volume table and the layer's own lists of
// pseudo file systems and state files. Whatever is missing is skipped, and
// the build runs with its thread's log silenced, so a build never fails and
// never logs. A listed path gets state 0x120 and an exception state 0; an
// empty path is never set, since setting it would reset the tree's root.
//
// Order matters within a build: an exception only holds against what was
// listed before it, so the exceptions of the program folders follow their
// listing, and the watched paths of open-file backups come last of all.
#include "common/settings/SystemExclusions.h"

#include "common/foundation/CompatApi.h"
#include "common/foundation/PathMacros.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/UserProfileToken.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/shell.h"
#include "platform/volumes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The last error of EnumPagingFiles when no paging-file list could be read
// (ERROR_BADKEY).
constexpr DWORD kNoPagingFileList = 1010;

// Buffers of SHGetSpecialFolderPathW and GetWindowsDirectoryW, in characters.
constexpr UINT kFolderBufferSize = 260;

const wxString kMemoryManagementKey = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
const wxString kPagingFilesValue = "PagingFiles";
// A paging-file entry that stands for the same file on every drive.
const wxString kAnyDriveRoot = "?:\\";
const wxString kAllDrivesMacro = "%AllDrives%";

// The subfolders of a Local AppData folder where mail and media programs
// keep the user's own data: exceptions to the default exclusion of the
// folder.
const wchar_t* const kLocalAppDataExceptions[] = {
    L"\\Microsoft\\Outlook",
    L"\\Microsoft\\Media Player",
    L"\\Identities",
    L"\\Microsoft\\Windows Mail",
};

// The subfolders of the program folders where finance, mail, handheld and
// database programs keep user data. The 32-bit folder has no Eudora.
const wchar_t* const kProgramFilesExceptions[] = {
    L"\\Intuit\\QuickBooks", L"\\Intuit\\QuickBooks Pro", L"\\Intuit\\Quicken", L"\\Quicken",
    L"\\Qualcomm\\Eudora",   L"\\Palm",                   L"\\palmOne",         L"\\Sony Handheld",
    L"\\Exchsrvr",           L"\\Microsoft\\Exchange Server", L"\\Microsoft SQL Server",
};
const wchar_t* const kProgramFilesX86Exceptions[] = {
    L"\\Intuit\\QuickBooks", L"\\Intuit\\QuickBooks Pro", L"\\Intuit\\Quicken",
    L"\\Quicken",            L"\\Palm",                   L"\\palmOne",
    L"\\Sony Handheld",      L"\\Exchsrvr",               L"\\Microsoft\\Exchange Server",
    L"\\Microsoft SQL Server",
};

// Volume bookkeeping, recycle bins, installer caches and the hibernation
// file, in the root of every fixed volume.
const wchar_t* const kVolumeRootEntries[] = {
    L"System Volume Information", L"RECYCLER", L"$Recycle.Bin", L"$RECYCLE.BIN",
    L"MSOCache",                  L"Config.msi", L"hiberfil.sys",
};
// What Linux keeps in the root of a file system: the checker's lost+found
// and the desktop trash folders (.Trash holds a folder per user, .Trash-<uid>
// is one user's).
const wchar_t* const kLinuxVolumeRootEntries[] = {L"lost+found", L".Trash"};
const wxString kLinuxVolumeTrashPattern = ".Trash-*";
// The user's trash below the Local AppData folder (~/.local/share/Trash).
const wxString kUserTrashSubfolder = "\\Trash";

// Desktop search indexes below a Local AppData folder.
const wchar_t* const kSearchIndexSubfolders[] = {
    L"\\Google\\Google Desktop Search", L"\\X1 Desktop Search",       L"\\Yahoo! Desktop Search",
    L"\\Copernic\\DesktopSearch",       L"\\Copernic\\DesktopSearch2",
};

// Folders that registry values name: key, value, and what follows the
// value's path.
struct RegistryFolder {
  const wchar_t* key;
  const wchar_t* value;
  const wchar_t* suffix;
};
const RegistryFolder kRegistryFolders[] = {
    {L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", L"ActiveXCache", L""},
    {L"HKLM\\Software\\Microsoft\\SchedulingAgent", L"TasksFolder", L""},
    {L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service\\Recording", L"RecordPath",
     L"\\TempRec"},
};
const RegistryFolder kPrefetchFolder = {
    L"HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters",
    L"RootDirPath", L""};

const wxString kLocalAppData = "Local AppData";
const wxString kSearchDataSubfolder = "\\Microsoft\\Search";

typedef BOOL (*EnumPageFilesFunction)(PENUM_PAGE_FILE_CALLBACKW callback, LPVOID context);

// The two holders. Readers copy a holder's pointer under the lock, so a
// holder lives on until the last caller that took it has left, even when
// ReleaseExclusionTrees drops it meanwhile; the holders are not made on
// demand, so nothing rebuilds them after the program has released them at
// exit.
std::mutex g_holdersLock;
std::shared_ptr<LazySelectionTree> g_systemHolder;
std::shared_ptr<LazySelectionTree> g_defaultHolder;

std::shared_ptr<LazySelectionTree> Holder(const std::shared_ptr<LazySelectionTree>& holder) {
  std::lock_guard<std::mutex> guard(g_holdersLock);
  return holder;
}

SelectionTree* GetFrom(const std::shared_ptr<LazySelectionTree>& holder, bool rebuild, bool peek) {
  const std::shared_ptr<LazySelectionTree> taken = Holder(holder);
  return taken ? taken->Get(rebuild, peek) : nullptr;
}


void SetListed(SelectionTree& tree, const wxString& path) {
  if (!path.empty()) tree.SetState(path, kSelectionIncluded, SelectionChildList(), true);
}

void SetExcepted(SelectionTree& tree, const wxString& path) {
  if (!path.empty()) tree.SetState(path, 0, SelectionChildList(), true);
}

void SetAllListed(SelectionTree& tree, const wxArrayString& paths) {
  for (const wxString& path : paths) SetListed(tree, path);
}

bool IsExistingFolder(const wxString& path) {
  const DWORD attributes = GetFileAttributesW(path.wc_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

wxString WithBackslash(const wxString& path) { return path.empty() || path.Last() == L'\\' ? path : path + L'\\'; }

// A special folder's path; empty when the system has none.
wxString SpecialFolder(int csidl) {
  WCHAR path[kFolderBufferSize] = {};
  if (!SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE)) return wxString();
  return wxString(path);
}

void ListSpecialFolder(SelectionTree& tree, int csidl) { SetListed(tree, SpecialFolder(csidl)); }

// The Windows directory with a trailing backslash; empty when unknown.
wxString WindowsDirectory() {
  WCHAR path[kFolderBufferSize] = {};
  const UINT length = GetWindowsDirectoryW(path, kFolderBufferSize);
  if (length == 0 || length >= kFolderBufferSize) return wxString();
  return WithBackslash(wxString(path, length));
}

// The full paths of the folder's entries (files and folders, hidden ones
// too) whose names match the pattern; `folder` ends with a backslash.
wxArrayString MatchingEntries(const wxString& folder, const wxString& pattern) {
  wxArrayString paths;
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((folder + pattern).wc_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return paths;
  const platform::ScopedFind closer(find);
  do {
    const wxString name(data.cFileName);
    if (name != L"." && name != L"..") paths.Add(folder + name);
  } while (FindNextFileW(find, &data));
  return paths;
}

// The path a registry value names, followed by the suffix; empty when the
// key or the value is missing or the value is empty.
wxString RegistryFolderPath(const RegistryFolder& folder) {
  RegistryKey key(folder.key);
  wxString value;
  if (!key.Exists() || !key.QueryStringValue(folder.value, value) || value.empty()) return wxString();
  return value + folder.suffix;
}

// Lists the program folder and excepts its subfolders that exist.
template <size_t N>
void ListProgramFolder(SelectionTree& tree, int csidl, const wchar_t* const (&exceptions)[N]) {
  const wxString folder = SpecialFolder(csidl);
  if (folder.empty()) return;
  SetListed(tree, folder);
  for (const wchar_t* subfolder : exceptions) {
    if (IsExistingFolder(folder + subfolder)) SetExcepted(tree, folder + subfolder);
  }
}

// One entry of the PagingFiles value: "path", or "path minimum maximum".
wxString PagingFileEntryPath(wxString entry) {
  for (int cut = 0; cut < 2; ++cut) {
    const size_t blank = entry.rfind(L' ');
    if (blank == wxString::npos) break;
    entry.erase(blank);
  }
  return entry;
}

// The paging files the registry names, in order; false when there is no
// list to read.
bool ReadRegistryPagingFiles(wxArrayString& paths) {
  RegistryKey key(kMemoryManagementKey);
  wxArrayString entries;
  if (!key.Exists() || !key.QueryMultiStringValue(kPagingFilesValue, entries) || entries.empty()) return false;
  for (const wxString& entry : entries) {
    const wxString path = PagingFileEntryPath(entry);
    if (path.empty()) continue;
    if (!path.StartsWith(kAnyDriveRoot)) {
      paths.Add(path);
      continue;
    }
    for (const wxString& onDrive : ExpandPathPattern(kAllDrivesMacro + path.substr(kAnyDriveRoot.length())))
      paths.Add(onDrive);
  }
  return true;
}

// What Linux itself keeps out of backups: pseudo file systems, the layer's
// state, the temporary folders, and the trash and checker folders of every
// file system and user.
void AddLinuxSystemExclusions(SelectionTree& tree, const StringHashSet& fixedMountPaths,
                              const wxArrayString& localAppDataFolders) {
  for (const std::wstring& path : platform::GetPseudoFileSystemPaths()) SetListed(tree, wxString(path));
  for (const std::wstring& path : platform::GetPlatformStatePaths()) SetListed(tree, wxString(path));
  for (const std::wstring& path : platform::GetSystemTemporaryPaths()) SetListed(tree, wxString(path));
  for (const wxString& mountPath : fixedMountPaths) {
    if (mountPath.empty()) continue;
    const wxString root = WithBackslash(mountPath);
    for (const wchar_t* entry : kLinuxVolumeRootEntries) SetListed(tree, root + entry);
    SetAllListed(tree, MatchingEntries(root, kLinuxVolumeTrashPattern));
  }
  for (const wxString& folder : localAppDataFolders) {
    if (IsExistingFolder(folder + kUserTrashSubfolder)) SetListed(tree, folder + kUserTrashSubfolder);
  }
}

// Where the paths that open-file backups watch come from; none until a
// program hands its source to InitExclusionTrees.
std::atomic<WatchedPathsSource> g_watchedPaths{nullptr};

// Excepts the paths that open-file backups watch.
void ExceptWatchedPaths(SelectionTree& tree) {
  const WatchedPathsSource source = g_watchedPaths.load();
  if (source == nullptr) return;
  for (const wxString& path : source()) SetExcepted(tree, path);
}

}  // namespace

// --- The default exclusions ---------------------------------------------------

void SelectionTree::AddDefaultExclusions() {
  RefreshVolumeTable();
  ListSpecialFolder(*this, CSIDL_COMMON_ADMINTOOLS);
  for (const wxString name : {"Cookies", "History", "Local Settings"}) SetAllListed(*this, GetShellFolderPaths(name));

  for (const wxString& folder : GetShellFolderPaths(kLocalAppData)) {
    SetListed(*this, folder);
    for (const wchar_t* subfolder : kLocalAppDataExceptions) {
      if (IsExistingFolder(folder + subfolder)) SetExcepted(*this, folder + subfolder);
    }
  }

  for (const wxString name : {"NetHood", "PrintHood", "Recent"}) SetAllListed(*this, GetShellFolderPaths(name));
  for (int csidl : {CSIDL_SYSTEM, CSIDL_WINDOWS, CSIDL_PROGRAM_FILES_COMMON, CSIDL_PROGRAM_FILES_COMMONX86})
    ListSpecialFolder(*this, csidl);
  ListProgramFolder(*this, CSIDL_PROGRAM_FILES, kProgramFilesExceptions);
  ListProgramFolder(*this, CSIDL_PROGRAM_FILESX86, kProgramFilesX86Exceptions);
}

// --- The trees ------------------------------------------------------------------

SelectionTree* BuildDefaultExclusionTree() {
  const ThreadLogNull silence;  // first: loading the hives logs what it can't load
  const ScopedUserRegistryHives hives;
  SelectionTree* tree = new SelectionTree(false, nullptr, false);
  tree->AddDefaultExclusions();
  return tree;
}

SelectionTree* BuildSystemExclusionTree() {
  const ThreadLogNull silence;
  const ScopedUserRegistryHives hives;
  SelectionTree* tree = new SelectionTree(false, nullptr, true);
  RefreshVolumeTable();
  if (!GetGrayList()) tree->AddDefaultExclusions();

  const wxString windows = WindowsDirectory();
  const StringHashSet fixedMountPaths = GetFixedMountPaths();
  for (const wxString& mountPath : fixedMountPaths) {
    if (mountPath.empty()) continue;
    const wxString root = WithBackslash(mountPath);
    for (const wchar_t* entry : kVolumeRootEntries) SetListed(*tree, root + entry);
  }

  // Without a list of paging files there are none to exclude.
  static_cast<void>(EnumPagingFiles(AddPagingFileToTree, tree));

  if (!windows.empty()) {
    const wxString prefetch = RegistryFolderPath(kPrefetchFolder);
    if (!prefetch.empty()) SetListed(*tree, WithBackslash(windows + prefetch));
  }

  for (const wxString variable : {"%TEMP%", "%TMP%"}) SetAllListed(*tree, ExpandPathPattern(variable));
  for (const TempDirEntry& entry : GetTempDirs()) {
    wxString directory = entry.directory;
    if (!directory.empty()) directory.RemoveLast();
    SetListed(*tree, directory);
  }

  if (!windows.empty()) {
    SetListed(*tree, windows + "Temp\\");
    SetListed(*tree, windows + "assembly\\");
    SetAllListed(*tree, MatchingEntries(windows, "$*"));
  }

  SetListed(*tree, GetDataFilePath(kDataDirectory));
  SetListed(*tree, GetConfigFilePath(kConfigDirectory));
  ListSpecialFolder(*tree, CSIDL_BITBUCKET);
  for (const wxString name : {"CD Burning", "Cache"}) SetAllListed(*tree, GetShellFolderPaths(name));
  for (const RegistryFolder& folder : kRegistryFolders) SetListed(*tree, RegistryFolderPath(folder));

  const wxArrayString localAppDataFolders = GetShellFolderPaths(kLocalAppData);
  for (const wxString& folder : localAppDataFolders) {
    for (const wchar_t* subfolder : kSearchIndexSubfolders) {
      if (IsExistingFolder(folder + subfolder)) SetListed(*tree, folder + subfolder);
    }
  }
  const wxString commonAppData = GetCommonFolderPath("common application data");
  if (!commonAppData.empty() && IsExistingFolder(commonAppData + kSearchDataSubfolder))
    SetListed(*tree, commonAppData + kSearchDataSubfolder);

  AddLinuxSystemExclusions(*tree, fixedMountPaths, localAppDataFolders);

  // Last: what open-file backups watch is never a system exclusion, even
  // inside a listed folder.
  ExceptWatchedPaths(*tree);
  return tree;
}

// --- The holders ------------------------------------------------------------------

void InitExclusionTrees(WatchedPathsSource watchedPaths) {
  g_watchedPaths.store(watchedPaths);
  std::shared_ptr<LazySelectionTree> system;
  std::shared_ptr<LazySelectionTree> defaults;
  {
    std::lock_guard<std::mutex> guard(g_holdersLock);
    if (!g_systemHolder) g_systemHolder = std::make_shared<LazySelectionTree>(BuildSystemExclusionTree);
    if (!g_defaultHolder) g_defaultHolder = std::make_shared<LazySelectionTree>(BuildDefaultExclusionTree);
    system = g_systemHolder;
    defaults = g_defaultHolder;
  }
  SetVisibleChildrenExclusions(system.get(), defaults.get());
}

void ReleaseExclusionTrees() {
  // The visible-children count holds bare pointers: it must stop using the
  // holders before they go.
  SetVisibleChildrenExclusions(nullptr, nullptr);
  std::shared_ptr<LazySelectionTree> system;
  std::shared_ptr<LazySelectionTree> defaults;
  {
    std::lock_guard<std::mutex> guard(g_holdersLock);
    system.swap(g_systemHolder);
    defaults.swap(g_defaultHolder);
  }
  // The holders (and the trees they cache) go here, outside the lock, unless
  // a caller still holds one; then they go when it leaves.
}

SelectionTree* GetSystemExclusionTree(bool rebuild, bool peek) { return GetFrom(g_systemHolder, rebuild, peek); }

SelectionTree* GetDefaultExclusionTree(bool rebuild, bool peek) { return GetFrom(g_defaultHolder, rebuild, peek); }

bool IsSystemExclusion(const wxString& path, SelectionTree* tree) {
  if (tree != nullptr) return (tree->GetState(path) & kSelectionSelected) != 0;
  const TreeReference shared(GetSystemExclusionTree(false, false));
  return shared && (shared->GetState(path) & kSelectionSelected) != 0;
}

bool IsNotSystemExclusion(const wxString& path, SelectionTree* tree) { return !IsSystemExclusion(path, tree); }

bool IsDefaultExclusion(const wxString& path) {
  const TreeReference shared(GetDefaultExclusionTree(false, false));
  return shared && (shared->GetState(path) & (kSelectionSelected | kSelectionInherit)) != 0;
}

// --- Paging files -------------------------------------------------------------------

bool EnumPagingFiles(PENUM_PAGE_FILE_CALLBACKW callback, LPVOID context) {
  LoadOptionalApis();
  if (const FARPROC address = GetOptionalApi("EnumPageFilesW")) {
    const auto enumPageFiles = reinterpret_cast<EnumPageFilesFunction>(reinterpret_cast<void (*)()>(address));
    return enumPageFiles(callback, context) != FALSE;
  }

  wxArrayString paths;
  if (!ReadRegistryPagingFiles(paths)) {
    SetLastError(kNoPagingFileList);
    return false;
  }
  for (const wxString& path : paths) {
    if (!callback(context, nullptr, path.wc_str())) break;
  }
  SetLastError(0);
  return true;
}

BOOL AddPagingFileToTree(LPVOID tree, PENUM_PAGE_FILE_INFORMATION /*information*/, LPCWSTR path) {
  if (path != nullptr) SetListed(*static_cast<SelectionTree*>(tree), wxString(path));
  return TRUE;
}
