// A shadow-copy session of a backup or of the file list of the system
// state. The shadow-copy interface is bound at run time; where it is
// missing every session fails to start, and the callers report shadow
// copies unavailable.
#pragma once

#include "platform/types.h"

#include <wx/string.h>

#include <cstdint>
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

class VssSession {
 public:
  VssSession();
  // Ends an unfinished backup.
  virtual ~VssSession();
  VssSession(const VssSession&) = delete;
  VssSession& operator=(const VssSession&) = delete;

  // Binds the interface and prepares the session for a backup; false, with
  // the failure logged, when the interface is missing or refuses.
  [[nodiscard]] virtual bool InitializeForBackup();

  // Selects the components of the snapshot's writers that the set's
  // "VSS\" selection names; false when it names none of them. writerFailure
  // receives the failure code the selected writers reported (negative for a
  // failure, 0 when none failed). A session that gathered no writers (every
  // session here: its start fails) selects nothing.
  [[nodiscard]] virtual bool SelectComponentsFromPaths(const BackupSet& set, int32_t* writerFailure);

  // The steps of a snapshot set. Each answers false (with the failure
  // logged) when the step failed; a session whose start failed has no set
  // to work on, so here every step fails and nothing is gathered.
  //
  // componentsMode: the snapshot backs up writers' components (not only
  // volumes); bootableSystemState: the components of the system state go
  // in whole.
  [[nodiscard]] virtual bool StartSnapshotSet(bool componentsMode, bool bootableSystemState);
  // addVolumes: the component's volumes (and those of the components that
  // go with it) join the snapshot set; backedUp: the component is marked
  // backed up.
  [[nodiscard]] virtual bool AddComponentByName(const wxString& writerId, const wxString& component, bool addVolumes,
                                                bool backedUp);
  [[nodiscard]] virtual bool AddWriterComponents(const wxString& writerId, bool addVolumes, bool backedUp);
  // Selects the system-state writers in the configuration's sets; true
  // when it changed the configuration.
  virtual bool SelectSystemStateWriters(ConfigurationStore& configuration);
  [[nodiscard]] virtual bool AddVolumeToSnapshotSet(const wxString& mountPath);
  [[nodiscard]] virtual bool DoSnapshotSet();
  // Logs the failures the writers reported at this stage of the backup.
  virtual void ReportWriterFailures(const wxString& stage);
  // The files of the components of each set that selected some.
  virtual void CollectComponentFiles(const ConfigurationStore& configuration, VssComponentFileMap& files);

  // The ids of the writers the session gathered, as GUID texts.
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
  // Loads the interface's module once for the process.
  [[nodiscard]] bool LoadVssApi();

  HMODULE m_module = nullptr;
};

// Deletes the staging directories "<temp>\<prefix>restore_*" whose last
// write is older than the option vsstempstagingexpirydays.
void CleanUpVssRestoreStaging();
