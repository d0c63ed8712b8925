// One file encoded for upload: the 12 fragments that hold its content,
// encrypted and Reed-Solomon coded, and the record that the send stage
// uploads and enters in the manifest.
//
// The fragments of a large encoding are delete-on-close temporary files:
// each reader owns its file's only handle, so the files exist exactly as long
// as the object does (deleting it, or a failed encoding deleting the
// readers, removes them; a crash leaves nothing either, see
// FILE_FLAG_DELETE_ON_CLOSE). The files have no name while they are open; a
// seed writer links one into place through the handle (GetFragmentHandle).
// A small encoding outside a seed keeps its fragments in memory instead
// (see FragmentFiles); they have no handle.
//
// The CRC is the file record checksum after this version (CRC-32C) as the
// four bytes most significant first; GetCrc gives them as the manifest's
// stored integer.
#pragma once

#include "common/state/PatchInfo.h"
#include "common/state/RdiffSignature.h"
#include "platform/types.h"

#include <wx/stream.h>

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class PageMap;
class wxMemoryStream;
struct HistoryDetail;

class EncodedFile {
 public:
  static constexpr size_t kFragmentCount = 12;
  typedef std::vector<std::unique_ptr<wxInputStream>> FragmentReaders;

  // Takes over the readers and the signature stream; copies the rest (the
  // header into a record of its own). A signature header is given exactly
  // when a signature stream is.
  EncodedFile(const wxString& path, FragmentReaders readers, const wxString& hash, const wxArrayString& fragmentHashes,
              const PatchInfo& patchInfo, uint64_t prepareTime, const unsigned char crc[4],
              std::unique_ptr<wxMemoryStream> signature, const RdiffSignatureHeader* signatureHeader,
              const wxString& backupHash);
  ~EncodedFile();
  EncodedFile(const EncodedFile&) = delete;
  EncodedFile& operator=(const EncodedFile&) = delete;

  // File time at which the prepare stage took the file (0 for the
  // service's own files).
  uint64_t GetPrepareTime() const { return m_prepareTime; }
  // The path as the manifest keeps it.
  const wxString& GetPath() const { return m_path; }
  // SHA-0 of the encoded data, 40 lower-case hex digits: the object's name.
  const wxString& GetHash() const { return m_hash; }
  // MD5 of the plain content, 32 hex digits, or empty.
  const wxString& GetBackupHash() const { return m_backupHash; }
  // SHA-1 of each fragment, in fragment order.
  const wxArrayString& GetFragmentHashes() const { return m_fragmentHashes; }
  const PatchInfo& GetPatchInfo() const { return m_patchInfo; }

  // The record checksum as the manifest's stored integer, and as its bytes.
  int32_t GetCrc() const;
  void GetCrcBytes(unsigned char out[4]) const;

  // Set by the upload when the servers refused the file.
  bool IsRejected() const { return m_rejected; }
  void SetRejected(bool rejected) { m_rejected = rejected; }

  // The file's record in the run's detail map, when the prepare stage
  // found one (null otherwise): the map keeps its records in place while
  // their files are sent, so the upload need not look it up again. It is
  // only read and changed under the map's lock.
  HistoryDetail* GetDetail() const { return m_detail; }
  void SetDetail(HistoryDetail* detail) { m_detail = detail; }

  // The fragment readers (positioned at their start after encoding), their
  // handles (INVALID_HANDLE_VALUE for a fragment held in memory) and
  // lengths.
  size_t GetFragmentCount() const { return m_readers.size(); }
  wxInputStream& GetFragmentReader(size_t index) const { return *m_readers[index]; }
  HANDLE GetFragmentHandle(size_t index) const;
  int64_t GetFragmentLength(size_t index) const;

  // The new signature: its header and stream, when the encoder made or
  // updated one. The send stage fills in the header and takes the stream
  // to store it.
  bool HasSignature() const { return m_signature != nullptr; }
  RdiffSignatureHeader* GetSignatureHeader() { return m_signatureHeader.get(); }
  wxMemoryStream* GetSignatureStream() { return m_signature.get(); }
  std::unique_ptr<wxMemoryStream> TakeSignatureStream();

  // The page map of the content the new signature describes, when the
  // encoder could make one; the send stage stores it with the signature.
  void SetPageMap(std::unique_ptr<PageMap> map);
  const PageMap* GetPageMap() const { return m_pageMap.get(); }
  std::unique_ptr<PageMap> TakePageMap();

 private:
  wxString m_path;
  FragmentReaders m_readers;
  wxString m_hash;
  wxArrayString m_fragmentHashes;
  PatchInfo m_patchInfo;
  uint64_t m_prepareTime;
  unsigned char m_crc[4];
  bool m_rejected = false;
  HistoryDetail* m_detail = nullptr;
  std::unique_ptr<wxMemoryStream> m_signature;
  std::unique_ptr<RdiffSignatureHeader> m_signatureHeader;
  std::unique_ptr<PageMap> m_pageMap;
  wxString m_backupHash;
};

// A batch of the prepare and send stages: deleting it deletes its files and
// with them their fragment files.
typedef std::vector<std::unique_ptr<EncodedFile>> EncodedFileBatch;
