/*
 * Drives a shadow-copy backup from the requester's side. InitializeForBackup binds the interface,
 * reads the writers' metadata into m_writers and gathers their status; StartSnapshotSet,
 * AddComponent or AddVolumeToSnapshotSet, DoSnapshotSet and BackupComplete then follow in that
 * order. m_snapshots holds the volumes of the set: an entry is made when a volume is added and
 * gets its properties after the snapshot, for GetSnapshotTime and GetSnapshotPath to read.
 * Asynchronous operations go through RunAsync, which leaves their result in m_lastVssResult. A
 * separate function at the end clears expired restore staging directories.
 */
#include "backup/vss/VssSession.h"

#include "backup/vss/VssLogTexts.h"
#include "common/foundation/DataHelpers.h"
#include "common/foundation/OemResources.h"
#include "common/foundation/VolumeTable.h"
#include "common/foundation/WorkerThread.h"
#include "common/settings/FileLocations.h"
#include "common/settings/OptionsSettings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/resources.h"
#include "platform/system.h"
#include "platform/volumes.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <set>

namespace {

constexpr const wchar_t* kVssApiModule = L"vssapi.dll";
// The folder's name below the configuration directory.
constexpr const wchar_t* kWritersFolder = L"writers";
// The creators, by the names the interface's module exports them under in
// the current layout first. The third names are the Windows XP module's;
// this layer has no such module, so the legacy layout is never chosen.
const char* const kBackupComponentsCreators[] = {
    "CreateVssBackupComponentsInternal",
    "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z",
    "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z",
};
// Tried in this order, like the list above; the first name the module exports is taken.
const char* const kExamineWriterMetadataCreators[] = {
    "CreateVssExamineWriterMetadataInternal",
    "?CreateVssExamineWriterMetadata@@YAJPEAGPEAPEAVIVssExamineWriterMetadata@@@Z",
    "?CreateVssExamineWriterMetadata@@YGJPAGPAPAVIVssExamineWriterMetadata@@@Z",
};

// The waits poll in steps of 250 ms for at least 30 seconds.
constexpr DWORD kPollStepMs = 250;
constexpr int32_t kMinimumTimeoutSeconds = 30;
// GetVolumeNameForVolumeMountPointW and GetVolumePathNameW buffers.
constexpr DWORD kPathBuffer = MAX_PATH;
// Turns a difference of creation timestamps into seconds for the log: 25,000,000 units are 2.5 s.
constexpr double kFileTimeUnitsPerSecond = 1e7;
// File times count 100-nanosecond steps.
constexpr uint64_t kFileTimeUnitsPerDay = 24ull * 60 * 60 * 10000000ull;

// VSS_WRITER_STATE, by value.
const char* const kWriterStateNames[] = {
    "VSS_WS_UNKNOWN",
    "VSS_WS_STABLE",
    "VSS_WS_WAITING_FOR_FREEZE",
    "VSS_WS_WAITING_FOR_THAW",
    "VSS_WS_WAITING_FOR_POST_SNAPSHOT",
    "VSS_WS_WAITING_FOR_BACKUP_COMPLETE",
    "VSS_WS_FAILED_AT_IDENTIFY",
    "VSS_WS_FAILED_AT_PREPARE_BACKUP",
    "VSS_WS_FAILED_AT_PREPARE_SNAPSHOT",
    "VSS_WS_FAILED_AT_FREEZE",
    "VSS_WS_FAILED_AT_THAW",
    "VSS_WS_FAILED_AT_POST_SNAPSHOT",
    "VSS_WS_FAILED_AT_BACKUP_COMPLETE",
    "VSS_WS_FAILED_AT_PRE_RESTORE",
    "VSS_WS_FAILED_AT_POST_RESTORE",
    "VSS_WS_FAILED_AT_BACKUPSHUTDOWN",
};

// The table covers 0 to 15, so 15 gives its last name and 16 is printed as "(16)".
wxString WriterStateName(int32_t state) {
  if (state >= 0 && static_cast<size_t>(state) < sizeof(kWriterStateNames) / sizeof(kWriterStateNames[0]))
    return kWriterStateNames[state];
  return wxString::Format(vss_text::kUnknownWriterState, static_cast<int>(state));
}

// An export, back in its own type from the generic one GetProcAddress
// hands out (through void (*)(), which stands for any function).
template <typename Function>
Function Bind(HMODULE module, const char* name) {
  // A name the module does not export stays null through both casts; LoadVssApi relies on that to
  // try the next name.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// HRESULT is signed while the log texts print it with %08x, which takes an unsigned value.
unsigned Hex(HRESULT result) { return static_cast<unsigned>(result); }

// Releases an interface pointer when it goes.
template <typename Interface>
class Released {
 public:
  Released() = default;
  explicit Released(Interface* pointer) : m_pointer(pointer) {}
  ~Released() {
    if (m_pointer) m_pointer->Release();
  }
  // A copy would hold the same reference and release it a second time.
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  // For out-parameters of interface calls. It must be used while the object is still empty, since
  // a pointer already held would be overwritten without being released.
  Interface** Receive() { return &m_pointer; }
  Interface* Get() const { return m_pointer; }
  Interface* operator->() const { return m_pointer; }
  // Hands the pointer on without releasing it.
  Interface* Take() {
    // Once the member is null the destructor has nothing to release, and the caller owns the
    // reference.
    Interface* pointer = m_pointer;
    m_pointer = nullptr;
    return pointer;
  }

 private:
  Interface* m_pointer = nullptr;
};

// A system string taken over: its text copied, the string freed.
wxString TakeString(BSTR text) {
  // A call that had no text to give leaves null, which becomes an empty string.
  if (!text) return wxString();
  wxString copy(text);
  SysFreeString(text);
  return copy;
}

// Comparing raw bytes works because a GUID has no padding: 4 + 2 + 2 + 8 bytes make up its 16.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Takes the form without braces, as GuidToString(id, false) returns it. The text is copied because
// the call wants a writable string.
bool ParseGuid(const wxString& text, GUID& guid) {
  std::wstring wide = text.ToStdWstring();
  return UuidFromStringW(reinterpret_cast<RPC_WSTR>(&wide[0]), &guid) == RPC_S_OK;
}

// The name the volume's mount point gives it; the path itself when it is no
// mount point.
wxString VolumeNameForPath(const wxString& path) {
  // The volume name is the key of m_snapshots, so a drive letter and a mounted folder of the same
  // volume meet in one entry. Windows expects the mount point with its trailing backslash.
  wchar_t name[kPathBuffer];
  if (!GetVolumeNameForVolumeMountPointW(path.wc_str(), name, kPathBuffer)) return path;
  return name;
}

// Folds A to Z and nothing else, so the result does not depend on the locale and the order of keys
// built on it stays the same: "C" becomes "c", while an accented capital is left as it is.
wxString FoldAscii(const wxString& text) {
  wxString folded = text;
  for (auto it = folded.begin(); it != folded.end(); ++it) {
    const wxUniChar c = *it;
    if (c >= 'A' && c <= 'Z') *it = wxUniChar(c.GetValue() + ('a' - 'A'));
  }
  return folded;
}

// Texts compared with ASCII letters folded, in the order they came.
class FoldedTextList {
 public:
  void Add(const wxString& text) {
    // The first spelling is kept: after "C:\Db", a later "c:\DB" is dropped.
    if (m_seen.insert(FoldAscii(text)).second) m_texts.push_back(text);
  }
  const std::vector<wxString>& Texts() const { return m_texts; }

 private:
  std::set<wxString> m_seen;
  std::vector<wxString> m_texts;
};

// Collects where a component's files may lie. The alternate location counts as well, so a
// descriptor with path "C:\db" and alternate location "D:\elsewhere" brings both volumes into the
// set.
void AddDescriptorPaths(FoldedTextList& paths, const VssComponentRecord& component) {
  for (const VssFileDescriptorList* list : {&component.files, &component.databaseFiles, &component.logFiles}) {
    for (const VssFileDescriptor& descriptor : *list) {
      paths.Add(descriptor.path);
      if (!descriptor.alternateLocation.empty()) paths.Add(descriptor.alternateLocation);
    }
  }
}

uint64_t AsNumber(const FILETIME& time) {
  // The high part is widened before the shift; shifting a 32-bit value by 32 bits would be
  // undefined.
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Removes a directory tree without following links out of it.
void RemoveTree(const wxString& directory) {
  WIN32_FIND_DATAW entry;
  const wxString pattern = directory + L"\\*";
  HANDLE search = FindFirstFileW(pattern.wc_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const wxString name = entry.cFileName;
      // Following these two would lead back into this directory or up into its parent. The
      // continue still goes through FindNextFileW in the loop's condition, so the search moves on.
      if (name == L"." || name == L"..") continue;
      const wxString path = directory + L"\\" + name;
      const bool isLink = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !isLink) {
        RemoveTree(path);
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A link to a directory is removed itself, and what it points to stays.
        RemoveDirectoryW(path.wc_str());
      } else {
        DeleteFileW(path.wc_str());
      }
    } while (FindNextFileW(search, &entry));
    // The search is closed before the directory is removed, because an open search can keep the
    // directory in use.
    FindClose(search);
  }
  // Anything that could not be deleted above keeps the directory from being empty, and then it
  // stays.
  RemoveDirectoryW(directory.wc_str());
}

}  // namespace

// Names that differ only in the case of ASCII letters count as the same key in a container ordered
// by this.
bool VssVolumeNameLess::operator()(const wxString& a, const wxString& b) const { return FoldAscii(a) < FoldAscii(b); }

// --- Life cycle ------------------------------------------------------------------

VssSession::VssSession() : m_pollSleep([](DWORD milliseconds) { return InterruptibleSleep(milliseconds); }) {}

VssSession::~VssSession() {
  // A set that was started and not taken holds the writers frozen or
  // waiting: it is given back before the interfaces go.
  if (m_setInProgress && m_components) {
    // The flag is true from a successful StartSnapshotSet until DoSnapshotSet has taken the
    // snapshots, so a session dropped in between ends here.
    m_components->AbortBackup();
    m_setInProgress = false;
  }
  for (IVssExamineWriterMetadata* metadata : m_writerMetadata) metadata->Release();
  m_writerMetadata.clear();
  if (m_components) m_components->Release();
  m_components = nullptr;
  // The strings inside the properties were allocated by GetSnapshotProperties. GetSnapshotPath
  // reads one of them, so they are kept until the session goes.
  for (auto& snapshot : m_snapshots) VssFreeSnapshotProperties(&snapshot.second.properties);
}

bool VssSession::LoadVssApi() {
  // The module stays loaded for the life of the process.
  HMODULE module = LoadLibraryW(kVssApiModule);
  if (module == nullptr) {
    wxLogError(vss_text::kApiNotLoaded, static_cast<int>(GetLastError()));
    return false;
  }
  // The fields are put back to their starting values before the creators are looked up, so nothing
  // from an earlier attempt is mixed in.
  m_components = nullptr;
  m_lastVssResult = 0;
  m_legacyLayout = false;
  m_createBackupComponents = nullptr;
  for (const char* name : kBackupComponentsCreators) {
    m_createBackupComponents = Bind<PFN_CreateVssBackupComponentsInternal>(module, name);
    if (m_createBackupComponents) break;
  }
  m_createExamineWriterMetadata = nullptr;
  for (const char* name : kExamineWriterMetadataCreators) {
    m_createExamineWriterMetadata = Bind<PFN_CreateVssExamineWriterMetadataInternal>(module, name);
    if (m_createExamineWriterMetadata) break;
  }
  // One creator alone is not enough: the session counts as bound when both were found.
  if (m_createBackupComponents && m_createExamineWriterMetadata) return true;
  wxLogError(vss_text::kApiNotLinked);
  return false;
}

void VssSession::UseWriterFolders() {
  // The folders the layer starts with hold the writers shipped beside the
  // programs; the configuration directory's own writers come first, so a
  // machine can replace a shipped one.
  static const std::vector<std::wstring> shipped = platform::GetVssWriterFolders();
  // The static list above is read once per process, before the first call of SetVssWriterFolders
  // below. Read again by a later session, it would already contain the configuration folder, and
  // the list would grow with each start.
  std::vector<std::wstring> folders;
  const wxString configuration = GetConfigFilePath(kConfigDirectory);
  // An unknown configuration directory leaves just the shipped folders.
  if (!configuration.empty()) folders.push_back(AppendPath(configuration, kWritersFolder).ToStdWstring());
  folders.insert(folders.end(), shipped.begin(), shipped.end());
  platform::SetVssWriterFolders(folders);
}

// Lets go of the components interface and returns false for the caller to pass on. With the
// pointer null, the later steps refuse to run. Writer records and metadata read so far stay until
// the session is destroyed.
bool VssSession::FailStart() {
  if (m_components) m_components->Release();
  m_components = nullptr;
  return false;
}

bool VssSession::InitializeForBackup() {
  if (!LoadVssApi()) return false;
  UseWriterFolders();
  HRESULT result = m_createBackupComponents(&m_components);
  if (FAILED(result)) {
    // The pointer is cleared so that neither FailStart nor the destructor releases something a
    // failed creator left in it.
    m_components = nullptr;
    wxLogWarning(vss_text::kCreateFailed, Hex(result));
    return false;
  }
  // Null means a new backup document, not one loaded from stored XML.
  result = m_components->InitializeForBackup(nullptr);
  if (FAILED(result)) {
    wxLogWarning(vss_text::kInitializeFailed, Hex(result));
    return FailStart();
  }
  IVssAsync* async = nullptr;
  result = m_components->GatherWriterMetadata(&async);
  // The start insists on a finished operation. A gathering that was cancelled or ran out of time
  // may have reached only some of the writers.
  if (RunAsync(result, async, vss_text::kGatherMetadataFailed) != VSS_S_ASYNC_FINISHED) {
    // RunAsync has already logged an operation that did not start; this line is for one that
    // started and failed while waited for.
    if (SUCCEEDED(result)) wxLogWarning(vss_text::kGatherMetadataWaitFailed, Hex(m_lastVssResult));
    return FailStart();
  }
  UINT count = 0;
  result = m_components->GetWriterMetadataCount(&count);
  if (FAILED(result)) {
    wxLogWarning(vss_text::kMetadataCountFailed, Hex(result));
    return FailStart();
  }
  for (UINT i = 0; i < count; ++i) {
    VSS_ID instanceId;
    Released<IVssExamineWriterMetadata> metadata;
    // A writer whose metadata can't be fetched is passed over and does not stop the session from
    // starting.
    if (FAILED(m_components->GetWriterMetadata(i, &instanceId, metadata.Receive()))) continue;
    // The metadata is kept exactly when AddWriterRecord kept its record, so an index means the
    // same writer in m_writers and m_writerMetadata. Otherwise the wrapper releases it at the end
    // of the round.
    if (AddWriterRecord(metadata.Get())) m_writerMetadata.push_back(metadata.Take());
  }
  result = m_components->SetContext(VSS_CTX_BACKUP);
  // A provider that has only the backup context says so; that is the one
  // wanted.
  if (FAILED(result) && result != E_NOTIMPL) {
    wxLogWarning(vss_text::kSetContextFailed, Hex(result));
    return FailStart();
  }
  // The first status fills in each record's state and failure; a session that can't read it does
  // not start.
  if (GatherWriterStatus()) return true;
  return FailStart();
}

// --- Waits -------------------------------------------------------------------------

int32_t VssSession::WaitForAsync(IVssAsync* async) {
  // A setting below the minimum is raised to it: 10 becomes 30, while 120 stays 120.
  const int32_t seconds = std::max(kMinimumTimeoutSeconds, GetVssTimeout());
  // Widened before the multiplication, since a large number of seconds times 1000 would not fit
  // into 32 bits.
  const int64_t limit = static_cast<int64_t>(seconds) * 1000;
  HRESULT status = VSS_S_ASYNC_PENDING;
  // The time is counted in sleeps, not read from a clock: 30 seconds are 120 polls of 250 ms, and
  // whatever QueryStatus itself takes comes on top.
  for (int64_t elapsed = 0; elapsed < limit; elapsed += kPollStepMs) {
    HRESULT queried = S_OK;
    // Two results come back: whether the question could be asked, and how the operation stands. A
    // failure in either one ends the polling.
    const HRESULT call = async->QueryStatus(&queried, nullptr);
    if (FAILED(call)) {
      status = call;
      break;
    }
    status = queried;
    if (FAILED(status)) break;
    if (status == VSS_S_ASYNC_FINISHED) {
      // The operation has finished, so this does not block; it may still bring a failure, which
      // then replaces the good status.
      const HRESULT waited = async->Wait(INFINITE);
      if (FAILED(waited)) status = waited;
      break;
    }
    // A sleep that returns false was interrupted. The operation is cancelled and the caller gets a
    // code of its own, which tells an interruption from a timeout.
    if (!m_pollSleep(kPollStepMs)) {
      async->Cancel();
      return kVssStopped;
    }
  }
  // Still pending here means the time ran out, as the breaks above leave with another status. The
  // code returned is a success code by sign: callers that test for a negative result go on,
  // callers that ask for VSS_S_ASYNC_FINISHED fail.
  if (status == VSS_S_ASYNC_PENDING) {
    wxLogError(vss_text::kTimeout);
    async->Cancel();
    return VSS_S_ASYNC_CANCELLED;
  }
  if (status != VSS_E_WRITER_INFRASTRUCTURE) return status;
  // The writers' infrastructure was busy; a second wait tells whether the
  // operation got through after all.
  wxLogVerbose(vss_text::kWriterInfrastructure);
  // S_OK or the same infrastructure error from this wait is taken as finished, and another result
  // is returned as it is. The status queried afterwards goes to the log and does not affect the
  // answer.
  const HRESULT waited = async->Wait(INFINITE);
  HRESULT queriedStatus = S_OK;
  const HRESULT queried = async->QueryStatus(&queriedStatus, nullptr);
  wxLogVerbose(vss_text::kWriterInfrastructureResults, Hex(waited), Hex(queried), Hex(queriedStatus));
  return waited == S_OK || waited == VSS_E_WRITER_INFRASTRUCTURE ? VSS_S_ASYNC_FINISHED : waited;
}

int32_t VssSession::RunAsync(HRESULT started, IVssAsync* async, const char* startFailed) {
  // Takes over the caller's reference, so the operation is released on each way out and callers
  // must not use the pointer afterwards.
  Released<IVssAsync> operation(async);
  if (FAILED(started) || !async) {
    wxLogWarning(startFailed, Hex(started));
    // A start that reports success but hands out no operation has nothing to wait for and is
    // recorded as E_POINTER.
    m_lastVssResult = FAILED(started) ? started : E_POINTER;
    return m_lastVssResult;
  }
  m_lastVssResult = WaitForAsync(async);
  return m_lastVssResult;
}

// --- The snapshot set ----------------------------------------------------------------

bool VssSession::StartSnapshotSet(bool selectComponents) {
  // Without a successful InitializeForBackup there is no interface to start a set with.
  if (!m_components) {
    wxLogWarning(vss_text::kNotInitialized);
    return false;
  }
  // Announces a full backup that includes the bootable system state and no partial files.
  // selectComponents tells the writers whether components are chosen one by one. The interface
  // wants this before PrepareForBackup.
  HRESULT result = m_components->SetBackupState(selectComponents, true, VSS_BT_FULL, false);
  m_lastVssResult = result;
  if (FAILED(result)) {
    wxLogWarning(vss_text::kSetBackupStateFailed, Hex(result));
    return false;
  }
  result = m_components->StartSnapshotSet(&m_snapshotSetId);
  m_lastVssResult = result;
  if (FAILED(result)) {
    wxLogWarning(vss_text::kStartSetFailed, Hex(result));
    return false;
  }
  // From here the destructor aborts the set, until DoSnapshotSet has succeeded and cleared the
  // flag.
  m_setInProgress = true;
  return true;
}

bool VssSession::AddVolumeToSnapshotSet(const wxString& mountPath) {
  const wxString name = VolumeNameForPath(mountPath);
  // Several components often lie on one volume, and the interface refuses a volume that is already
  // in the set. A repeated one is therefore answered with success without asking.
  if (m_snapshots.count(name)) return true;
  if (!m_components) return false;
  VSS_ID snapshotId = {};
  // The call takes a pointer to writable characters, hence the copy.
  std::wstring wide = name.ToStdWstring();
  const HRESULT result = m_components->AddToSnapshotSet(&wide[0], GUID_NULL, &snapshotId);
  m_lastVssResult = result;
  if (FAILED(result)) {
    wxLogWarning(vss_text::kAddToSetFailed, Hex(result));
    return false;
  }
  // The entry is made after the interface has accepted the volume, so m_snapshots lists no volume
  // that was refused.
  m_snapshots[name].snapshotId = snapshotId;
  return true;
}

bool VssSession::DoSnapshotSet() {
  if (!m_components) return false;
  // Gives the set back and yields false, so each failure below can end the method in one
  // statement.
  const auto abort = [this] {
    m_components->AbortBackup();
    return false;
  };
  // For these two waits a cancelled operation (its time passed) is no
  // failure: the properties below tell whether the snapshots exist.
  IVssAsync* async = nullptr;
  HRESULT result = m_components->PrepareForBackup(&async);
  if (RunAsync(result, async, vss_text::kPrepareFailed) < 0) {
    if (SUCCEEDED(result)) wxLogWarning(vss_text::kPrepareWaitFailed, Hex(m_lastVssResult));
    return abort();
  }
  async = nullptr;
  result = m_components->DoSnapshotSet(&async);
  if (RunAsync(result, async, vss_text::kDoSnapshotFailed) < 0) {
    if (SUCCEEDED(result)) wxLogWarning(vss_text::kDoSnapshotWaitFailed, Hex(m_lastVssResult));
    return abort();
  }
  // The snapshots have been taken, so the destructor must no longer abort the set. The failures
  // below call abort themselves.
  m_setInProgress = false;
  // This fails when the status can't be gathered. A single writer's own failure is stored in its
  // record for ReportWriterFailures and does not end the backup here.
  if (!GatherWriterStatus()) return abort();
  for (auto& snapshot : m_snapshots) {
    // Fills the record with the creation time and the device name that the two getters below
    // return.
    result = m_components->GetSnapshotProperties(snapshot.second.snapshotId, &snapshot.second.properties);
    if (FAILED(result)) {
      m_lastVssResult = result;
      wxLogWarning(vss_text::kPropertiesFailed, Hex(result));
      return abort();
    }
  }
  return true;
}

int64_t VssSession::GetSnapshotTime(const wxString& path) const {
  // A path asks for the snapshot of that one volume and an empty path for the whole set. In both
  // cases -1 means there is no such snapshot.
  if (!path.empty()) {
    const auto found = m_snapshots.find(VolumeNameForPath(path));
    return found == m_snapshots.end() ? -1 : found->second.properties.m_tsCreationTimestamp;
  }
  if (m_snapshots.empty()) return -1;
  // The latest time stands for the whole set. Two snapshots at 50,000,000 and 80,000,000 give
  // 80,000,000, with a warning about a spread of 3 seconds.
  int64_t latest = m_snapshots.begin()->second.properties.m_tsCreationTimestamp;
  int64_t earliest = latest;
  for (const auto& snapshot : m_snapshots) {
    latest = std::max<int64_t>(latest, snapshot.second.properties.m_tsCreationTimestamp);
    earliest = std::min<int64_t>(earliest, snapshot.second.properties.m_tsCreationTimestamp);
  }
  if (earliest != latest)
    wxLogWarning(vss_text::kTimesSpread, static_cast<double>(latest - earliest) / kFileTimeUnitsPerSecond);
  return latest;
}

wxString VssSession::GetSnapshotPath(const wxString& mountPoint, const wxString& rest) const {
  // The same translation to a volume name as in AddVolumeToSnapshotSet, so the mount point may be
  // written differently than it was when the volume was added.
  const auto found = m_snapshots.find(VolumeNameForPath(mountPoint));
  if (found == m_snapshots.end()) {
    wxLogWarning(vss_text::kVolumeNotInSet, mountPoint);
    return wxString();
  }
  // The device name ends without a backslash, so the rest has to bring its own: a device ending in
  // "ShadowCopy1" and "\db\main.db" give "ShadowCopy1\db\main.db".
  const VSS_PWSZ device = found->second.properties.m_pwszSnapshotDeviceObject;
  return device ? wxString(device) + rest : rest;
}

bool VssSession::BackupComplete(bool succeeded) {
  if (!m_components) return false;
  for (const VssWriterRecord& writer : m_writers) {
    for (const VssComponentRecord& component : writer.components) {
      // A component that is merely included through an ancestor is not in the backup document and
      // can't be reported by itself; one that did not ask for the notice is left out.
      if (!component.added || !component.notifyOnBackupComplete) continue;
      // A writer that can't take the news still hears of the backup's end
      // below.
      m_components->SetBackupSucceeded(writer.instanceId, writer.writerId, static_cast<VSS_COMPONENT_TYPE>(component.type),
                                       component.logicalPath.wc_str(), component.name.wc_str(), succeeded);
    }
  }
  IVssAsync* async = nullptr;
  const HRESULT result = m_components->BackupComplete(&async);
  // A timeout counts as a failure here, unlike in DoSnapshotSet: nothing later would show whether
  // the writers heard of the end.
  if (RunAsync(result, async, vss_text::kBackupCompleteFailed) != VSS_S_ASYNC_FINISHED) {
    if (SUCCEEDED(result)) wxLogWarning(vss_text::kBackupCompleteWaitFailed, Hex(m_lastVssResult));
    return false;
  }
  // Brings the records up to date for a following ReportWriterFailures. The backup is already
  // complete, so the outcome does not change the result.
  static_cast<void>(GatherWriterStatus());
  return true;
}

bool VssSession::GatherWriterStatus() {
  if (!m_components) return false;
  IVssAsync* async = nullptr;
  HRESULT result = m_components->GatherWriterStatus(&async);
  if (RunAsync(result, async, vss_text::kGatherStatusFailed) != VSS_S_ASYNC_FINISHED) {
    if (SUCCEEDED(result)) wxLogWarning(vss_text::kGatherStatusWaitFailed, Hex(m_lastVssResult));
    return false;
  }
  UINT count = 0;
  result = m_components->GetWriterStatusCount(&count);
  // Without a count no status is read.
  if (FAILED(result)) count = 0;
  for (UINT i = 0; i < count; ++i) {
    VSS_ID instanceId = {};
    VSS_ID writerId = {};
    BSTR name = nullptr;
    VSS_WRITER_STATE state = VSS_WS_UNKNOWN;
    HRESULT failure = S_OK;
    result = m_components->GetWriterStatus(i, &instanceId, &writerId, &name, &state, &failure);
    if (FAILED(result)) {
      wxLogWarning(vss_text::kWriterStatusFailed, Hex(result));
      continue;
    }
    // Called to free the string; the record has had its name since the metadata was read.
    TakeString(name);
    for (VssWriterRecord& writer : m_writers) {
      if (!SameGuid(writer.writerId, writerId)) continue;
      // Several instances of one writer class can run at once, so the instance ID normally has to
      // match too. With m_matchWritersByClassOnly the first record of the class takes the status.
      if (!m_matchWritersByClassOnly && !SameGuid(writer.instanceId, instanceId)) continue;
      writer.state = static_cast<int32_t>(state);
      writer.failure = failure;
      // One status belongs to one record.
      break;
    }
  }
  // Frees what the interface gathered for the status calls above; the records hold their own
  // copies.
  m_components->FreeWriterStatus();
  return SUCCEEDED(result);
}

// Logs the writers that matter to this backup and whose last gathered status is a failure, and
// returns true when there were none. It asks the interface nothing, so the answer is as old as the
// last GatherWriterStatus.
bool VssSession::ReportWriterFailures(const wxString& prefix) {
  bool none = true;
  for (const VssWriterRecord& writer : m_writers) {
    // Failure codes are negative HRESULTs; zero and above is success.
    if (!IsWriterInvolved(writer) || writer.failure >= 0) continue;
    wxLogMessage(vss_text::kWriterFailure, prefix, writer.name, WriterStateName(writer.state), Hex(writer.failure));
    none = false;
  }
  return none;
}

wxString VssSession::GetBackupComponentsXml() {
  if (!m_components) return wxString();
  BSTR document = nullptr;
  if (FAILED(m_components->SaveAsXML(&document))) return wxString();
  // The document was allocated for the caller, and TakeString frees it after copying.
  return TakeString(document);
}

wxString VssSession::GetWriterMetadataXml(size_t index) {
  // The index counts the writers that were kept, in the order GetWriterIds lists them.
  if (index >= m_writerMetadata.size()) return wxString();
  BSTR document = nullptr;
  if (FAILED(m_writerMetadata[index]->SaveAsXML(&document))) return wxString();
  return TakeString(document);
}

// --- The writers' metadata ------------------------------------------------------------

bool VssSession::AddWriterRecord(IVssExamineWriterMetadata* metadata) {
  // The record is put into the list first and filled in place, and taken out again if its identity
  // or details can't be read. The reference holds because nothing else is added in the meantime.
  m_writers.emplace_back();
  VssWriterRecord& record = m_writers.back();
  BSTR name = nullptr;
  VSS_USAGE_TYPE usage = VSS_UT_UNDEFINED;
  VSS_SOURCE_TYPE source = VSS_ST_UNDEFINED;
  const HRESULT result = metadata->GetIdentity(&record.instanceId, &record.writerId, &name, &usage, &source);
  if (FAILED(result)) {
    wxLogWarning(vss_text::kCannotIdentifyWriter, Hex(result));
    m_writers.pop_back();
    return false;
  }
  record.name = TakeString(name);
  record.usage = static_cast<int32_t>(usage);
  record.source = static_cast<int32_t>(source);
  if (ReadWriterDetails(metadata, record)) return true;
  m_writers.pop_back();
  return false;
}

// An entry that can't be read is logged and skipped, and the check at the end decides about the
// writer. With three exclude files, one readable entry is enough to keep it; with none readable
// the writer is dropped, and likewise for components.
bool VssSession::ReadWriterDetails(IVssExamineWriterMetadata* metadata, VssWriterRecord& record) {
  UINT includeCount = 0;
  UINT excludeCount = 0;
  UINT componentCount = 0;
  HRESULT result = metadata->GetFileCounts(&includeCount, &excludeCount, &componentCount);
  if (FAILED(result)) {
    wxLogWarning(vss_text::kFileCountsFailed, Hex(result));
    return false;
  }
  for (UINT i = 0; i < excludeCount; ++i) {
    Released<IVssWMFiledesc> descriptor;
    result = metadata->GetExcludeFile(i, descriptor.Receive());
    if (FAILED(result)) {
      wxLogWarning(vss_text::kExcludeFileFailed, Hex(result));
      continue;
    }
    record.excludeFiles.push_back(ReadFileDescriptor(descriptor.Get()));
  }
  for (UINT i = 0; i < componentCount; ++i) {
    Released<IVssWMComponent> component;
    result = metadata->GetComponent(i, component.Receive());
    if (FAILED(result)) {
      wxLogWarning(vss_text::kComponentFailed, Hex(result));
      continue;
    }
    record.components.emplace_back();
    // Without its component info the new record would have no name or type to add it by, so it is
    // removed again.
    if (!ReadComponentInfo(component.Get(), record.components.back())) record.components.pop_back();
  }
  VSS_RESTOREMETHOD_ENUM method = VSS_RME_UNDEFINED;
  BSTR service = nullptr;
  BSTR userProcedure = nullptr;
  VSS_WRITERRESTORE_ENUM writerRestore = VSS_WRE_UNDEFINED;
  bool rebootRequired = false;
  UINT mappings = 0;
  // The restore method is optional: if it can't be read, the record keeps its defaults and the
  // writer stays.
  if (SUCCEEDED(metadata->GetRestoreMethod(&method, &service, &userProcedure, &writerRestore, &rebootRequired,
                                           &mappings))) {
    record.restoreMethod.method = static_cast<int32_t>(method);
    record.restoreMethod.service = TakeString(service);
    record.restoreMethod.userProcedure = TakeString(userProcedure);
    record.restoreMethod.writerRestore = static_cast<int32_t>(writerRestore);
    record.restoreMethod.rebootRequired = rebootRequired;
    for (UINT i = 0; i < mappings; ++i) {
      Released<IVssWMFiledesc> descriptor;
      result = metadata->GetAlternateLocationMapping(i, descriptor.Receive());
      if (FAILED(result)) {
        wxLogWarning(vss_text::kAlternateMappingFailed, Hex(result));
        continue;
      }
      record.alternateMappings.push_back(ReadFileDescriptor(descriptor.Get()));
    }
  }
  // A writer whose lists were there but none of whose entries could be read
  // would be backed up as something it is not.
  return (excludeCount == 0 || !record.excludeFiles.empty()) && (componentCount == 0 || !record.components.empty());
}

bool VssSession::ReadComponentInfo(IVssWMComponent* component, VssComponentRecord& record) {
  PVSSCOMPONENTINFO info = nullptr;
  if (FAILED(component->GetComponentInfo(&info)) || !info) return false;
  record.type = static_cast<int32_t>(info->type);
  // These strings belong to the info structure and are freed with it below, so they are copied
  // here and not passed to TakeString, which would free them as well.
  record.logicalPath = info->bstrLogicalPath ? wxString(info->bstrLogicalPath) : wxString();
  record.name = info->bstrComponentName ? wxString(info->bstrComponentName) : wxString();
  record.caption = info->bstrCaption ? wxString(info->bstrCaption) : wxString();
  record.restoreMetadata = info->bRestoreMetadata;
  record.notifyOnBackupComplete = info->bNotifyOnBackupComplete;
  record.selectable = info->bSelectable;
  // The choices of this backup start out cleared; AddComponent sets them later.
  record.added = record.backUpFiles = record.included = record.addFailed = false;
  record.restoreResult = 0;
  record.restoreFlags = 0;
  // The counts are saved because the structure is gone after FreeComponentInfo, while the file
  // lists are read afterwards.
  const UINT fileCount = info->cFileCount;
  const UINT databaseCount = info->cDatabases;
  const UINT logCount = info->cLogFiles;
  component->FreeComponentInfo(info);
  // The three getters share one signature, so one loop serves them through a pointer to member. A
  // descriptor that can't be fetched is left out without a log line.
  const auto read = [&](UINT count, HRESULT (IVssWMComponent::*get)(UINT, IVssWMFiledesc**),
                        VssFileDescriptorList& list) {
    for (UINT i = 0; i < count; ++i) {
      Released<IVssWMFiledesc> descriptor;
      if (SUCCEEDED((component->*get)(i, descriptor.Receive()))) list.push_back(ReadFileDescriptor(descriptor.Get()));
    }
  };
  read(fileCount, &IVssWMComponent::GetFile, record.files);
  read(databaseCount, &IVssWMComponent::GetDatabaseFile, record.databaseFiles);
  read(logCount, &IVssWMComponent::GetDatabaseLogFile, record.logFiles);
  return true;
}

VssFileDescriptor VssSession::ReadFileDescriptor(IVssWMFiledesc* descriptor) {
  VssFileDescriptor read;
  BSTR text = nullptr;
  if (SUCCEEDED(descriptor->GetFilespec(&text))) read.filespec = TakeString(text);
  // Reset before each call: if one succeeded without setting the text, the previous string would
  // otherwise be copied again and freed twice.
  text = nullptr;
  if (SUCCEEDED(descriptor->GetPath(&text))) read.path = TakeString(text);
  text = nullptr;
  if (SUCCEEDED(descriptor->GetAlternateLocation(&text))) read.alternateLocation = TakeString(text);
  bool recursive = false;
  if (SUCCEEDED(descriptor->GetRecursive(&recursive))) read.recursive = recursive;
  return read;
}

// --- The components of the backup --------------------------------------------------------

bool VssSession::AddComponent(size_t w, size_t c, bool addVolumes, bool backUpFiles) {
  // w counts in m_writers and c in that writer's components.
  if (w >= m_writers.size() || c >= m_writers[w].components.size() || !m_components) return false;
  VssWriterRecord& writer = m_writers[w];
  VssComponentRecord& component = writer.components[c];
  // A component goes into the backup document once. A second call skips that step but can still
  // turn on backUpFiles for it and those below.
  const bool wasAdded = component.added;
  if (!wasAdded) {
    const HRESULT result =
        m_components->AddComponent(writer.instanceId, writer.writerId, static_cast<VSS_COMPONENT_TYPE>(component.type),
                                   component.logicalPath.wc_str(), component.name.wc_str());
    m_lastVssResult = result;
    if (FAILED(result)) {
      wxLogWarning(vss_text::kAddComponentFailed, component.name, writer.name, Hex(result));
      // Remembered so that IsWriterInvolved counts this writer and its failure gets reported,
      // although none of its files may be backed up.
      component.addFailed = true;
      return false;
    }
  }
  component.added = true;
  component.included = true;
  // The flag is only ever raised: a later call with false does not take back an earlier true.
  if (backUpFiles) component.backUpFiles = true;
  // The volumes go into the set with the first adding only: a second one
  // finds them there already.
  const bool collectVolumes = addVolumes && !wasAdded;
  // Paths are gathered from the component and those below it before any volume is added, so one
  // that is named several times is looked up once.
  FoldedTextList paths;
  if (collectVolumes) AddDescriptorPaths(paths, component);
  // The components below take part through this one; the document holds
  // only this one.
  for (size_t j = 0; j < writer.components.size(); ++j) {
    if (j == c || !writer.components.IsAncestorOf(c, j)) continue;
    VssComponentRecord& below = writer.components[j];
    below.included = true;
    if (backUpFiles) below.backUpFiles = true;
    if (collectVolumes) AddDescriptorPaths(paths, below);
  }
  // The writers' own texts: environment variables in them stay unexpanded.
  for (const wxString& path : paths.Texts()) {
    // Receives the mount point the path lies under, with its trailing backslash: "C:\db\logs"
    // gives "C:\" when nothing is mounted deeper.
    wchar_t volume[kPathBuffer];
    if (!GetVolumePathNameW(path.wc_str(), volume, kPathBuffer)) {
      wxLogWarning(vss_text::kNoVolumeForPath, path, static_cast<int>(GetLastError()));
      // A path without a volume is logged and skipped, while a volume the set refuses ends the
      // method with false.
      continue;
    }
    if (!AddVolumeToSnapshotSet(volume)) return false;
  }
  return true;
}

bool VssSession::AddComponentByName(const GUID& writerId, const wxString& name, bool addVolumes, bool backUpFiles) {
  for (size_t w = 0; w < m_writers.size(); ++w) {
    // The first writer with this ID decides: if it lacks the component, further instances of the
    // same writer are not searched.
    if (!SameGuid(m_writers[w].writerId, writerId)) continue;
    const VssComponentList& components = m_writers[w].components;
    for (size_t c = 0; c < components.size(); ++c) {
      // Component names are compared without regard to case.
      if (components[c].name.CmpNoCase(name) == 0) return AddComponent(w, c, addVolumes, backUpFiles);
    }
    wxLogWarning(vss_text::kNoSuchComponent, GuidToString(writerId, false), name);
    return false;
  }
  // No writer has this ID; unlike a missing component, this is not logged.
  return false;
}

bool VssSession::AddWriterComponents(const GUID& writerId, bool addVolumes, bool backUpFiles) {
  for (size_t w = 0; w < m_writers.size(); ++w) {
    // As with a component by name, the first writer with the ID is the one used.
    if (SameGuid(m_writers[w].writerId, writerId)) return AddWriterComponentsAt(w, addVolumes, backUpFiles);
  }
  return false;
}

bool VssSession::AddWriterComponentsAt(size_t w, bool addVolumes, bool backUpFiles) {
  if (w >= m_writers.size()) return false;
  // One failure does not keep the remaining components from being tried; it only turns the result
  // to false. A writer with no eligible component gives true.
  bool allAdded = true;
  for (size_t j = 0; j < m_writers[w].components.size(); ++j) {
    // The components skipped here have a selectable ancestor and take part through it.
    if (!IsComponentEligible(m_writers[w], j)) continue;
    if (!AddComponent(w, j, addVolumes, backUpFiles)) allAdded = false;
  }
  return allAdded;
}

bool VssSession::AddComponentByName(const wxString& writerId, const wxString& component, bool addVolumes,
                                    bool backUpFiles) {
  GUID id;
  // Text that is no GUID is refused here, before a writer is looked for.
  if (!ParseGuid(writerId, id)) return false;
  return AddComponentByName(id, component, addVolumes, backUpFiles);
}

bool VssSession::AddWriterComponents(const wxString& writerId, bool addVolumes, bool backUpFiles) {
  GUID id;
  if (!ParseGuid(writerId, id)) return false;
  return AddWriterComponents(id, addVolumes, backUpFiles);
}

// Decides which components are added by themselves. A selectable one always is; a non-selectable
// one is only when no selectable component lies above it. With a selectable "Db" and a
// non-selectable "Log" below it, just "Db" is added and "Log" follows it; a non-selectable
// component at the top is added itself.
bool VssSession::IsComponentEligible(const VssWriterRecord& writer, size_t k) {
  const VssComponentList& components = writer.components;
  if (k >= components.size()) return false;
  if (components[k].selectable) return true;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i != k && components[i].selectable && components.IsAncestorOf(i, k)) return false;
  }
  return true;
}

// A writer counts when files of at least one of its components are backed up or when adding one
// failed; failures of other writers do not concern this backup.
bool VssSession::IsWriterInvolved(const VssWriterRecord& writer) {
  return std::any_of(writer.components.begin(), writer.components.end(),
                     [](const VssComponentRecord& component) { return component.backUpFiles || component.addFailed; });
}

// --- Steps of the backup-set side ---------------------------------------------------------

bool VssSession::SelectComponentsFromPaths(const BackupSet&, int32_t* writerFailure) {
  if (writerFailure) *writerFailure = 0;
  return false;
}

bool VssSession::SelectSystemStateWriters(ConfigurationStore&) { return false; }
void VssSession::CollectComponentFiles(const ConfigurationStore&, VssComponentFileMap& files) { files.clear(); }

std::vector<wxString> VssSession::GetWriterIds() const {
  std::vector<wxString> ids;
  // Without braces, the form ParseGuid takes, so an ID from this list can be given to the
  // overloads that accept a writer ID as text.
  for (const VssWriterRecord& writer : m_writers) ids.push_back(GuidToString(writer.writerId, false));
  return ids;
}

std::vector<VssComponentRef> VssSession::GetComponents() const { return {}; }
std::map<wxString, uint16_t> VssSession::MapComponentPathsToSets(const ConfigurationStore&) { return {}; }
std::unique_ptr<VssWriterInfo> VssSession::GetWriterInfo() const { return nullptr; }

bool VssSession::ResolveSnapshotFiles(const VssComponentRef&, VssComponentFileList& files) {
  files.clear();
  return false;
}

wxString VssWriterInfo::MapPathToSnapshot(const wxString& path) const {
  wxString mountPoint;
  wxString rest;
  // The path is cut at its mount point, the volume's name is looked up in volumes, and the rest is
  // appended to what is found there. An empty result means that one of these steps had no answer.
  if (!SplitVolumePath(path, mountPoint, rest)) return wxString();
  wchar_t volumeName[MAX_PATH];
  if (!GetVolumeNameForVolumeMountPointW(mountPoint.wc_str(), volumeName, MAX_PATH)) return wxString();
  const auto found = volumes.find(volumeName);
  if (found == volumes.end()) return wxString();
  return found->second + rest;
}

void CleanUpVssRestoreStaging() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The setting's days in file time units: 2 days are 1,728,000,000,000.
  const uint64_t limit = static_cast<uint64_t>(GetVssTempStagingExpiryDays()) * kFileTimeUnitsPerDay;
  const wxString prefix = wxString(GetOemCodeName()) + L"restore_";
  for (const auto& entry : GetTempDirs()) {
    wxString directory = entry.directory;
    // Removed so that "C:\Temp\" and "C:\Temp" lead to the same pattern, with one backslash before
    // the prefix.
    if (directory.EndsWith(L"\\")) directory.RemoveLast();
    WIN32_FIND_DATAW found;
    const wxString pattern = directory + L"\\" + prefix + L"*";
    HANDLE search = FindFirstFileW(pattern.wc_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      // Plain files and links that happen to carry the prefix are left alone. The continue goes on
      // to FindNextFileW in the loop's condition.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
          (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        continue;
      const uint64_t written = AsNumber(found.ftLastWriteTime);
      // The first comparison protects the unsigned subtraction: a directory dated in the future
      // would otherwise wrap round to an enormous age and be deleted. An age of exactly the limit
      // is still kept.
      if (AsNumber(now) > written && AsNumber(now) - written > limit) RemoveTree(directory + L"\\" + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
}
