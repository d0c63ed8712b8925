// Recovery of file states after the change monitor may have missed changes.
//
// A file in the patchable state (FileStateStore::kStateBackedUp) may send a
// delta at its next backup, guided by the change journal. When the journal
// can't be trusted, each such file is checked: unchanged since its backup
// (same modification time and rounded size as its patch line), or its
// stored signature still describes its last backup and the blocks that
// differ now are added to the journal as writes: it stays patchable.
// Otherwise it is rebased (kStateToSend: the next backup sends it whole).
//
// Files another program holds open are read from a snapshot of their
// volume, through the snapshot source the service installs
// (RecoverySnapshot.h); without one (or when it can't make a snapshot)
// they are rebased.
#pragma once

#include "backup/changes/FilterLogUpdater.h"
#include "backup/changes/RecoverySnapshot.h"
#include "common/state/SqliteManifest.h"
#include "platform/files.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>

class FileStateStore;

// The manifest to recover with: the given one (manifest non-null), else the
// current one. Without one: every file state goes back to 0 and the journal
// is emptied, which leaves nothing to recover (recoverfilestates is
// cleared); false.
[[nodiscard]] bool OpenManifestForRecovery(SqliteManifestRef& manifest);

// The monitor started at the blind time without a clean shutdown before:
// files whose last journaled change precedes the gap keep their state;
// the others are rechecked.
void RecoverByBlindTimestamp(int64_t blindTime, SqliteManifest& manifest);

// Every patchable file is rechecked.
void RecoverAllFileStates(SqliteManifest& manifest);

// Rechecks the candidates (DOS paths), from a snapshot for those in use,
// and rebases the rest; then recoverfilestates is cleared. A journal
// failure skips every state change.
void RecoverFileStatesFromSnapshot(const wxArrayString& candidates, FileStateStore& store, SqliteManifest& manifest);

// 1: the file stays patchable (its changed blocks were journaled); 0: it is
// to be rebased; -1: it is in use (sharing violation). A null (or invalid)
// handle opens the file here.
[[nodiscard]] int32_t RecheckFileSignature(const wxString& path, HANDLE handle, FilterLogUpdater& writer,
                                           SqliteManifest& manifest, FileStateStore& store);

// The size a file of this size has in the manifest: rounded up to the
// cipher block of the encryption type (16 for 17, else 8), a whole block
// more when it is a multiple already.
int64_t ExpectedManifestSize(int64_t fileSize, int32_t encryptionType);
