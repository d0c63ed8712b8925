// The volume shadow copy interface of the layer: backup components, their
// asynchronous operations, writer metadata with its components and file
// descriptors, and snapshot properties, shaped like the Windows calls
// (method names, argument orders, HRESULT results with the published VSS
// codes). One method layout only: the current one. The two creators are the
// exports of the system module "vssapi.dll" (exports.h), so callers bind them
// with LoadLibraryW and GetProcAddress as on Windows; this header also
// declares them for direct calls.
//
// Writers are XML descriptor files ("*.xml", read with wxXmlDocument) in the
// writer folders (SetVssWriterFolders); every backup-components object
// gathers them afresh. A descriptor looks like this (attributes with their
// defaults may be left out):
//
//   <WRITER_METADATA writerId="afbab4a2-367d-4d15-a586-71dbb18f8485"
//                    instanceId="..." name="Registry Writer"
//                    usage="BOOTABLESYSTEMSTATE" source="OTHER">
//     <INCLUDE_FILES path="..." filespec="*" recursive="no"/>
//     <EXCLUDE_FILES path="..." filespec="*" recursive="no"/>
//     <COMPONENT type="filegroup" logicalPath="" name="Registry" caption="..."
//                restoreMetadata="no" notifyOnBackupComplete="no"
//                selectable="yes" selectableForRestore="no">
//       <FILE_LIST path="%SystemRoot%\Repair\..." filespec="*" recursive="no"
//                  alternateLocation=""/>
//       <DATABASE_FILES .../>  <DATABASE_LOGFILES .../>
//     </COMPONENT>
//     <RESTORE_METHOD method="VSS_RME_RESTORE_AT_REBOOT" service=""
//                     userProcedure="" writerRestore="VSS_WRE_NEVER"
//                     rebootRequired="yes"/>
//     <ALTERNATE_LOCATION_MAPPING path="..." filespec="*" alternateLocation="..."/>
//   </WRITER_METADATA>
//
// usage: UNDEFINED, BOOTABLESYSTEMSTATE, SYSTEMSERVICE, USERDATA, OTHER;
// source: UNDEFINED, TRANSACTEDDB, NONTRANSACTEDDB, OTHER; type: database,
// filegroup; method and writerRestore: the VSS_RME_* and VSS_WRE_* names
// below. instanceId defaults to the writer id. SaveAsXML of the writer's
// metadata gives this document; CreateVssExamineWriterMetadataInternal
// reads it back. A file that is not such a document is skipped with a
// diagnostic line naming it; a writer id that an earlier folder already
// gave is skipped too, so the configuration's folder overrides the shipped
// one.
//
// Providers, chosen per volume when the set is started:
// - btrfs, for a volume whose root is the top of a btrfs subvolume: a
//   read-only subvolume snapshot ("btrfs subvolume snapshot -r", run as a
//   process with an argument vector) in the root-only (0700) directory
//   "System Volume Information" at the volume's top, which scans and the
//   change monitor skip as the volume's bookkeeping. Its device object is
//   that snapshot's directory in the long drive form
//   ("\\?\Q:\System Volume Information\ShadowCopy{id}"), so the layer's file
//   functions read the snapshot through it. It is deleted ("btrfs subvolume
//   delete") by AbortBackup and by the last Release of the backup
//   components; CleanUpLeftoverShadowCopies removes what a crash left.
// - component copy, for every other volume: at DoSnapshotSet the files of
//   the components added with AddComponent (and of the components below
//   them) that lie on the volume are copied, by reflink where the file
//   system can, into "System Volume Information\ComponentCopy{id}" at the
//   volume's top, below their path relative to the volume's root. The
//   device object names that directory, and the properties carry
//   VSS_VOLSNAP_ATTR_COMPONENT_COPY: the volume is not snapshotted, so a
//   caller reads component files through the device object and every other
//   file live (VssIsVolumeSnapshotted).
// - scripted, for tests, when the machine root's system.conf has
//   "vss.provider=scripted" (see the keys below): every volume is accepted
//   and its device object is its own root in the long drive form
//   ("\\?\Q:"), so reads through it read the live files; calls and
//   asynchronous operations behave as the script says.
//
// A snapshot set whose DoSnapshotSet was cancelled has no snapshots:
// GetSnapshotProperties then fails with VSS_E_OBJECT_NOT_FOUND.
//
// Script keys of system.conf (read when the backup components are created):
//   vss.provider=scripted
//   vss.script.<Method>=0x80042301        the call itself returns this
//                                         HRESULT (any method below, by its
//                                         name: SetContext=0x80004001 ...)
//   vss.async.<Method>=<behaviour>        the asynchronous operation of
//                                         GatherWriterMetadata,
//                                         PrepareForBackup, DoSnapshotSet,
//                                         GatherWriterStatus, BackupComplete,
//                                         PreRestore or PostRestore:
//       finish             (default) QueryStatus gives VSS_S_ASYNC_FINISHED
//       pending:N          N QueryStatus calls give VSS_S_ASYNC_PENDING,
//                          then as "finish"
//       fail:CODE          QueryStatus gives CODE (may follow "pending:N,")
//       infrastructure     QueryStatus gives VSS_E_WRITER_INFRASTRUCTURE
//                          and Wait S_OK; "infrastructure:CODE" makes Wait
//                          give CODE (may follow "pending:N,")
//       never              VSS_S_ASYNC_PENDING until Cancel, then
//                          VSS_S_ASYNC_CANCELLED; Wait blocks until Cancel
//                          (or its time-out)
//   vss.writerstatus.<writer id>=STATE,FAILURE
//                                         what GetWriterStatus reports for
//                                         the writer (VSS_WRITER_STATE
//                                         number, HRESULT); default 1
//                                         (VSS_WS_STABLE), S_OK
// Numbers are decimal or 0x hexadecimal; a malformed value is ignored with
// a diagnostic line. The scripted provider counts the calls made on its
// objects (VssScriptedCallCount) so tests can check polls and aborts.
#pragma once

#include "platform/shell.h"
#include "platform/types.h"

#include <string>
#include <vector>

// --- COM basics the callers of the interface use -------------------------

// COM has no apartments to set up here: both succeed and do nothing.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// Strings of automation (BSTR): NUL-terminated, with their length kept in
// front; null is the empty string. The interface hands out texts as BSTRs
// that the caller frees with SysFreeString.
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// --- Types and values ----------------------------------------------------

typedef GUID VSS_ID;
typedef WCHAR* VSS_PWSZ;
typedef LONGLONG VSS_TIMESTAMP;

extern const GUID GUID_NULL;

#define VSS_S_ASYNC_PENDING static_cast<HRESULT>(0x00042309L)
#define VSS_S_ASYNC_FINISHED static_cast<HRESULT>(0x0004230AL)
#define VSS_S_ASYNC_CANCELLED static_cast<HRESULT>(0x0004230BL)
#define VSS_E_BAD_STATE static_cast<HRESULT>(0x80042301L)
#define VSS_E_UNEXPECTED static_cast<HRESULT>(0x80042302L)
#define VSS_E_PROVIDER_VETO static_cast<HRESULT>(0x80042306L)
#define VSS_E_OBJECT_NOT_FOUND static_cast<HRESULT>(0x80042308L)
#define VSS_E_VOLUME_NOT_SUPPORTED static_cast<HRESULT>(0x8004230CL)
#define VSS_E_OBJECT_ALREADY_EXISTS static_cast<HRESULT>(0x8004230DL)
#define VSS_E_UNEXPECTED_PROVIDER_ERROR static_cast<HRESULT>(0x8004230FL)
#define VSS_E_CORRUPT_XML_DOCUMENT static_cast<HRESULT>(0x80042310L)
#define VSS_E_INVALID_XML_DOCUMENT static_cast<HRESULT>(0x80042311L)
#define VSS_E_SNAPSHOT_SET_IN_PROGRESS static_cast<HRESULT>(0x80042316L)
#define VSS_E_WRITER_INFRASTRUCTURE static_cast<HRESULT>(0x80042318L)
#define VSS_E_UNSUPPORTED_CONTEXT static_cast<HRESULT>(0x8004231BL)
#ifndef E_NOTIMPL
#define E_NOTIMPL static_cast<HRESULT>(0x80004001L)
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED static_cast<HRESULT>(0x8000FFFFL)
#endif

typedef enum _VSS_USAGE_TYPE {
  VSS_UT_UNDEFINED = 0,
  VSS_UT_BOOTABLESYSTEMSTATE = 1,
  VSS_UT_SYSTEMSERVICE = 2,
  VSS_UT_USERDATA = 3,
  VSS_UT_OTHER = 4,
} VSS_USAGE_TYPE;

typedef enum _VSS_SOURCE_TYPE {
  VSS_ST_UNDEFINED = 0,
  VSS_ST_TRANSACTEDDB = 1,
  VSS_ST_NONTRANSACTEDDB = 2,
  VSS_ST_OTHER = 3,
} VSS_SOURCE_TYPE;

typedef enum _VSS_COMPONENT_TYPE {
  VSS_CT_UNDEFINED = 0,
  VSS_CT_DATABASE = 1,
  VSS_CT_FILEGROUP = 2,
} VSS_COMPONENT_TYPE;

typedef enum _VSS_RESTOREMETHOD_ENUM {
  VSS_RME_UNDEFINED = 0,
  VSS_RME_RESTORE_IF_NOT_THERE = 1,
  VSS_RME_RESTORE_IF_CAN_REPLACE = 2,
  VSS_RME_STOP_RESTORE_START = 3,
  VSS_RME_RESTORE_TO_ALTERNATE_LOCATION = 4,
  VSS_RME_RESTORE_AT_REBOOT = 5,
  VSS_RME_RESTORE_AT_REBOOT_IF_CANNOT_REPLACE = 6,
  VSS_RME_CUSTOM = 7,
} VSS_RESTOREMETHOD_ENUM;

typedef enum _VSS_WRITERRESTORE_ENUM {
  VSS_WRE_UNDEFINED = 0,
  VSS_WRE_NEVER = 1,
  VSS_WRE_IF_REPLACE_FAILS = 2,
  VSS_WRE_ALWAYS = 3,
} VSS_WRITERRESTORE_ENUM;

typedef enum _VSS_WRITER_STATE {
  VSS_WS_UNKNOWN = 0,
  VSS_WS_STABLE = 1,
  VSS_WS_WAITING_FOR_FREEZE = 2,
  VSS_WS_WAITING_FOR_THAW = 3,
  VSS_WS_WAITING_FOR_POST_SNAPSHOT = 4,
  VSS_WS_WAITING_FOR_BACKUP_COMPLETE = 5,
  VSS_WS_FAILED_AT_IDENTIFY = 6,
  VSS_WS_FAILED_AT_PREPARE_BACKUP = 7,
  VSS_WS_FAILED_AT_PREPARE_SNAPSHOT = 8,
  VSS_WS_FAILED_AT_FREEZE = 9,
  VSS_WS_FAILED_AT_THAW = 10,
  VSS_WS_FAILED_AT_POST_SNAPSHOT = 11,
  VSS_WS_FAILED_AT_BACKUP_COMPLETE = 12,
  VSS_WS_FAILED_AT_PRE_RESTORE = 13,
  VSS_WS_FAILED_AT_POST_RESTORE = 14,
  VSS_WS_FAILED_AT_BACKUPSHUTDOWN = 15,
} VSS_WRITER_STATE;

typedef enum _VSS_BACKUP_TYPE {
  VSS_BT_UNDEFINED = 0,
  VSS_BT_FULL = 1,
  VSS_BT_INCREMENTAL = 2,
  VSS_BT_DIFFERENTIAL = 3,
  VSS_BT_LOG = 4,
  VSS_BT_COPY = 5,
  VSS_BT_OTHER = 6,
} VSS_BACKUP_TYPE;

typedef enum _VSS_FILE_RESTORE_STATUS {
  VSS_RS_UNDEFINED = 0,
  VSS_RS_NONE = 1,
  VSS_RS_ALL = 2,
  VSS_RS_FAILED = 3,
} VSS_FILE_RESTORE_STATUS;

typedef enum _VSS_SNAPSHOT_STATE {
  VSS_SS_UNKNOWN = 0,
  VSS_SS_PREPARING = 1,
  VSS_SS_PROCESSING_PREPARE = 2,
  VSS_SS_PREPARED = 3,
  VSS_SS_PROCESSING_PRECOMMIT = 4,
  VSS_SS_PRECOMMITTED = 5,
  VSS_SS_PROCESSING_COMMIT = 6,
  VSS_SS_COMMITTED = 7,
  VSS_SS_PROCESSING_POSTCOMMIT = 8,
  VSS_SS_PROCESSING_PREFINALCOMMIT = 9,
  VSS_SS_PREFINALCOMMITTED = 10,
  VSS_SS_PROCESSING_POSTFINALCOMMIT = 11,
  VSS_SS_CREATED = 12,
  VSS_SS_ABORTED = 13,
  VSS_SS_DELETED = 14,
  VSS_SS_POSTCOMMITTED = 15,
} VSS_SNAPSHOT_STATE;

// Contexts SetContext takes; only the backup context is supported (others:
// VSS_E_UNSUPPORTED_CONTEXT).
#define VSS_CTX_BACKUP 0L

// Snapshot attributes the properties carry. VSS_VOLSNAP_ATTR_COMPONENT_COPY
// is the layer's own: the "snapshot" holds only copies of the added
// components' files, so the volume counts as not snapshotted.
#define VSS_VOLSNAP_ATTR_NO_AUTO_RELEASE 0x00000008L
#define VSS_VOLSNAP_ATTR_NO_WRITERS 0x00000010L
#define VSS_VOLSNAP_ATTR_NOT_TRANSACTED 0x00000080L
#define VSS_VOLSNAP_ATTR_DIFFERENTIAL 0x00020000L
#define VSS_VOLSNAP_ATTR_COMPONENT_COPY 0x40000000L

typedef struct _VSS_SNAPSHOT_PROP {
  VSS_ID m_SnapshotId;
  VSS_ID m_SnapshotSetId;
  LONG m_lSnapshotsCount;
  VSS_PWSZ m_pwszSnapshotDeviceObject;  // no trailing backslash: append "\path"
  VSS_PWSZ m_pwszOriginalVolumeName;    // the volume's GUID path, as added
  VSS_PWSZ m_pwszOriginatingMachine;
  VSS_PWSZ m_pwszServiceMachine;
  VSS_PWSZ m_pwszExposedName;
  VSS_PWSZ m_pwszExposedPath;
  VSS_ID m_ProviderId;
  LONG m_lSnapshotAttributes;
  VSS_TIMESTAMP m_tsCreationTimestamp;  // FILETIME ticks (100 ns since 1601 UTC)
  VSS_SNAPSHOT_STATE m_eStatus;
} VSS_SNAPSHOT_PROP, *PVSS_SNAPSHOT_PROP;

// Frees the texts of properties GetSnapshotProperties filled (CoTaskMemFree)
// and zeroes them; the record itself stays the caller's.
void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties);

// False for a volume whose "snapshot" is a component copy: read its
// ordinary files live.
inline bool VssIsVolumeSnapshotted(const VSS_SNAPSHOT_PROP& properties) {
  return (properties.m_lSnapshotAttributes & VSS_VOLSNAP_ATTR_COMPONENT_COPY) == 0;
}

// The current layout's component information (Windows Server 2003 and
// later): bSelectableForRestore and dwComponentFlags present.
typedef struct _VSS_COMPONENTINFO {
  VSS_COMPONENT_TYPE type;
  BSTR bstrLogicalPath;
  BSTR bstrComponentName;
  BSTR bstrCaption;
  BYTE* pbIcon;
  UINT cbIcon;
  bool bRestoreMetadata;
  bool bNotifyOnBackupComplete;
  bool bSelectable;
  bool bSelectableForRestore;
  DWORD dwComponentFlags;
  UINT cFileCount;
  UINT cDatabases;
  UINT cLogFiles;
  UINT cDependencies;
} VSS_COMPONENTINFO, *PVSSCOMPONENTINFO;
typedef const VSS_COMPONENTINFO* PCVSSCOMPONENTINFO;

extern const IID IID_IVssAsync;
extern const IID IID_IVssBackupComponents;
extern const IID IID_IVssExamineWriterMetadata;

// --- Interfaces ----------------------------------------------------------
//
// Reference counted: an object goes with its last Release. Every out
// pointer is null after a failed call. Texts come back as BSTRs the caller
// frees with SysFreeString.

struct IVssAsync : IUnknown {
  // Ends an unfinished operation: QueryStatus then gives
  // VSS_S_ASYNC_CANCELLED. S_OK, or VSS_S_ASYNC_FINISHED /
  // VSS_S_ASYNC_CANCELLED when it had already ended.
  virtual HRESULT Cancel() = 0;
  // Waits for the end (up to the milliseconds, INFINITE for no limit):
  // S_OK when it ended (whatever its status), VSS_E_UNEXPECTED when the
  // time passed first. After VSS_E_WRITER_INFRASTRUCTURE it is the second
  // look at the writers: S_OK (or that code again) when their trouble
  // passed and the operation's own work is done.
  virtual HRESULT Wait(DWORD milliseconds = INFINITE) = 0;
  // *result: VSS_S_ASYNC_PENDING, VSS_S_ASYNC_FINISHED,
  // VSS_S_ASYNC_CANCELLED or the failure of the operation.
  virtual HRESULT QueryStatus(HRESULT* result, INT* reserved) = 0;

 protected:
  ~IVssAsync() = default;
};

struct IVssWMFiledesc : IUnknown {
  virtual HRESULT GetPath(BSTR* path) = 0;
  virtual HRESULT GetFilespec(BSTR* filespec) = 0;
  virtual HRESULT GetRecursive(bool* recursive) = 0;
  // *alternateLocation is null when there is none.
  virtual HRESULT GetAlternateLocation(BSTR* alternateLocation) = 0;

 protected:
  ~IVssWMFiledesc() = default;
};

struct IVssWMComponent : IUnknown {
  // *info is released with FreeComponentInfo.
  virtual HRESULT GetComponentInfo(PVSSCOMPONENTINFO* info) = 0;
  virtual HRESULT FreeComponentInfo(PVSSCOMPONENTINFO info) = 0;
  virtual HRESULT GetFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetDatabaseFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetDatabaseLogFile(UINT index, IVssWMFiledesc** file) = 0;

 protected:
  ~IVssWMComponent() = default;
};

struct IVssExamineWriterMetadata : IUnknown {
  virtual HRESULT GetIdentity(VSS_ID* instanceId, VSS_ID* writerId, BSTR* writerName, VSS_USAGE_TYPE* usage,
                              VSS_SOURCE_TYPE* source) = 0;
  virtual HRESULT GetFileCounts(UINT* includeFiles, UINT* excludeFiles, UINT* components) = 0;
  virtual HRESULT GetIncludeFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetExcludeFile(UINT index, IVssWMFiledesc** file) = 0;
  virtual HRESULT GetComponent(UINT index, IVssWMComponent** component) = 0;
  virtual HRESULT GetRestoreMethod(VSS_RESTOREMETHOD_ENUM* method, BSTR* service, BSTR* userProcedure,
                                   VSS_WRITERRESTORE_ENUM* writerRestore, bool* rebootRequired,
                                   UINT* mappings) = 0;
  virtual HRESULT GetAlternateLocationMapping(UINT index, IVssWMFiledesc** mapping) = 0;
  virtual HRESULT GetBackupSchema(DWORD* schemaMask) = 0;
  // The writer's descriptor document.
  virtual HRESULT SaveAsXML(BSTR* xml) = 0;
  virtual HRESULT LoadFromXML(BSTR xml) = 0;

 protected:
  ~IVssExamineWriterMetadata() = default;
};

// The methods the system calls, in the current layout's order.
struct IVssBackupComponents : IUnknown {
  // xml null: a new backup. VSS_E_BAD_STATE when called twice.
  virtual HRESULT InitializeForBackup(BSTR xml = nullptr) = 0;
  virtual HRESULT SetBackupState(bool selectComponents, bool backupBootableSystemState, VSS_BACKUP_TYPE backupType,
                                 bool partialFileSupport = false) = 0;
  // xml: a backup-components document SaveAsXML gave.
  // VSS_E_INVALID_XML_DOCUMENT when it isn't one.
  virtual HRESULT InitializeForRestore(BSTR xml) = 0;
  virtual HRESULT GatherWriterMetadata(IVssAsync** async) = 0;
  virtual HRESULT GetWriterMetadataCount(UINT* count) = 0;
  virtual HRESULT GetWriterMetadata(UINT index, VSS_ID* instanceId, IVssExamineWriterMetadata** metadata) = 0;
  virtual HRESULT FreeWriterMetadata() = 0;
  // VSS_E_OBJECT_NOT_FOUND for a writer or component the gathered metadata
  // doesn't have; VSS_E_OBJECT_ALREADY_EXISTS for one added before.
  virtual HRESULT AddComponent(VSS_ID instanceId, VSS_ID writerId, VSS_COMPONENT_TYPE componentType,
                               LPCWSTR logicalPath, LPCWSTR componentName) = 0;
  virtual HRESULT PrepareForBackup(IVssAsync** async) = 0;
  // Ends the snapshot set: its snapshots are deleted.
  virtual HRESULT AbortBackup() = 0;
  virtual HRESULT GatherWriterStatus(IVssAsync** async) = 0;
  virtual HRESULT GetWriterStatusCount(UINT* count) = 0;
  virtual HRESULT FreeWriterStatus() = 0;
  virtual HRESULT GetWriterStatus(UINT index, VSS_ID* instanceId, VSS_ID* writerId, BSTR* writerName,
                                  VSS_WRITER_STATE* state, HRESULT* failure) = 0;
  virtual HRESULT SetBackupSucceeded(VSS_ID instanceId, VSS_ID writerId, VSS_COMPONENT_TYPE componentType,
                                     LPCWSTR logicalPath, LPCWSTR componentName, bool succeeded) = 0;
  // VSS_E_OBJECT_NOT_FOUND for a component the restored document lacks.
  virtual HRESULT SetSelectedForRestore(VSS_ID writerId, VSS_COMPONENT_TYPE componentType, LPCWSTR logicalPath,
                                        LPCWSTR componentName, bool selectedForRestore) = 0;
  // The backup-components document: the backup state, the added
  // components and their outcome.
  virtual HRESULT SaveAsXML(BSTR* xml) = 0;
  virtual HRESULT BackupComplete(IVssAsync** async) = 0;
  virtual HRESULT SetFileRestoreStatus(VSS_ID writerId, VSS_COMPONENT_TYPE componentType, LPCWSTR logicalPath,
                                       LPCWSTR componentName, VSS_FILE_RESTORE_STATUS status) = 0;
  virtual HRESULT PreRestore(IVssAsync** async) = 0;
  virtual HRESULT PostRestore(IVssAsync** async) = 0;
  virtual HRESULT SetContext(LONG context) = 0;
  // VSS_E_SNAPSHOT_SET_IN_PROGRESS while a set is open.
  virtual HRESULT StartSnapshotSet(VSS_ID* snapshotSetId) = 0;
  // volumeName: a volume's GUID path or a mount path of it (with its
  // trailing backslash); providerId GUID_NULL picks the provider.
  // VSS_E_OBJECT_ALREADY_EXISTS for a volume already in the set,
  // VSS_E_VOLUME_NOT_SUPPORTED for one the layer doesn't know (or a
  // network one), VSS_E_BAD_STATE without a started set.
  virtual HRESULT AddToSnapshotSet(VSS_PWSZ volumeName, VSS_ID providerId, VSS_ID* snapshotId) = 0;
  virtual HRESULT DoSnapshotSet(IVssAsync** async) = 0;
  // VSS_E_OBJECT_NOT_FOUND for an unknown snapshot or one whose set was not
  // taken (cancelled, aborted, failed).
  virtual HRESULT GetSnapshotProperties(VSS_ID snapshotId, VSS_SNAPSHOT_PROP* properties) = 0;

 protected:
  ~IVssBackupComponents() = default;
};

// --- The creators (exports of "vssapi.dll") ------------------------------

typedef HRESULT (*PFN_CreateVssBackupComponentsInternal)(IVssBackupComponents** backupComponents);
typedef HRESULT (*PFN_CreateVssExamineWriterMetadataInternal)(BSTR xml, IVssExamineWriterMetadata** metadata);

HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents** backupComponents);
// VSS_E_INVALID_XML_DOCUMENT when the text is no writer descriptor.
HRESULT CreateVssExamineWriterMetadataInternal(BSTR xml, IVssExamineWriterMetadata** metadata);

namespace platform {

// The folder name, at every volume's top, of the layer's snapshots and
// component copies.
constexpr const wchar_t* kShadowCopyFolder = L"System Volume Information";
// The folder beside the programs that holds the shipped writers.
constexpr const wchar_t* kWritersFolderName = L"writers";

// The folders (Windows paths) whose "*.xml" descriptors are the writers,
// in order of precedence; a missing folder is no error. Until a process
// sets them the list is the "writers" folder beside the program.
void SetVssWriterFolders(const std::vector<std::wstring>& folders);
std::vector<std::wstring> GetVssWriterFolders();

// Removes the snapshots and component copies a session that ended without
// releasing its set left in "System Volume Information" of every volume
// (for the service's start, before any session exists). The number of
// them removed.
size_t CleanUpLeftoverShadowCopies();

// Scripted provider: how many times a method of this name (as in the
// interfaces above, "QueryStatus" and "Cancel" for the asynchronous
// objects) was called on the provider's objects of this process since the
// last reset.
unsigned VssScriptedCallCount(const char* method);
void ResetVssScriptedCallCounts();

}  // namespace platform
