/*
 * Snapshots a file's patch line, CRC and internal flag at construction, while fragment readers and
 * hashes are fetched from the file on each call.
 */
#include "backup/run/EncodedFileUpload.h"

#include "backup/encoding/EncodeWholeFile.h"
#include "common/streams/wxWin32InputStream.h"

EncodedFileUpload::EncodedFileUpload(EncodedFile& file)
    : m_file(file), m_patch(file.GetPatchInfo()), m_internal(IsInternalFile(file.GetPath())) {
  file.GetCrcBytes(m_crc);
}

wxInputStream& EncodedFileUpload::GetFragment(int index) {
  return m_file.GetFragmentReader(static_cast<size_t>(index));
}

wxString EncodedFileUpload::GetFragmentHash(int index) const {
  return m_file.GetFragmentHashes()[static_cast<size_t>(index)];
}

EncodedUploadBatch::EncodedUploadBatch(const EncodedFileBatch& files) {
  for (const std::unique_ptr<EncodedFile>& file : files) {
    uploads.push_back(std::make_unique<EncodedFileUpload>(*file));
    // Pointers into the heap-allocated adapters stay valid when the vector grows, but not beyond
    // `uploads`.
    list.push_back(uploads.back().get());
  }
}
