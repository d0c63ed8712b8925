// The snapshot through which the file-state recovery reads files that
// another program holds open.
//
// The change-monitor client may not use the shadow-copy session itself
// (it sits on a lower floor), so the service installs a factory that makes
// one snapshot source per volume; tests install one over a folder of
// copies. Without a factory no snapshot can be made and files in use are
// rebased.
#pragma once

#include <wx/string.h>

#include <memory>

// A snapshot of one volume, made for the files of that volume that were in
// use. It lives for one volume group: made, asked for paths, completed,
// destroyed.
class RecoverySnapshot {
 public:
  virtual ~RecoverySnapshot() = default;
  // Takes a snapshot of the volume mounted at the path; false (with the
  // cause logged) when none can be made.
  [[nodiscard]] virtual bool Create(const wxString& mountPath) = 0;
  // The path of the file inside the snapshot, for the file's path below
  // the volume (beginning with "\"); empty when the snapshot doesn't show
  // it.
  virtual wxString GetSnapshotPath(const wxString& mountPath, const wxString& pathBelowVolume) = 0;
  // Every file of the group was read: the snapshot's owner learns the use
  // succeeded before it is destroyed.
  virtual void Complete() = 0;
};

// Makes the snapshot source of one volume group; null when none can be
// made here.
typedef std::unique_ptr<RecoverySnapshot> (*RecoverySnapshotFactory)();

// Installs the factory the recovery uses from now on; null removes it.
// Set before the threads that run recoveries start (or, in tests, between
// recoveries).
void SetRecoverySnapshotFactory(RecoverySnapshotFactory factory);
