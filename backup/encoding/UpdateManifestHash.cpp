/*
 * Chains a SHA-1 digest from batch to batch: each hash covers the previous one, then the path and
 * patch hash of each file in batch order, so the same files in another order give another result.
 */
#include "backup/encoding/UpdateManifestHash.h"

#include "common/streams/RunningDigest.h"

#include <openssl/evp.h>

namespace {

void AddText(RunningDigest& digest, const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  digest.Update(bytes.data(), bytes.length());
}

}  // namespace

wxString NextManifestHash(const wxString& previous, const EncodedFileBatch& batch) {
  RunningDigest digest(EVP_sha1());
  AddText(digest, previous);
  for (const auto& file : batch) {
    AddText(digest, file->GetPath());
    AddText(digest, file->GetPatchInfo().GetHash());
  }
  return digest.GetHexDigest();
}

// An empty batch still changes the stored hash, since the digest is then taken of the old one
// alone.
void UpdateManifestHash(SqliteManifest& manifest, const EncodedFileBatch& batch) {
  manifest.SetManifestHash(NextManifestHash(manifest.GetManifestHash(), batch));
}

std::vector<ManifestPatch> ManifestPatchesOf(const EncodedFileBatch& batch) {
  std::vector<ManifestPatch> patches;
  for (const auto& file : batch) patches.push_back(ManifestPatch{file->GetPath(), file->GetCrc(), file->GetPatchInfo()});
  return patches;
}
