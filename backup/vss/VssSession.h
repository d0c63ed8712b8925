// A shadow-copy session of a backup or of the file list of the system
// state. The shadow-copy interface is bound at run time; where it is
// missing every session fails to start, and the callers report shadow
// copies unavailable.
#pragma once

#include "platform/types.h"

class VssSession {
 public:
  VssSession();
  // Ends an unfinished backup.
  ~VssSession();
  VssSession(const VssSession&) = delete;
  VssSession& operator=(const VssSession&) = delete;

  // Binds the interface and prepares the session for a backup; false, with
  // the failure logged, when the interface is missing or refuses.
  bool InitializeForBackup();

 private:
  // Loads the interface's module once for the process.
  bool LoadVssApi();

  HMODULE m_module = nullptr;
};

// Deletes the staging directories "<temp>\<prefix>restore_*" whose last
// write is older than the option vsstempstagingexpirydays.
void CleanUpVssRestoreStaging();
