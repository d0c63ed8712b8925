// The backup-components object, its asynchronous operations and its
// document, over the writers of the writer folders and the providers.
#include "platform/system.h"
#include "platform/unicode.h"
#include "platform/vss.h"
#include "platform/vss_internal.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include <chrono>

namespace {

using platform::vss::AsyncOperation;
using platform::vss::AsyncScript;
using platform::vss::ComponentSpec;
using platform::vss::FileSpec;
using platform::vss::ProviderKind;
using platform::vss::SameGuid;
using platform::vss::SameTextNoCase;
using platform::vss::VolumeSnapshot;
using platform::vss::WriterSpec;

constexpr const char* kDocumentElement = "BACKUP_COMPONENTS";
constexpr const char* kDocumentComponent = "COMPONENT";

// Each provider's id, as GetSnapshotProperties reports it.
const VSS_ID kBtrfsProviderId = {0x6b7a3c1e, 0x2f4d, 0x4b8a, {0x9e, 0x51, 0x0c, 0x3d, 0x7a, 0x12, 0xb4, 0x01}};
const VSS_ID kCopyProviderId = {0x6b7a3c1e, 0x2f4d, 0x4b8a, {0x9e, 0x51, 0x0c, 0x3d, 0x7a, 0x12, 0xb4, 0x02}};
const VSS_ID kScriptedProviderId = {0x6b7a3c1e, 0x2f4d, 0x4b8a, {0x9e, 0x51, 0x0c, 0x3d, 0x7a, 0x12, 0xb4, 0x03}};

// A component named in the backup-components document.
struct DocumentComponent {
  VSS_ID instanceId{};
  VSS_ID writerId{};
  VSS_COMPONENT_TYPE type = VSS_CT_UNDEFINED;
  std::wstring logicalPath;
  std::wstring name;
  bool backupSucceeded = false;
  bool selectedForRestore = false;
  VSS_FILE_RESTORE_STATUS restoreStatus = VSS_RS_UNDEFINED;
};

// A component is identified by writer id, logical path and name, the texts compared without case;
// the instance id and type take no part. A null path or name counts as empty, so a caller may pass
// null for a component that has no logical path.
bool SameComponent(const DocumentComponent& component, const VSS_ID& writerId, LPCWSTR logicalPath,
                   LPCWSTR name) {
  return SameGuid(component.writerId, writerId) &&
         SameTextNoCase(component.logicalPath, logicalPath ? logicalPath : L"") &&
         SameTextNoCase(component.name, name ? name : L"");
}

// Part of the hierarchy of one writer's components: b lies under a when
// b's logical path continues a's after a backslash (an empty one lies
// above every other that is not empty).
bool LiesUnder(const std::wstring& a, const std::wstring& b) {
  // A path no longer than a can't continue it, so a path never lies under itself.
  if (a.size() >= b.size()) return false;
  std::wstring prefix = a;
  // The closing backslash keeps a name that merely starts alike from matching. With a as Data the
  // prefix is Data\, five characters: Data\Logs matches, while Database gives Datab and does not.
  // An empty a stays empty and matches every non-empty b.
  if (!prefix.empty() && prefix.back() != L'\\') prefix += L'\\';
  return SameTextNoCase(b.substr(0, prefix.size()), prefix);
}

// StartSnapshotSet leads from kNone to kStarted, DoSnapshotSet through kTaking to kTaken, kFailed
// or, when scripted, kCancelled. AbortBackup turns any state but kNone into kAborted. Nothing
// leads back to kNone, so one object makes at most one snapshot set.
enum class SnapshotSetState { kNone, kStarted, kTaking, kTaken, kFailed, kCancelled, kAborted };

// A missing attribute reads as empty text. For the yes/no flags in ReadDocument that means false.
std::wstring DocumentAttribute(const wxXmlNode* node, const char* name) {
  wxString value;
  return node->GetAttribute(name, &value) ? value.ToStdWstring() : std::wstring();
}

// Holds one backup or restore session. InitializeForBackup or InitializeForRestore comes first and
// fixes the kind. GatherWriterMetadata fills writers_, which AddComponent searches and
// DoSnapshotSet uses to collect the files to copy; the snapshot methods step state_ forward, and
// SaveAsXML writes the session out for a later InitializeForRestore. Public methods check their
// pointers, let the script answer through Override, and only then lock mutex_ and test the state.
class BackupComponents final : public IVssBackupComponents {
 public:
  // The script is read once and is const afterwards, which is why Override and ScriptFor may use
  // it without holding mutex_.
  BackupComponents() : script_(platform::vss::ReadScript()) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The output is already null here, so a refused interface leaves no stale pointer with the
    // caller. A granted one carries its own reference.
    if (!SameGuid(iid, IID_IUnknown) && !SameGuid(iid, IID_IVssBackupComponents)) return E_NOINTERFACE;
    AddRef();
    *object = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT InitializeForBackup(BSTR) override {
    HRESULT result;
    // A scripted result replaces the whole method, including its effects. If the script answers
    // S_OK here, initialized_ stays false, and a later unscripted SetBackupState still returns
    // VSS_E_BAD_STATE.
    if (Override("InitializeForBackup", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    // InitializeForRestore sets the same flag, so whichever of the two succeeds first rules out
    // the other and any repetition.
    if (initialized_) return VSS_E_BAD_STATE;
    initialized_ = true;
    return S_OK;
  }

  HRESULT SetBackupState(bool selectComponents, bool bootableSystemState, VSS_BACKUP_TYPE backupType,
                         bool partialFileSupport) override {
    HRESULT result;
    if (Override("SetBackupState", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_ || restore_) return VSS_E_BAD_STATE;
    selectComponents_ = selectComponents;
    bootableSystemState_ = bootableSystemState;
    backupType_ = backupType;
    partialFileSupport_ = partialFileSupport;
    return S_OK;
  }

  HRESULT InitializeForRestore(BSTR xml) override {
    HRESULT result;
    if (Override("InitializeForRestore", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_) return VSS_E_BAD_STATE;
    // The null test must come before the string is built from the pointer. A document that can't
    // be read changes no member, so the object stays uninitialized and the call can be tried
    // again.
    if (!xml || !ReadDocument(platform::EncodeUtf8(std::wstring(xml)))) return VSS_E_INVALID_XML_DOCUMENT;
    initialized_ = true;
    restore_ = true;
    return S_OK;
  }

  HRESULT GatherWriterMetadata(IVssAsync** async) override {
    if (!async) return E_POINTER;
    *async = nullptr;
    HRESULT result;
    if (Override("GatherWriterMetadata", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_) return VSS_E_BAD_STATE;
    // The writers are loaded here, before the operation is handed out, so they can be read even
    // while a scripted operation still reports pending. A second call replaces the list.
    writers_ = platform::vss::LoadWriters();
    *async = NewAsync("GatherWriterMetadata", VSS_S_ASYNC_FINISHED);
    return S_OK;
  }

  HRESULT GetWriterMetadataCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    HRESULT result;
    if (Override("GetWriterMetadataCount", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    *count = static_cast<UINT>(writers_.size());
    return S_OK;
  }

  HRESULT GetWriterMetadata(UINT index, VSS_ID* instanceId, IVssExamineWriterMetadata** metadata) override {
    if (!instanceId || !metadata) return E_POINTER;
    *metadata = nullptr;
    HRESULT result;
    if (Override("GetWriterMetadata", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (index >= writers_.size()) return E_INVALIDARG;
    *instanceId = writers_[index].instanceId;
    *metadata = platform::vss::NewWriterMetadata(writers_[index]);
    return S_OK;
  }

  HRESULT FreeWriterMetadata() override {
    HRESULT result;
    if (Override("FreeWriterMetadata", result)) return result;
    // The writers stay loaded, because AddComponent, GetWriterStatus and DoSnapshotSet still read
    // them after the caller has finished with the metadata.
    return S_OK;
  }

  HRESULT AddComponent(VSS_ID instanceId, VSS_ID writerId, VSS_COMPONENT_TYPE componentType, LPCWSTR logicalPath,
                       LPCWSTR componentName) override {
    HRESULT result;
    if (Override("AddComponent", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_ || restore_) return VSS_E_BAD_STATE;
    // The search runs over writers_, so before GatherWriterMetadata has loaded them every
    // component is reported as not found.
    const ComponentSpec* found = FindComponent(writerId, logicalPath, componentName);
    if (!found) return VSS_E_OBJECT_NOT_FOUND;
    for (const DocumentComponent& added : components_)
      if (SameComponent(added, writerId, logicalPath, componentName)) return VSS_E_OBJECT_ALREADY_EXISTS;
    DocumentComponent added;
    added.instanceId = instanceId;
    added.writerId = writerId;
    added.type = componentType;
    // The writer's own spelling is stored instead of the caller's, so a component added as DATA
    // appears in the document as Data if its writer declares it that way.
    added.logicalPath = found->logicalPath;
    added.name = found->name;
    components_.push_back(added);
    return S_OK;
  }

  HRESULT PrepareForBackup(IVssAsync** async) override {
    // The condition runs inside SimpleOperation with mutex_ already held, so it reads the flags
    // directly and must not lock.
    return SimpleOperation("PrepareForBackup", async, [this] { return initialized_ && !restore_; });
  }

  HRESULT AbortBackup() override {
    HRESULT result;
    if (Override("AbortBackup", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    // Without a started set there is nothing to undo and the state stays kNone, so a set can still
    // be started. After a real abort StartSnapshotSet refuses. If a scripted DoSnapshotSet is
    // still pending, its later end finds kAborted and leaves it alone.
    if (state_ != SnapshotSetState::kNone) {
      DeleteSnapshots();
      state_ = SnapshotSetState::kAborted;
    }
    return S_OK;
  }

  HRESULT GatherWriterStatus(IVssAsync** async) override {
    // This loads nothing: GetWriterStatusCount and GetWriterStatus read the list from
    // GatherWriterMetadata, so their indexes match those of GetWriterMetadata, and the count is
    // zero until that list is loaded.
    return SimpleOperation("GatherWriterStatus", async, [this] { return initialized_; });
  }

  HRESULT GetWriterStatusCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    HRESULT result;
    if (Override("GetWriterStatusCount", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    *count = static_cast<UINT>(writers_.size());
    return S_OK;
  }

  HRESULT FreeWriterStatus() override {
    HRESULT result;
    if (Override("FreeWriterStatus", result)) return result;
    return S_OK;
  }

  HRESULT GetWriterStatus(UINT index, VSS_ID* instanceId, VSS_ID* writerId, BSTR* writerName,
                          VSS_WRITER_STATE* state, HRESULT* failure) override {
    if (!instanceId || !writerId || !writerName || !state || !failure) return E_POINTER;
    *writerName = nullptr;
    HRESULT result;
    if (Override("GetWriterStatus", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (index >= writers_.size()) return E_INVALIDARG;
    const WriterSpec& writer = writers_[index];
    *instanceId = writer.instanceId;
    *writerId = writer.writerId;
    *writerName = platform::vss::NewBstr(writer.name);
    *state = VSS_WS_STABLE;
    *failure = S_OK;
    // A writer counts as stable with no failure unless the script names its id. The lookup uses
    // the text form of GuidText, so the script's keys must have that same form.
    const auto scripted = script_.writerStatus.find(platform::vss::GuidText(writer.writerId));
    if (scripted != script_.writerStatus.end()) {
      *state = scripted->second.state;
      *failure = scripted->second.failure;
    }
    return S_OK;
  }

  HRESULT SetBackupSucceeded(VSS_ID, VSS_ID writerId, VSS_COMPONENT_TYPE, LPCWSTR logicalPath, LPCWSTR componentName,
                             bool succeeded) override {
    HRESULT result;
    if (Override("SetBackupSucceeded", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    for (DocumentComponent& added : components_) {
      if (!SameComponent(added, writerId, logicalPath, componentName)) continue;
      added.backupSucceeded = succeeded;
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }

  HRESULT SetSelectedForRestore(VSS_ID writerId, VSS_COMPONENT_TYPE, LPCWSTR logicalPath, LPCWSTR componentName,
                                bool selectedForRestore) override {
    HRESULT result;
    if (Override("SetSelectedForRestore", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    // Restore choices apply only to components read by InitializeForRestore; a backup session is
    // refused even if it holds a matching component.
    if (!restore_) return VSS_E_BAD_STATE;
    for (DocumentComponent& component : components_) {
      if (!SameComponent(component, writerId, logicalPath, componentName)) continue;
      component.selectedForRestore = selectedForRestore;
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }

  HRESULT SaveAsXML(BSTR* xml) override {
    if (!xml) return E_POINTER;
    *xml = nullptr;
    HRESULT result;
    if (Override("SaveAsXML", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_) return VSS_E_BAD_STATE;
    *xml = platform::vss::NewBstr(platform::DecodeUtf8(WriteDocument()));
    // NewBstr may answer null, which is passed on as a lack of memory instead of a success without
    // a document.
    return *xml ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT BackupComplete(IVssAsync** async) override {
    return SimpleOperation("BackupComplete", async, [this] { return initialized_ && !restore_; });
  }

  HRESULT SetFileRestoreStatus(VSS_ID writerId, VSS_COMPONENT_TYPE, LPCWSTR logicalPath, LPCWSTR componentName,
                               VSS_FILE_RESTORE_STATUS status) override {
    HRESULT result;
    if (Override("SetFileRestoreStatus", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!restore_) return VSS_E_BAD_STATE;
    for (DocumentComponent& component : components_) {
      if (!SameComponent(component, writerId, logicalPath, componentName)) continue;
      component.restoreStatus = status;
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }

  HRESULT PreRestore(IVssAsync** async) override {
    return SimpleOperation("PreRestore", async, [this] { return restore_; });
  }

  HRESULT PostRestore(IVssAsync** async) override {
    return SimpleOperation("PostRestore", async, [this] { return restore_; });
  }

  HRESULT SetContext(LONG context) override {
    HRESULT result;
    if (Override("SetContext", result)) return result;
    // Backup is the only context accepted, and nothing is stored, so the call needs no lock and no
    // earlier initialization.
    return context == VSS_CTX_BACKUP ? S_OK : VSS_E_UNSUPPORTED_CONTEXT;
  }

  HRESULT StartSnapshotSet(VSS_ID* snapshotSetId) override {
    if (!snapshotSetId) return E_POINTER;
    HRESULT result;
    if (Override("StartSnapshotSet", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_ || restore_) return VSS_E_BAD_STATE;
    // A failed, cancelled or aborted set also counts as in progress here; another attempt needs a
    // new object.
    if (state_ != SnapshotSetState::kNone) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    UuidCreate(&setId_);
    *snapshotSetId = setId_;
    state_ = SnapshotSetState::kStarted;
    return S_OK;
  }

  HRESULT AddToSnapshotSet(VSS_PWSZ volumeName, VSS_ID, VSS_ID* snapshotId) override {
    if (!snapshotId) return E_POINTER;
    HRESULT result;
    if (Override("AddToSnapshotSet", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    // Volumes can join only between StartSnapshotSet and DoSnapshotSet, so volumes_ does not
    // change once taking has begun.
    if (state_ != SnapshotSetState::kStarted) return VSS_E_BAD_STATE;
    if (!volumeName) return E_INVALIDARG;
    VolumeSnapshot volume;
    result = platform::vss::DescribeVolume(volumeName, script_.scripted, volume);
    if (FAILED(result)) return result;
    // Duplicates are found by the name DescribeVolume filled in, not by the caller's text. The
    // comparison is exact, case included.
    for (const VolumeSnapshot& other : volumes_)
      if (other.volumeName == volume.volumeName) return VSS_E_OBJECT_ALREADY_EXISTS;
    // The id is made only after every check has passed, so a refused volume leaves the caller's id
    // untouched.
    UuidCreate(&volume.snapshotId);
    *snapshotId = volume.snapshotId;
    volumes_.push_back(volume);
    return S_OK;
  }

  HRESULT DoSnapshotSet(IVssAsync** async) override {
    if (!async) return E_POINTER;
    *async = nullptr;
    HRESULT result;
    if (Override("DoSnapshotSet", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != SnapshotSetState::kStarted) return VSS_E_BAD_STATE;
    // While a scripted operation is pending, this state refuses a second DoSnapshotSet and any
    // further volume.
    state_ = SnapshotSetState::kTaking;
    if (script_.scripted) {
      // The set counts as taken when the operation finishes and as
      // cancelled when it is cancelled first: a cancelled set has no
      // snapshots to read.
      AddRef();
      *async = new AsyncOperation(ScriptFor("DoSnapshotSet"), [this](HRESULT end) {
        // The value received is the one reported to onEnd, which can differ from the status
        // callers poll. Writer trouble that passes is reported as finished, so the set becomes
        // kTaken although QueryStatus still answers VSS_E_WRITER_INFRASTRUCTURE.
        EndTaking(end == VSS_S_ASYNC_FINISHED ? SnapshotSetState::kTaken
                  : end == VSS_S_ASYNC_CANCELLED ? SnapshotSetState::kCancelled
                                                 : SnapshotSetState::kFailed);
      });
      return S_OK;
    }
    // The snapshots are taken right here under mutex_, so other calls that need the lock wait
    // until the set is complete. Every volume receives the same list of files.
    const std::vector<platform::vss::CopiedComponent> copied = CopiedComponents();
    HRESULT outcome = VSS_S_ASYNC_FINISHED;
    for (VolumeSnapshot& volume : volumes_) {
      const HRESULT taken = platform::vss::TakeSnapshot(volume, copied);
      if (FAILED(taken)) {
        outcome = taken;
        break;
      }
    }
    // The set is all or nothing: if the second of three volumes fails, the third is not tried and
    // the first is deleted again. The failure reaches the caller through QueryStatus, since
    // DoSnapshotSet itself still returns S_OK.
    if (FAILED(outcome)) {
      DeleteSnapshots();
      state_ = SnapshotSetState::kFailed;
    } else {
      // One time is taken after the last volume, so all snapshots of the set report the same
      // creation time.
      created_ = platform::vss::CurrentTimestamp();
      state_ = SnapshotSetState::kTaken;
    }
    *async = new AsyncOperation(outcome);
    return S_OK;
  }

  HRESULT GetSnapshotProperties(VSS_ID snapshotId, VSS_SNAPSHOT_PROP* properties) override {
    if (!properties) return E_POINTER;
    HRESULT result;
    if (Override("GetSnapshotProperties", result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != SnapshotSetState::kTaken) return VSS_E_OBJECT_NOT_FOUND;
    for (const VolumeSnapshot& volume : volumes_) {
      if (!SameGuid(volume.snapshotId, snapshotId)) continue;
      // The result is built in a zeroed local and copied out whole, so fields not set below read
      // as zero and an unknown id leaves the caller's structure as it was.
      VSS_SNAPSHOT_PROP filled{};
      filled.m_SnapshotId = volume.snapshotId;
      filled.m_SnapshotSetId = setId_;
      filled.m_lSnapshotsCount = static_cast<LONG>(volumes_.size());
      filled.m_pwszSnapshotDeviceObject = TaskText(volume.deviceObject);
      filled.m_pwszOriginalVolumeName = TaskText(volume.volumeName);
      WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
      // On input the size is the buffer's capacity including the terminator, on success the length
      // without it: a machine named HOST gives 4. If the call fails, the name is left empty.
      DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
      const std::wstring machine = GetComputerNameW(computer, &size) ? std::wstring(computer, size) : L"";
      // The machine name is allocated twice so that each field owns its text and can be freed
      // separately.
      filled.m_pwszOriginatingMachine = TaskText(machine);
      filled.m_pwszServiceMachine = TaskText(machine);
      filled.m_ProviderId = volume.kind == ProviderKind::kBtrfs           ? kBtrfsProviderId
                            : volume.kind == ProviderKind::kComponentCopy ? kCopyProviderId
                                                                          : kScriptedProviderId;
      filled.m_lSnapshotAttributes = volume.attributes;
      filled.m_tsCreationTimestamp = created_;
      filled.m_eStatus = VSS_SS_CREATED;
      *properties = filled;
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }

 private:
  // A snapshot set ends with its object: non-persistent snapshots do not
  // outlive the backup that made them.
  ~BackupComponents() {
    // Runs only through Release. A pending scripted DoSnapshotSet holds a reference, so
    // destruction can't begin before EndTaking has let go of it.
    std::lock_guard<std::mutex> guard(mutex_);
    DeleteSnapshots();
  }

  // Counts the call for the test provider and answers the scripted result
  // of the method, when there is one.
  bool Override(const char* method, HRESULT& result) {
    // Outside the test provider nothing is counted or replaced. With a script, the call is counted
    // even when no result is set for it, and then result is left unchanged.
    if (!script_.scripted) return false;
    platform::vss::CountCall(method);
    const auto found = script_.calls.find(method);
    if (found == script_.calls.end()) return false;
    result = found->second;
    return true;
  }

  AsyncScript ScriptFor(const char* method) const {
    const auto found = script_.async.find(method);
    return found == script_.async.end() ? AsyncScript() : found->second;
  }

  IVssAsync* NewAsync(const char* method, HRESULT outcome) {
    // Without a script the operation is born ended with the given outcome. With one, the outcome
    // is ignored and the script decides how many polls it takes and how it ends.
    if (!script_.scripted) return new AsyncOperation(outcome);
    return new AsyncOperation(ScriptFor(method), nullptr);
  }

  template <typename Allowed>
  HRESULT SimpleOperation(const char* method, IVssAsync** async, Allowed allowed) {
    // The null check comes before Override, so a call without an output pointer is not counted.
    // When the script or the state check answers instead, the output stays null.
    if (!async) return E_POINTER;
    *async = nullptr;
    HRESULT result;
    if (Override(method, result)) return result;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!allowed()) return VSS_E_BAD_STATE;
    *async = NewAsync(method, VSS_S_ASYNC_FINISHED);
    return S_OK;
  }

  // The end of a scripted DoSnapshotSet; the operation held a reference
  // to this object until then.
  void EndTaking(SnapshotSetState end) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // An AbortBackup during the taking has already set kAborted, which a late finish must not
      // turn back into kTaken.
      if (state_ == SnapshotSetState::kTaking) {
        state_ = end;
        if (end == SnapshotSetState::kTaken) created_ = platform::vss::CurrentTimestamp();
      }
    }
    // Gives back the reference DoSnapshotSet took. It must stay outside the block above: if it is
    // the last one, the destructor locks mutex_ itself, and the guard would otherwise unlock a
    // destroyed mutex.
    Release();
  }

  // The caller holds mutex_. The pointer leads into writers_ and is valid only until
  // GatherWriterMetadata replaces that list, so its texts are copied before the lock is released.
  const ComponentSpec* FindComponent(const VSS_ID& writerId, LPCWSTR logicalPath, LPCWSTR name) const {
    for (const WriterSpec& writer : writers_) {
      if (!SameGuid(writer.writerId, writerId)) continue;
      for (const ComponentSpec& component : writer.components)
        if (SameTextNoCase(component.logicalPath, logicalPath ? logicalPath : L"") &&
            SameTextNoCase(component.name, name ? name : L""))
          return &component;
    }
    return nullptr;
  }

  // The file descriptors of every added component and of the components
  // that lie under it.
  std::vector<platform::vss::CopiedComponent> CopiedComponents() const {
    std::vector<platform::vss::CopiedComponent> copied;
    for (const DocumentComponent& added : components_) {
      for (const WriterSpec& writer : writers_) {
        if (!SameGuid(writer.writerId, added.writerId)) continue;
        platform::vss::CopiedComponent files;
        for (const ComponentSpec& component : writer.components) {
          const bool itself =
              SameTextNoCase(component.logicalPath, added.logicalPath) && SameTextNoCase(component.name, added.name);
          // Components below are chosen by logical path alone. With an added component at Data,
          // one at Data\Logs is included, while a sibling also at Data but with another name is
          // not.
          if (!itself && !LiesUnder(added.logicalPath, component.logicalPath)) continue;
          for (const auto* list : {&component.files, &component.databaseFiles, &component.logFiles})
            files.files.insert(files.files.end(), list->begin(), list->end());
        }
        copied.push_back(files);
        // Only the first writer with this id counts, so two instances of one writer don't give the
        // same component two entries.
        break;
      }
    }
    return copied;
  }

  void DeleteSnapshots() {
    // Covers every volume of the set, including those a failed DoSnapshotSet never reached. The
    // volumes stay in the list, so the destructor passes them to DeleteSnapshot again after an
    // abort. Callers hold mutex_.
    for (VolumeSnapshot& volume : volumes_) platform::vss::DeleteSnapshot(volume);
  }

  static VSS_PWSZ TaskText(const std::wstring& text) {
    // One element more than the text leaves room for the terminator. The memory comes from the COM
    // task allocator, so whoever receives it frees it with CoTaskMemFree.
    VSS_PWSZ out = static_cast<VSS_PWSZ>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = L'\0';
    return out;
  }

  std::string WriteDocument() const {
    // The nodes are never deleted by hand: AddChild gives each one to the root, and SetRoot gives
    // the root to the document, which frees the whole tree on return.
    wxXmlNode* root = new wxXmlNode(wxXML_ELEMENT_NODE, kDocumentElement);
    root->AddAttribute("selectComponents", selectComponents_ ? "yes" : "no");
    root->AddAttribute("bootableSystemState", bootableSystemState_ ? "yes" : "no");
    root->AddAttribute("backupType", wxString::Format("%d", static_cast<int>(backupType_)));
    root->AddAttribute("partialFileSupport", partialFileSupport_ ? "yes" : "no");
    // The id has a value only once StartSnapshotSet has made one, so the attribute is left out
    // before that.
    if (state_ != SnapshotSetState::kNone) root->AddAttribute("snapshotSetId", platform::vss::GuidText(setId_));
    for (const DocumentComponent& component : components_) {
      wxXmlNode* node = new wxXmlNode(wxXML_ELEMENT_NODE, kDocumentComponent);
      node->AddAttribute("instanceId", platform::vss::GuidText(component.instanceId));
      node->AddAttribute("writerId", platform::vss::GuidText(component.writerId));
      node->AddAttribute("type", wxString::Format("%d", static_cast<int>(component.type)));
      node->AddAttribute("logicalPath", component.logicalPath);
      node->AddAttribute("name", component.name);
      node->AddAttribute("backupSucceeded", component.backupSucceeded ? "yes" : "no");
      root->AddChild(node);
    }
    wxXmlDocument document;
    document.SetRoot(root);
    document.SetFileEncoding("UTF-8");
    wxMemoryOutputStream stream;
    document.Save(stream, 2);
    std::string bytes(stream.GetLength(), '\0');
    if (!bytes.empty()) stream.CopyTo(&bytes[0], bytes.size());
    return bytes;
  }

  bool ReadDocument(const std::string& utf8) {
    // Silences wxWidgets logging until the function returns, so a malformed document shows only as
    // a false result.
    wxLogNull quiet;
    wxMemoryInputStream stream(utf8.data(), utf8.size());
    wxXmlDocument document;
    if (utf8.empty() || !document.Load(stream, "UTF-8") || !document.GetRoot()) return false;
    const wxXmlNode* root = document.GetRoot();
    if (root->GetName() != kDocumentElement) return false;
    // Components are gathered in a local list and stored after the last one has been read, so an
    // error in the third leaves nothing of the first two behind.
    std::vector<DocumentComponent> components;
    for (const wxXmlNode* node = root->GetChildren(); node; node = node->GetNext()) {
      if (node->GetType() != wxXML_ELEMENT_NODE || node->GetName() != kDocumentComponent) continue;
      DocumentComponent component;
      if (!platform::vss::ParseGuid(DocumentAttribute(node, "instanceId"), component.instanceId) ||
          !platform::vss::ParseGuid(DocumentAttribute(node, "writerId"), component.writerId))
        return false;
      long type = 0;
      // A missing type reads as empty text, which is not a number, so it rejects the whole
      // document just as an unreadable id does.
      if (!wxString(DocumentAttribute(node, "type")).ToLong(&type)) return false;
      component.type = static_cast<VSS_COMPONENT_TYPE>(type);
      component.logicalPath = DocumentAttribute(node, "logicalPath");
      component.name = DocumentAttribute(node, "name");
      component.backupSucceeded = DocumentAttribute(node, "backupSucceeded") == L"yes";
      components.push_back(component);
    }
    components_ = components;
    selectComponents_ = DocumentAttribute(root, "selectComponents") == L"yes";
    bootableSystemState_ = DocumentAttribute(root, "bootableSystemState") == L"yes";
    return true;
  }

  // Starts at one, the reference of whoever created the object.
  std::atomic<ULONG> references_{1};
  const platform::vss::Script script_;
  // Guards the fields below. It is not recursive, so the private helpers that expect it to be held
  // must not lock it again.
  std::mutex mutex_;
  bool initialized_ = false;
  // Set only together with initialized_, so a true value alone proves that a restore document has
  // been read.
  bool restore_ = false;
  bool selectComponents_ = false;
  bool bootableSystemState_ = false;
  VSS_BACKUP_TYPE backupType_ = VSS_BT_UNDEFINED;
  bool partialFileSupport_ = false;
  std::vector<WriterSpec> writers_;
  std::vector<DocumentComponent> components_;
  SnapshotSetState state_ = SnapshotSetState::kNone;
  VSS_ID setId_{};
  std::vector<VolumeSnapshot> volumes_;
  // Has a meaning only in kTaken, the one state in which GetSnapshotProperties reads it.
  VSS_TIMESTAMP created_ = 0;
};

}  // namespace

namespace platform {
namespace vss {

AsyncOperation::AsyncOperation(HRESULT outcome) : status_(outcome) {}

// An empty onEnd is allowed, as NewAsync passes for operations whose end changes nothing else.
AsyncOperation::AsyncOperation(const AsyncScript& script, std::function<void(HRESULT)> onEnd)
    : counted_(true), script_(script), onEnd_(std::move(onEnd)) {}

HRESULT AsyncOperation::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!SameGuid(iid, IID_IUnknown) && !SameGuid(iid, IID_IVssAsync)) return E_NOINTERFACE;
  AddRef();
  *object = this;
  return S_OK;
}

ULONG AsyncOperation::AddRef() { return ++references_; }

ULONG AsyncOperation::Release() {
  const ULONG left = --references_;
  if (left != 0) return left;
  // Dropped before its end, the operation gives up what it was doing.
  std::function<void(HRESULT)> onEnd;
  HRESULT end = VSS_S_ASYNC_CANCELLED;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The callback is taken out under the lock but called after it is released, because it locks
    // the mutex of the components object and may destroy that object. The block also ends the
    // guard before the operation and its mutex are deleted.
    onEnd = std::move(onEnd_);
    // An operation that stopped on writer trouble without a Wait still has its callback. It
    // reports that error here, and a snapshot set then counts as failed.
    if (status_ != VSS_S_ASYNC_PENDING) end = status_;
  }
  if (onEnd) onEnd(end);
  delete this;
  return 0;
}

// Called with the lock held and returns with it held. status is what later polls see, reported is
// what the callback is told.
void AsyncOperation::End(std::unique_lock<std::mutex>& lock, HRESULT status, HRESULT reported) {
  status_ = status;
  ended_.notify_all();
  std::function<void(HRESULT)> onEnd = std::move(onEnd_);
  // A moved-from function has no specified content, so it is cleared explicitly. This is what
  // makes the callback run at most once, whichever of Cancel, Wait, QueryStatus or Release comes
  // first.
  onEnd_ = nullptr;
  if (!onEnd) return;
  // The callback locks another object's mutex, so this one is released first and the two are never
  // held together.
  lock.unlock();
  onEnd(reported);
  lock.lock();
}

HRESULT AsyncOperation::Advance(std::unique_lock<std::mutex>& lock) {
  if (status_ != VSS_S_ASYNC_PENDING) return status_;
  // Each poll uses up one pending answer. With pendingPolls at 2, the first two calls of
  // QueryStatus report pending and the third ends the operation.
  if (script_.pendingPolls > 0) {
    --script_.pendingPolls;
    return VSS_S_ASYNC_PENDING;
  }
  switch (script_.end) {
    case AsyncScript::End::kFinish:
      End(lock, VSS_S_ASYNC_FINISHED, VSS_S_ASYNC_FINISHED);
      break;
    case AsyncScript::End::kFail:
      End(lock, script_.code, script_.code);
      break;
    case AsyncScript::End::kInfrastructure:
      // Whether the work counts as done is for Wait to tell (onEnd waits).
      status_ = VSS_E_WRITER_INFRASTRUCTURE;
      ended_.notify_all();
      break;
    // The operation stays pending for good; only Cancel or the last Release ends it.
    case AsyncScript::End::kNever:
      break;
  }
  return status_;
}

HRESULT AsyncOperation::Cancel() {
  if (counted_) CountCall("Cancel");
  std::unique_lock<std::mutex> lock(mutex_);
  // A repeated cancel is told so, while an operation that ended in any other way, even by failing,
  // answers VSS_S_ASYNC_FINISHED. S_OK means that this call did the cancelling.
  if (status_ == VSS_S_ASYNC_CANCELLED) return VSS_S_ASYNC_CANCELLED;
  if (status_ != VSS_S_ASYNC_PENDING) return VSS_S_ASYNC_FINISHED;
  End(lock, VSS_S_ASYNC_CANCELLED, VSS_S_ASYNC_CANCELLED);
  return S_OK;
}

HRESULT AsyncOperation::Wait(DWORD milliseconds) {
  if (counted_) CountCall("Wait");
  std::unique_lock<std::mutex> lock(mutex_);
  // A script that never ends is left out, so such a wait really blocks below until Cancel is
  // called or the time runs out.
  if (status_ == VSS_S_ASYNC_PENDING && script_.end != AsyncScript::End::kNever) {
    // Waiting takes the operation through its remaining polls at once.
    script_.pendingPolls = 0;
    Advance(lock);
  }
  if (status_ == VSS_S_ASYNC_PENDING) {
    // Tested again after each wake-up, so a spurious one doesn't end the wait. The lock is free
    // while waiting, which lets Cancel on another thread get in.
    const auto ended = [this] { return status_ != VSS_S_ASYNC_PENDING; };
    // INFINITE needs its own branch: taken as a number of milliseconds it would run out after
    // about 49.7 days.
    if (milliseconds == INFINITE) {
      ended_.wait(lock, ended);
    } else if (!ended_.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)) {
      // The time ran out; the operation is still pending and can be waited for again.
      return VSS_E_UNEXPECTED;
    }
  }
  // S_OK says only that the operation has ended. Whether it succeeded, failed or was cancelled is
  // learned from QueryStatus.
  if (status_ != VSS_E_WRITER_INFRASTRUCTURE) return S_OK;
  // Writer trouble that passes leaves the operation's own work done.
  const bool passed = script_.code == S_OK || script_.code == VSS_E_WRITER_INFRASTRUCTURE;
  // With a code of S_OK the callback hears finished and Wait returns S_OK, while the polled status
  // keeps the writer error. Any code that doesn't pass goes to both the callback and the caller. A
  // second Wait finds no callback left and returns the same code.
  End(lock, VSS_E_WRITER_INFRASTRUCTURE, passed ? VSS_S_ASYNC_FINISHED : script_.code);
  return script_.code;
}

HRESULT AsyncOperation::QueryStatus(HRESULT* result, INT*) {
  if (counted_) CountCall("QueryStatus");
  if (!result) return E_POINTER;
  // The return value tells only whether the query worked; the operation's own state goes into the
  // result. Asking also moves a scripted operation forward by one step.
  std::unique_lock<std::mutex> lock(mutex_);
  *result = Advance(lock);
  return S_OK;
}

}  // namespace vss
}  // namespace platform

HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** backupComponents) {
  // The new object already carries one reference, which passes to the caller, so no AddRef is
  // needed and the caller's last Release destroys it.
  if (!backupComponents) return E_POINTER;
  *backupComponents = new BackupComponents();
  return S_OK;
}
