// The file-state recovery's snapshots over a shadow-copy session.
//
// The change monitor's client may not reach the session itself, so the
// service installs this factory when it starts: each volume group of files
// in use gets a session of its own, with a one-volume snapshot set, on the
// thread that runs the recovery.
#pragma once

#include "backup/changes/RecoverySnapshot.h"

#include <wx/string.h>

#include <memory>

class VssSession;

class SessionRecoverySnapshot : public RecoverySnapshot {
 public:
  // Enters COM on the calling thread, as a session needs, then makes the
  // session.
  SessionRecoverySnapshot();
  // The session goes first (the recovery closed every handle it opened in
  // the snapshot before), then the thread leaves COM.
  ~SessionRecoverySnapshot() override;
  SessionRecoverySnapshot(const SessionRecoverySnapshot&) = delete;
  SessionRecoverySnapshot& operator=(const SessionRecoverySnapshot&) = delete;

  // The session is started for a backup of volumes only, its set gets the
  // one volume and the snapshot is taken; the first step that fails (the
  // session logs why) ends it with false.
  [[nodiscard]] bool Create(const wxString& mountPath) override;
  wxString GetSnapshotPath(const wxString& mountPath, const wxString& pathBelowVolume) override;
  // Tells the writers the backup succeeded: the files were only read.
  void Complete() override;

 private:
  bool m_inCom = false;  // this object's CoInitializeEx succeeded and is to be balanced
  std::unique_ptr<VssSession> m_session;
};

// What the service installs (SetRecoverySnapshotFactory).
std::unique_ptr<RecoverySnapshot> CreateSessionRecoverySnapshot();
