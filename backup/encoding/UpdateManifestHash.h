// Recording a batch in the manifest once the servers committed it: the
// running manifest hash, and the batch's versions as the manifest's rows.
//
// Every entry of the batch counts, a file the servers refused with a bad
// patch (ack 14) included: the servers enter every line of a committed batch
// in their manifest and their hash, so both ends' hashes stay equal. The
// send stage marks such a file to go whole next time.
//
// The new hash is SHA-1 over the previous hash text (40 ASCII digits; left
// out when the stored text is empty) and then, per entry in batch order, its
// path and its data hash in UTF-8.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "common/state/SqliteManifest.h"

#include <wx/string.h>

#include <vector>

// The hash that follows `previous` after the batch.
wxString NextManifestHash(const wxString& previous, const EncodedFileBatch& batch);

// Advances the manifest's stored hash over the batch.
void UpdateManifestHash(SqliteManifest& manifest, const EncodedFileBatch& batch);

// The batch's entries as the manifest records them (SqliteManifest::AddPatches).
std::vector<ManifestPatch> ManifestPatchesOf(const EncodedFileBatch& batch);
