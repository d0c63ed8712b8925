// The pieces of the shadow-copy interface that its files share: writer
// descriptors as plain records, the script of the test provider, the
// asynchronous operation object, and the providers that take and delete
// snapshots.
#pragma once

#include "platform/vss.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace vss {

// --- Writer descriptors ----------------------------------------------------

struct FileSpec {
  std::wstring path;
  std::wstring filespec = L"*";
  std::wstring alternateLocation;
  bool recursive = false;
};

struct ComponentSpec {
  VSS_COMPONENT_TYPE type = VSS_CT_FILEGROUP;
  std::wstring logicalPath;
  std::wstring name;
  std::wstring caption;
  bool restoreMetadata = false;
  bool notifyOnBackupComplete = false;
  bool selectable = true;
  bool selectableForRestore = false;
  std::vector<FileSpec> files;
  std::vector<FileSpec> databaseFiles;
  std::vector<FileSpec> logFiles;
};

struct WriterSpec {
  VSS_ID writerId{};
  VSS_ID instanceId{};
  std::wstring name;
  VSS_USAGE_TYPE usage = VSS_UT_UNDEFINED;
  VSS_SOURCE_TYPE source = VSS_ST_UNDEFINED;
  std::vector<FileSpec> includeFiles;
  std::vector<FileSpec> excludeFiles;
  std::vector<ComponentSpec> components;
  VSS_RESTOREMETHOD_ENUM restoreMethod = VSS_RME_UNDEFINED;
  std::wstring service;
  std::wstring userProcedure;
  VSS_WRITERRESTORE_ENUM writerRestore = VSS_WRE_UNDEFINED;
  bool rebootRequired = false;
  std::vector<FileSpec> alternateMappings;
};

// Reads a descriptor document (UTF-8). False with the reason when it is not
// one.
bool ParseWriterDescriptor(const std::string& utf8, WriterSpec& writer, std::string& reason);
// The descriptor document of the writer (UTF-8), as ParseWriterDescriptor
// reads it back.
std::string WriteWriterDescriptor(const WriterSpec& writer);
// Every writer of the writer folders, in folder order and, within a folder,
// in file-name order; the first of two with one writer id wins.
std::vector<WriterSpec> LoadWriters();
// A metadata object over the writer (its reference is the caller's).
IVssExamineWriterMetadata* NewWriterMetadata(const WriterSpec& writer);

// --- GUIDs and texts --------------------------------------------------------

bool SameGuid(const GUID& a, const GUID& b);
// Lower case, 8-4-4-4-12, no braces.
std::wstring GuidText(const GUID& guid);
// With or without braces; false for anything else.
bool ParseGuid(const std::wstring& text, GUID& guid);
// A BSTR copy of the text (null for an empty text where `nullWhenEmpty`).
BSTR NewBstr(const std::wstring& text, bool nullWhenEmpty = false);
// Equal without regard to the case of ASCII letters.
bool SameTextNoCase(const std::wstring& a, const std::wstring& b);

// --- The test provider's script -------------------------------------------

struct AsyncScript {
  enum class End { kFinish, kFail, kInfrastructure, kNever };
  unsigned pendingPolls = 0;
  End end = End::kFinish;
  HRESULT code = S_OK;  // kFail: the status; kInfrastructure: Wait's result
};

struct WriterStatusScript {
  VSS_WRITER_STATE state = VSS_WS_STABLE;
  HRESULT failure = S_OK;
};

struct Script {
  bool scripted = false;
  std::map<std::string, HRESULT> calls;       // method -> its result
  std::map<std::string, AsyncScript> async;   // method -> its operation
  std::map<std::wstring, WriterStatusScript> writerStatus;  // writer id text (lower case)
};

// The script of system.conf, read now; not scripted unless it says so.
Script ReadScript();
void CountCall(const char* method);

// --- Asynchronous operations ------------------------------------------------

// One operation. Real providers do their work before they hand the object
// out, so it is finished from the start; the test provider's runs its
// script. onEnd runs once with how the operation ended:
// VSS_S_ASYNC_FINISHED (also after passing writer trouble that Wait saw
// through), VSS_S_ASYNC_CANCELLED (Cancel, or the last Release before the
// end) or its failure.
class AsyncOperation final : public IVssAsync {
 public:
  explicit AsyncOperation(HRESULT outcome);
  AsyncOperation(const AsyncScript& script, std::function<void(HRESULT)> onEnd);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Cancel() override;
  HRESULT Wait(DWORD milliseconds) override;
  HRESULT QueryStatus(HRESULT* result, INT* reserved) override;

 private:
  ~AsyncOperation() = default;
  // The status after one more poll.
  HRESULT Advance(std::unique_lock<std::mutex>& lock);
  // Sets the status and runs onEnd once, outside the lock.
  void End(std::unique_lock<std::mutex>& lock, HRESULT status, HRESULT reported);

  std::atomic<ULONG> references_{1};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool counted_ = false;
  AsyncScript script_;
  HRESULT status_ = VSS_S_ASYNC_PENDING;
  std::function<void(HRESULT)> onEnd_;
};

// --- Providers ---------------------------------------------------------------

enum class ProviderKind { kBtrfs, kComponentCopy, kScripted };

// A volume of a snapshot set and what its provider made of it.
struct VolumeSnapshot {
  std::wstring volumeName;  // GUID path with its trailing backslash
  std::wstring mountPath;   // its shortest path name ("Q:\", "Q:\inner\")
  std::string linuxRoot;
  VSS_ID snapshotId{};
  ProviderKind kind = ProviderKind::kScripted;
  std::string madeLinuxPath;  // the snapshot or copy directory made, empty for none
  std::wstring deviceObject;
  LONG attributes = 0;
};

// A component whose files a component copy takes: the writer's file
// descriptors of it and of the components below it.
struct CopiedComponent {
  std::vector<FileSpec> files;
};

// Fills the volume's fields for the GUID path or mount path; false with
// the HRESULT AddToSnapshotSet answers.
HRESULT DescribeVolume(const std::wstring& name, bool scripted, VolumeSnapshot& volume);
// Takes the volume's snapshot or copy; the HRESULT of the attempt.
HRESULT TakeSnapshot(VolumeSnapshot& volume, const std::vector<CopiedComponent>& components);
// Deletes what TakeSnapshot made (nothing for the test provider).
void DeleteSnapshot(VolumeSnapshot& volume);
// The current time as FILETIME ticks.
VSS_TIMESTAMP CurrentTimestamp();

}  // namespace vss
}  // namespace platform
