// An encoded file as the upload sees it: the encoder's EncodedFile behind
// the upload's UploadObject, so that the send stage hands its batches to
// UploadBatch. The patch line is the adapter's own copy, which the upload
// stamps with the servers' backup time; the send stage records from it.
#pragma once

#include "backup/encoding/EncodedFile.h"
#include "backup/protocol/UploadObject.h"

#include <memory>
#include <vector>

class EncodedFileUpload : public UploadObject {
 public:
  // The file stays the caller's and must outlive the adapter.
  explicit EncodedFileUpload(EncodedFile& file);

  wxString GetPath() const override { return m_file.GetPath(); }
  wxString GetHash() const override { return m_file.GetHash(); }
  const unsigned char* GetCrc() const override { return m_crc; }
  PatchInfo& GetPatchInfo() override { return m_patch; }
  wxInputStream& GetFragment(int index) override;
  wxString GetFragmentHash(int index) const override;
  bool IsInternal() const override { return m_internal; }
  void SetRejected(bool rejected) override { m_file.SetRejected(rejected); }
  bool IsRejected() const override { return m_file.IsRejected(); }
  HistoryDetail* GetDetail() const override { return m_file.GetDetail(); }

  EncodedFile& File() { return m_file; }

 private:
  EncodedFile& m_file;
  PatchInfo m_patch;
  unsigned char m_crc[4];
  bool m_internal;
};

// Adapters for every file of a batch, in order, and the list UploadBatch
// takes.
struct EncodedUploadBatch {
  explicit EncodedUploadBatch(const EncodedFileBatch& files);
  std::vector<std::unique_ptr<EncodedFileUpload>> uploads;
  UploadBatchList list;
};
