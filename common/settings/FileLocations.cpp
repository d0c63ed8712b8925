#include "common/settings/FileLocations.h"

#include "common/foundation/OemResources.h"
#include "common/foundation/OwnerOnlySecurity.h"
#include "common/foundation/ProgramFileName.h"
#include "common/foundation/RegistryKey.h"
#include "common/foundation/ThreadLogNull.h"
#include "common/foundation/VolumeTable.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsLogTexts.h"
#include "common/settings/SettingsSection.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/messages.h"
#include "platform/resources.h"
#include "platform/scoped.h"

#include <wx/log.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The temporary-name counter runs from 1 to this value and starts again.
constexpr int32_t kTempNameLimit = 0x6FFFFFFF;

constexpr DWORD kCurrentDirectoryLength = 1000;
constexpr UINT kWindowsDirectoryLength = MAX_PATH;

std::atomic<int32_t> g_tempNameCounter{0};

// The cached directories, filled on first use; a directory that did not
// exist is not kept, so the next call looks again.
struct CachedDirectory {
  std::mutex lock;
  wxString directory;
};
CachedDirectory g_dataDirectory;
CachedDirectory g_configDirectory;

// The process-wide temporary-directory list. Readers take a copy under the
// lock; the list is replaced whole by InitTempDirs and shrinks when a
// directory turns out to be gone.
std::mutex g_tempDirsLock;
TempDirList g_tempDirs;

bool EndsWithBackslash(const wxString& text) { return !text.empty() && text.Last() == '\\'; }

wxString WithBackslash(const wxString& text) { return EndsWithBackslash(text) ? text : text + "\\"; }

bool IsExistingDirectory(const wxString& path) {
  const DWORD attributes = GetFileAttributesW(path.wc_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

wxString CurrentDirectory(DWORD length) {
  std::vector<wchar_t> buffer(length, L'\0');
  const DWORD answer = GetCurrentDirectoryW(length, buffer.data());
  if (answer == 0 || answer >= length) return wxString();
  return wxString(buffer.data(), answer);
}

wxString WindowsDirectory() {
  wchar_t buffer[kWindowsDirectoryLength] = {};
  const UINT answer = GetWindowsDirectoryW(buffer, kWindowsDirectoryLength);
  if (answer == 0 || answer >= kWindowsDirectoryLength) return wxString();
  return wxString(buffer, answer);
}

// The data or configuration directory: the root value when the machine
// product key has a non-empty one, else `defaultName` below the working
// directory; then its long form, which is empty while it does not exist.
wxString ComputeDirectory(const wxString& valueName, const wxString& defaultName) {
  RegistryKey key(GetMachineRegistryPath());
  wxString directory;
  if (key.Exists(RegistryKey::Read) && key.HasValue(valueName) && key.QueryStringValue(valueName, directory) &&
      EndsWithBackslash(directory))
    directory.RemoveLast();
  // An empty value is no directory: taking it would put every file at the
  // root of the drive.
  if (directory.empty()) {
    const wxString current = CurrentDirectory(kCurrentDirectoryLength);
    if (current.empty()) return wxString();
    directory = WithBackslash(current) + defaultName;
  }
  return GetLongPath(directory);
}

wxString CachedOrComputed(CachedDirectory& cache, const wxString& valueName, const wxString& defaultName) {
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.directory.empty()) cache.directory = ComputeDirectory(valueName, defaultName);
  return cache.directory;
}

wxString ProductPrefix() { return GetOemCodeName(); }

// --- The user and the private directories -----------------------------------

wxString SidText(std::vector<BYTE> sid) {
  if (sid.empty()) return wxString();
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid.data(), &text)) return wxString();
  const wxString result(text);
  LocalFree(text);
  return result;
}

// The name of this program's private directory below a temporary
// directory: per program, so that the service's cleaning never touches the
// configurator's files, and per user, so that one user's directory never
// stands in another's way.
wxString PrivateDirectoryName() {
  const wxString sid = SidText(EffectiveUserSid());
  if (sid.empty()) return wxString();
  return ProductPrefix() + "-" + GetProgramFileName() + "-" + sid;
}

// Whether the existing entry is a plain directory of the calling user that
// nobody else may enter: the only entry of its access list is the owner's,
// with every right.
bool IsPrivateDirectory(const wxString& directory) {
  const DWORD attributes = GetFileAttributesW(directory.wc_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  std::vector<BYTE> user = EffectiveUserSid();
  if (user.empty()) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(directory.wc_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const platform::LocalMemory<> freer(descriptor);
  if (!owner || !dacl || !EqualSid(owner, user.data()) || dacl->AceCount != 1) return false;
  ACCESS_ALLOWED_ACE ace;
  std::memcpy(&ace, reinterpret_cast<const BYTE*>(dacl) + sizeof(ACL), sizeof ace);
  constexpr DWORD kAll = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE;
  return ace.Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (ace.Mask & kAll) == kAll;
}

// The private directory below a temporary directory (which ends in a
// backslash), made or checked; empty, with an error line, when it can't be
// used.
wxString EnsurePrivateDirectory(const wxString& tempDirectory) {
  const wxString name = PrivateDirectoryName();
  if (name.empty()) {
    wxLogError(settings_text::kPrivateDirFailed, name, tempDirectory, static_cast<int>(GetLastError()));
    return wxString();
  }
  const wxString directory = tempDirectory + name;
  OwnerOnlySecurity security(GENERIC_ALL);
  if (security.Get() && CreateDirectoryW(directory.wc_str(), security.Get())) return directory + "\\";
  const DWORD error = GetLastError();
  if (!security.Get() || error != ERROR_ALREADY_EXISTS) {
    wxLogError(settings_text::kPrivateDirFailed, name, tempDirectory, static_cast<int>(error));
    return wxString();
  }
  // Someone, perhaps this program earlier, made it: it is used only when it
  // is this user's alone.
  if (!IsPrivateDirectory(directory)) {
    wxLogError(settings_text::kTempDirRefused, tempDirectory, directory);
    return wxString();
  }
  return directory + "\\";
}

// --- Temporary names ----------------------------------------------------------

// The next number for a temporary name: 1 up to the limit, then 1 again.
int32_t NextTempNumber() {
  const int32_t number = ++g_tempNameCounter;
  if (number == kTempNameLimit) g_tempNameCounter.store(0);
  return number;
}

bool PassesDeviceTest(const TempDirEntry& entry, const wxString& exclusionDevice, bool sameDevice) {
  if (exclusionDevice.empty()) return true;
  return sameDevice ? entry.device == exclusionDevice : entry.device != exclusionDevice;
}

bool PassesSpaceTest(const TempDirEntry& entry, int64_t minimumFree) {
  if (minimumFree == -1) return true;
  ULARGE_INTEGER available = {};
  if (!GetDiskFreeSpaceExW(entry.directory.wc_str(), &available, nullptr, nullptr)) return true;
  return static_cast<int64_t>(available.QuadPart) - GetTempExtra() >= minimumFree;
}

// Drops the directory from the process-wide list as it is now (another
// thread may have dropped others meanwhile).
void DropFromProcessList(const wxString& directory) {
  std::lock_guard<std::mutex> guard(g_tempDirsLock);
  TempDirList kept;
  for (const TempDirEntry& entry : g_tempDirs)
    if (entry.directory != directory) kept.push_back(entry);
  g_tempDirs.swap(kept);
}

}  // namespace

wxString GetDataPathValueName() { return "DataPath"; }

wxString GetConfigPathValueName() { return "ConfigPath"; }

wxString GetDataFilePath(int kind) {
  const wxString directory = CachedOrComputed(g_dataDirectory, GetDataPathValueName(), "Data");
  if (directory.empty()) return wxString();
  switch (kind) {
    case kDataStateDatabase: return directory + "\\state.dat";
    case kDataProgramLog: return directory + "\\" + ProductPrefix() + ".log";
    case kDataChangeJournal: return directory + "\\changes.dat";
    case kDataFilterLog: return directory + "\\filter_raw.log";
    case kDataScanCache: return directory + "\\cache.dat";
    case kDataSetMap: return directory + "\\simple.map";
    case kDataDirectory: return directory;
    case kDataManifest: return directory + "\\manifest.dat";
    case kDataNetwork: return directory + "\\network.dat";
    default: return wxString();
  }
}

wxString GetConfigFilePath(int kind) {
  const wxString directory = CachedOrComputed(g_configDirectory, GetConfigPathValueName(), "Config");
  if (directory.empty()) return wxString();
  switch (kind) {
    case kConfigDatabase: return directory + "\\conf.dat";
    case kConfigKeyFile: return directory + "\\" + ProductPrefix() + "key.dat";
    case kConfigKeyEnc: return directory + "\\" + ProductPrefix() + "key.enc";
    case kConfigDirectory: return directory;
    default: return wxString();
  }
}

wxString GetFilterRulesFilePath(int kind) {
  wxString windows = WindowsDirectory();
  if (EndsWithBackslash(windows)) windows.RemoveLast();
  switch (kind) {
    case kFilterRulesFile: return windows + "\\" + ProductPrefix() + ".flt";
    case kFilterBlacklistFile: return windows + "\\" + ProductPrefix() + ".blk";
    case kFilterWindowsDirectory: return windows;
    default: return wxString();
  }
}

wxString GetConfigApplication() {
  RegistryKey key(GetMachineRegistryPath());
  wxString application;
  if (!key.Exists(RegistryKey::Read) || !key.HasValue("ConfigApplication") ||
      !key.QueryStringValue("ConfigApplication", application))
    return wxString();
  return application;
}

TempDirList CollectTempDirs() {
  ThreadLogNull quiet;
  RegistryKey options(GetMachineRegistryPath() + "\\options");
  TempDirList result;
  wxArrayString listed;
  if (options.QueryMultiStringValue("tempdir", listed)) {
    for (const wxString& directory : listed) {
      if (!IsExistingDirectory(directory)) continue;
      const wxString device = SplitDevicePath(directory).device;
      if (device.empty()) continue;
      bool known = false;
      for (const TempDirEntry& entry : result) known = known || entry.device == device;
      if (!known) result.push_back(TempDirEntry{directory, device, wxString()});
    }
  }
  if (!result.empty()) return result;

  wxString single;
  if (options.QueryStringValue("tempdir", single) && IsExistingDirectory(single))
    return {TempDirEntry{single, wxString(), wxString()}};

  std::vector<wchar_t> temp(32768, L'\0');
  const DWORD tempLength = GetEnvironmentVariableW(L"TEMP", temp.data(), static_cast<DWORD>(temp.size()));
  if (tempLength > 0 && tempLength < temp.size()) {
    const wxString directory(temp.data(), tempLength);
    if (IsExistingDirectory(directory)) return {TempDirEntry{directory, wxString(), wxString()}};
  }

  const wxString windows = WindowsDirectory();
  if (!windows.empty()) {
    const wxString directory = WithBackslash(windows) + "Temp";
    if (IsExistingDirectory(directory)) return {TempDirEntry{directory, wxString(), wxString()}};
  }

  const wxString current = CurrentDirectory(MAX_PATH);
  if (!current.empty() && IsExistingDirectory(current)) return {TempDirEntry{current, wxString(), wxString()}};

  return {TempDirEntry{".\\", wxString(), wxString()}};
}

void InitTempDirs() {
  TempDirList result;
  for (TempDirEntry entry : CollectTempDirs()) {
    const wxString longForm = GetLongPath(entry.directory);
    // Gone since it was collected: an empty long form would put the files
    // at the root of the drive.
    if (longForm.empty()) {
      wxLogError(settings_text::kTempDirDropped, entry.directory, static_cast<int>(GetLastError()));
      continue;
    }
    const wxString privateDirectory = EnsurePrivateDirectory(WithBackslash(longForm));
    if (privateDirectory.empty()) continue;
    entry.directory = privateDirectory;
    wxLogMessage(settings_text::kUsingTempDir, entry.directory);
    result.push_back(entry);
  }
  std::lock_guard<std::mutex> guard(g_tempDirsLock);
  g_tempDirs.swap(result);
}

TempDirList GetTempDirs() {
  std::lock_guard<std::mutex> guard(g_tempDirsLock);
  return g_tempDirs;
}

wxString GetFirstTempDir() {
  std::lock_guard<std::mutex> guard(g_tempDirsLock);
  return g_tempDirs.empty() ? wxString() : g_tempDirs.front().directory;
}

TempDirList MakeTempDirList(const std::map<wxString, wxString>& directories) {
  TempDirList result;
  for (const auto& item : directories) {
    if (!IsExistingDirectory(item.first)) continue;
    const wxString device = SplitDevicePath(item.first).device;
    if (device.empty()) continue;
    bool known = false;
    for (const TempDirEntry& entry : result) known = known || entry.device == device;
    if (!known) result.push_back(TempDirEntry{item.first, device, item.second});
  }
  return result;
}

bool RemoveDatabaseCompanions(const wxString& path) {
  bool removed = true;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const wxString companion = path + suffix;
    if (DeleteFileW(companion.wc_str())) continue;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) removed = false;
  }
  return removed;
}

void DeleteDatabaseFile(const wxString& path) {
  if (path.empty()) return;
  DeleteFileW(path.wc_str());
  // Best effort, as the deletion of the file itself.
  static_cast<void>(RemoveDatabaseCompanions(path));
}

wxString MakeTempFileName(const wxString& exclusionDevice, bool sameDevice, int64_t minimumFree, TempDirList* list,
                          wxString* seedDeviceId) {
  const bool processWide = list == nullptr;
  TempDirList inUse = processWide ? GetTempDirs() : *list;
  wxString exclusion = exclusionDevice;
  bool same = sameDevice;
  for (;;) {
    std::vector<const TempDirEntry*> candidates;
    for (const TempDirEntry& entry : inUse)
      if (PassesDeviceTest(entry, exclusion, same) && PassesSpaceTest(entry, minimumFree)) candidates.push_back(&entry);
    if (candidates.empty()) {
      if (exclusion.empty()) return wxString();
      exclusion.clear();
      same = false;
      continue;
    }

    wxString gone;
    while (gone.empty()) {
      const int32_t number = NextTempNumber();
      const TempDirEntry& chosen = *candidates[static_cast<size_t>(number) % candidates.size()];
      const wxString name = wxString::Format("%s%s_%d", chosen.directory, ProductPrefix(), number);
      if (seedDeviceId) *seedDeviceId = chosen.seedDeviceId;
      // Made here, exclusively: the name is the caller's, and a link put in
      // its place is never followed.
      HANDLE file = CreateFileW(name.wc_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        // A process killed while it held a database under this name may
        // have left its rollback journal (or write-ahead files) beside
        // it: SQLite would play such a journal into the caller's new
        // database, or refuse a read-only open of it. A name whose
        // leftovers can't go is passed over.
        if (RemoveDatabaseCompanions(name)) return name;
        DeleteFileW(name.wc_str());
        continue;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      if (error != ERROR_PATH_NOT_FOUND) {
        wxLogError(settings_text::kTempFileFailed, name, static_cast<int>(error));
        return wxString();
      }
      wxLogError(settings_text::kTempDirDropped, chosen.directory, static_cast<int>(error));
      gone = chosen.directory;
    }

    TempDirList kept;
    for (const TempDirEntry& entry : inUse)
      if (entry.directory != gone) kept.push_back(entry);
    if (processWide) DropFromProcessList(gone);
    if (kept.empty()) return wxString();
    inUse.swap(kept);
    exclusion.clear();
    same = false;
  }
}

void CleanTempDirs() {
  const wxString pattern = wxString::Format("%s_*.*", ProductPrefix());
  for (const TempDirEntry& entry : GetTempDirs()) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((entry.directory + pattern).wc_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      // No leftovers is no failure.
      if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;
      wxLogError(settings_text::kCleanFailed);
      return;
    }
    do {
      DeleteFileW((entry.directory + found.cFileName).wc_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
}

void SetTempNameCounterForTesting(int32_t value) { g_tempNameCounter.store(value); }

void ForgetDirectoriesForTesting() {
  for (CachedDirectory* cached : {&g_dataDirectory, &g_configDirectory}) {
    std::lock_guard<std::mutex> guard(cached->lock);
    cached->directory.clear();
  }
}
