// The recovery's one-volume snapshots, taken by a shadow-copy session.
#include "backup/service/SessionRecoverySnapshot.h"

#include "backup/vss/VssSession.h"
#include "platform/vss.h"

SessionRecoverySnapshot::SessionRecoverySnapshot()
    : m_inCom(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))), m_session(std::make_unique<VssSession>()) {}

SessionRecoverySnapshot::~SessionRecoverySnapshot() {
  m_session.reset();
  if (m_inCom) CoUninitialize();
}

bool SessionRecoverySnapshot::Create(const wxString& mountPath) {
  // No components: the recovery reads single files and asks no writer for
  // its own.
  if (!m_session->InitializeForBackup() || !m_session->StartSnapshotSet(false) ||
      !m_session->AddVolumeToSnapshotSet(mountPath) || !m_session->DoSnapshotSet())
    return false;
  // A volume whose file system can't be snapshotted only gets copies of
  // components' files, and none were added: the files in use are not in
  // it, so there is no snapshot to read them from.
  const VssSnapshotMap& snapshots = m_session->GetSnapshots();
  if (snapshots.empty()) return false;
  for (const auto& snapshot : snapshots)
    if (!VssIsVolumeSnapshotted(snapshot.second.properties)) return false;
  return true;
}

wxString SessionRecoverySnapshot::GetSnapshotPath(const wxString& mountPath, const wxString& pathBelowVolume) {
  return m_session->GetSnapshotPath(mountPath, pathBelowVolume);
}

void SessionRecoverySnapshot::Complete() {
  // A failure is logged by the session; the files were read either way.
  static_cast<void>(m_session->BackupComplete(true));
}

std::unique_ptr<RecoverySnapshot> CreateSessionRecoverySnapshot() { return std::make_unique<SessionRecoverySnapshot>(); }
