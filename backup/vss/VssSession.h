// A shadow-copy session: one use of the shadow-copy interface's backup
// components, on the thread that made it, for a backup run, the file list
// of the system state, the rebasing of file states or the vssinfo report.
//
// The interface is bound at run time from "vssapi.dll". A session reads the
// metadata of every writer while it starts, takes the snapshot set of the
// volumes and components it is given, and tells the writers how the backup
// went. The thread enters COM (multithreaded) before it makes a session and
// leaves it only after the session is gone: the session releases its
// interfaces when it is destroyed.
//
// The steps are virtual so that the run's snapshot step can be tested with a
// session of the test's own.
#pragma once

#include "backup/vss/VssWriterRecord.h"
#include "platform/types.h"
#include "platform/vss.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class BackupSet;
class ConfigurationStore;

// One file of a component of the snapshot: where it lives, where the
// snapshot shows it, its name and size.
struct VssComponentFile {
  wxString liveDirectory;
  wxString snapshotDirectory;
  wxString fileName;
  int64_t size = 0;
};
typedef std::vector<VssComponentFile> VssComponentFileList;
// Index of a backup set in the configuration's list -> its component files.
typedef std::map<uint16_t, VssComponentFileList> VssComponentFileMap;

// A component a writer of the snapshot offers: its writer's id, its path
// below the writer ("VSS\" + writer id + "\" + path names it in a set's
// selection) and whether the snapshot selected it.
struct VssComponentRef {
  wxString writerId;
  wxString path;
  bool selected = false;
};

// What the prepare stage needs of a snapshot: the documents it sends with
// the run's own files, the snapshot's time, and where each volume of the
// snapshot set appears.
struct VssWriterInfo {
  wxString backupComponents;                               // the backup-components document
  std::vector<std::pair<wxString, wxString>> writers;      // writer id, its metadata document
  int64_t snapshotTime = -1;                               // file time of the latest snapshot, -1 unknown
  std::map<wxString, wxString> volumes;                    // volume name -> its snapshot device object

  // The file's path on the snapshot device of its volume; empty when its
  // volume is not in the snapshot set.
  wxString MapPathToSnapshot(const wxString& path) const;
};

// One volume of the snapshot set: the id AddToSnapshotSet gave, and the
// properties DoSnapshotSet made known (all zero until then).
struct VssSnapshotEntry {
  VSS_ID snapshotId = {};
  VSS_SNAPSHOT_PROP properties = {};
};

// Volume names compared with ASCII letters folded to lower case.
struct VssVolumeNameLess {
  bool operator()(const wxString& a, const wxString& b) const;
};
typedef std::map<wxString, VssSnapshotEntry, VssVolumeNameLess> VssSnapshotMap;

// The stop result of a wait whose thread was asked to stop.
constexpr int32_t kVssStopped = -9;

class VssSession {
 public:
  // Sleeps between two polls of an asynchronous operation: false when the
  // thread was asked to stop meanwhile.
  typedef std::function<bool(DWORD milliseconds)> PollSleep;

  VssSession();
  // Aborts a snapshot set that was started and not taken, then releases the
  // interfaces.
  virtual ~VssSession();
  VssSession(const VssSession&) = delete;
  VssSession& operator=(const VssSession&) = delete;

  // Binds the interface, reads the writers' metadata and status; false, with
  // the failure logged, when any of it fails. Once per session.
  [[nodiscard]] virtual bool InitializeForBackup();

  // The outcome of an asynchronous operation: polled every 250 ms for at
  // most max(30, vsstimeout) seconds; cancelled with VSS_S_ASYNC_CANCELLED
  // at the limit, and with kVssStopped when the thread is asked to stop.
  int32_t WaitForAsync(IVssAsync* async);

  // Starts the snapshot set; selectComponents: the backup document carries
  // the components added to it (the system state goes in bootable).
  [[nodiscard]] virtual bool StartSnapshotSet(bool selectComponents);
  // Adds the volume of a mount point to the set, once per volume.
  [[nodiscard]] virtual bool AddVolumeToSnapshotSet(const wxString& mountPath);
  // Takes the snapshots; true when they exist and their properties are
  // known. A failure aborts the backup.
  [[nodiscard]] virtual bool DoSnapshotSet();
  // The creation time of the snapshot of the path's volume (-1 when it has
  // none); for the empty path, the latest of all snapshots (-1 without any).
  int64_t GetSnapshotTime(const wxString& path) const;
  // rest (beginning with a backslash) on the snapshot device of the mount
  // point's volume; empty when the volume is not in the set.
  wxString GetSnapshotPath(const wxString& mountPoint, const wxString& rest) const;
  // Tells the writers how the backup went, then gathers their status.
  [[nodiscard]] bool BackupComplete(bool succeeded);
  // Reads every writer's state and failure into its record.
  [[nodiscard]] bool GatherWriterStatus();
  // Logs, with the prefix, every involved writer that reported a failure;
  // false when there was one.
  virtual bool ReportWriterFailures(const wxString& prefix);
  // The backup components document (empty when none).
  wxString GetBackupComponentsXml();
  // The metadata document of a kept writer; empty for an index outside the
  // writers or when it can't be had.
  wxString GetWriterMetadataXml(size_t index);

  // --- The writers' metadata and the components of the backup ---------------

  // Reads a writer's metadata into a new record; false (and no record) when
  // the writer can't be identified or none of its components can be read.
  [[nodiscard]] bool AddWriterRecord(IVssExamineWriterMetadata* metadata);
  [[nodiscard]] bool ReadWriterDetails(IVssExamineWriterMetadata* metadata, VssWriterRecord& record);
  [[nodiscard]] bool ReadComponentInfo(IVssWMComponent* component, VssComponentRecord& record);
  VssFileDescriptor ReadFileDescriptor(IVssWMFiledesc* descriptor);

  // Adds a component to the backup document, once; the components below it
  // take part with it. addVolumes: the volumes of all their files join the
  // snapshot set; backUpFiles: their files are to be collected. Between
  // StartSnapshotSet and DoSnapshotSet.
  [[nodiscard]] bool AddComponent(size_t writer, size_t component, bool addVolumes, bool backUpFiles);
  [[nodiscard]] bool AddComponentByName(const GUID& writerId, const wxString& name, bool addVolumes, bool backUpFiles);
  // Every eligible component of the writer.
  [[nodiscard]] bool AddWriterComponents(const GUID& writerId, bool addVolumes, bool backUpFiles);
  [[nodiscard]] bool AddWriterComponentsAt(size_t writer, bool addVolumes, bool backUpFiles);
  // The forms the backup sets' selections give: the writer id as text. A
  // text that is no writer id names no writer.
  [[nodiscard]] virtual bool AddComponentByName(const wxString& writerId, const wxString& component, bool addVolumes,
                                                bool backUpFiles);
  [[nodiscard]] virtual bool AddWriterComponents(const wxString& writerId, bool addVolumes, bool backUpFiles);

  // Selectable, or no selectable component of the writer lies above it.
  static bool IsComponentEligible(const VssWriterRecord& writer, size_t component);
  // Some component's files are to be backed up, or adding one failed.
  static bool IsWriterInvolved(const VssWriterRecord& writer);

  const VssWriterList& GetWriters() const { return m_writers; }
  const VssSnapshotMap& GetSnapshots() const { return m_snapshots; }
  // The result of the last interface call or wait.
  int32_t GetLastVssResult() const { return m_lastVssResult; }
  // The wait between polls (InterruptibleSleep unless a test counts them).
  void SetPollSleep(PollSleep sleep) { m_pollSleep = std::move(sleep); }

  // --- Steps of the backup-set side, not yet over the writers' records -------

  // Selects the components of the snapshot's writers that the set's
  // "VSS\" selection names; false when it names none of them. writerFailure
  // receives the failure code the selected writers reported (negative for a
  // failure, 0 when none failed).
  [[nodiscard]] virtual bool SelectComponentsFromPaths(const BackupSet& set, int32_t* writerFailure);
  // Selects the system-state writers in the configuration's sets; true
  // when it changed the configuration.
  virtual bool SelectSystemStateWriters(ConfigurationStore& configuration);
  // The files of the components of each set that selected some.
  virtual void CollectComponentFiles(const ConfigurationStore& configuration, VssComponentFileMap& files);
  // The class ids of the writers the session read, as GUID texts.
  virtual std::vector<wxString> GetWriterIds() const;
  // Every component of the gathered writers.
  virtual std::vector<VssComponentRef> GetComponents() const;
  // "VSS\" + writer id + "\" + component path -> index of the set that
  // selects it.
  virtual std::map<wxString, uint16_t> MapComponentPathsToSets(const ConfigurationStore& configuration);
  // The files, databases and logs of the component, on the snapshot.
  [[nodiscard]] virtual bool ResolveSnapshotFiles(const VssComponentRef& component, VssComponentFileList& files);
  // The documents, time and volumes of the snapshot taken; none without
  // one.
  virtual std::unique_ptr<VssWriterInfo> GetWriterInfo() const;

 private:
  // Binds the two creators of "vssapi.dll".
  [[nodiscard]] bool LoadVssApi();
  // Waits for an operation that started with `started` (its async object
  // released after) and keeps the outcome in m_lastVssResult; a failed
  // start is logged with startFailed and is the outcome itself.
  int32_t RunAsync(HRESULT started, IVssAsync* async, const char* startFailed);
  // The writers' descriptor folders: the configuration directory's, then
  // the shipped ones.
  static void UseWriterFolders();
  // Releases the backup components after a failed start.
  bool FailStart();

  VSS_ID m_snapshotSetId = {};
  IVssBackupComponents* m_components = nullptr;
  // One per writer record, at its index.
  std::vector<IVssExamineWriterMetadata*> m_writerMetadata;
  // The layer has the current method layout only: never set.
  bool m_legacyLayout = false;
  int32_t m_lastVssResult = 0;
  bool m_setInProgress = false;
  VssWriterList m_writers;
  VssSnapshotMap m_snapshots;
  bool m_matchWritersByClassOnly = false;
  bool m_authoritativeRestore = false;
  PFN_CreateVssBackupComponentsInternal m_createBackupComponents = nullptr;
  PFN_CreateVssExamineWriterMetadataInternal m_createExamineWriterMetadata = nullptr;
  PollSleep m_pollSleep;
};

// Deletes the staging directories "<temp>\<prefix>restore_*" whose last
// write is older than the option vsstempstagingexpirydays.
void CleanUpVssRestoreStaging();
