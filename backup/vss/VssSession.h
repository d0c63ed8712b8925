// A shadow-copy session of a backup or of the file list of the system
// state. The shadow-copy interface is bound at run time; where it is
// missing every session fails to start, and the callers report shadow
// copies unavailable.
#pragma once

#include "platform/types.h"

#include <cstdint>

class BackupSet;

class VssSession {
 public:
  VssSession();
  // Ends an unfinished backup.
  virtual ~VssSession();
  VssSession(const VssSession&) = delete;
  VssSession& operator=(const VssSession&) = delete;

  // Binds the interface and prepares the session for a backup; false, with
  // the failure logged, when the interface is missing or refuses.
  bool InitializeForBackup();

  // Selects the components of the snapshot's writers that the set's
  // "VSS\" selection names; false when it names none of them. writerFailure
  // receives the failure code the selected writers reported (negative for a
  // failure, 0 when none failed). A session that gathered no writers (every
  // session here: its start fails) selects nothing.
  virtual bool SelectComponentsFromPaths(const BackupSet& set, int32_t* writerFailure);

 private:
  // Loads the interface's module once for the process.
  bool LoadVssApi();

  HMODULE m_module = nullptr;
};

// Deletes the staging directories "<temp>\<prefix>restore_*" whose last
// write is older than the option vsstempstagingexpirydays.
void CleanUpVssRestoreStaging();
