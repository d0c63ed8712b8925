/*
 * Carries one encoding's results to the send stage: the constructor takes over the streams, the
 * getters lend them out, and the Take methods hand on the signature and page map, leaving null
 * behind.
 */
#include "backup/encoding/EncodedFile.h"

#include "common/state/PageMap.h"
#include "common/streams/Crc32.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxWin32InputStream.h"

#include <cstring>
#include <utility>

EncodedFile::EncodedFile(const wxString& path, FragmentReaders readers, const wxString& hash,
                         const wxArrayString& fragmentHashes, const PatchInfo& patchInfo, uint64_t prepareTime,
                         const unsigned char crc[4], std::unique_ptr<wxMemoryStream> signature,
                         const RdiffSignatureHeader* signatureHeader, const wxString& backupHash)
    : m_path(path),
      m_readers(std::move(readers)),
      m_hash(hash),
      m_fragmentHashes(fragmentHashes),
      m_patchInfo(patchInfo),
      m_prepareTime(prepareTime),
      m_signature(std::move(signature)),
      m_backupHash(backupHash) {
  // An array parameter is really a pointer, so the size comes from the member; sizeof crc would
  // not be 4.
  std::memcpy(m_crc, crc, sizeof m_crc);
  if (signatureHeader) m_signatureHeader = std::make_unique<RdiffSignatureHeader>(*signatureHeader);
}

// The readers go last, and with them the fragment files.
EncodedFile::~EncodedFile() = default;

int32_t EncodedFile::GetCrc() const { return Crc32ToStoredInteger(m_crc); }

void EncodedFile::GetCrcBytes(unsigned char out[4]) const { std::memcpy(out, m_crc, sizeof m_crc); }

HANDLE EncodedFile::GetFragmentHandle(size_t index) const {
  // A fragment in memory has a reader of another type, so the cast gives null. The reader still
  // owns the handle: callers must not close it.
  const auto* file = dynamic_cast<const wxWin32InputStream*>(m_readers[index].get());
  return file ? file->GetHandle() : INVALID_HANDLE_VALUE;
}

int64_t EncodedFile::GetFragmentLength(size_t index) const { return m_readers[index]->GetLength(); }

// HasSignature is false from here on, though the header stays available.
std::unique_ptr<wxMemoryStream> EncodedFile::TakeSignatureStream() { return std::move(m_signature); }

// A map set earlier is deleted.
void EncodedFile::SetPageMap(std::unique_ptr<PageMap> map) { m_pageMap = std::move(map); }

std::unique_ptr<PageMap> EncodedFile::TakePageMap() { return std::move(m_pageMap); }
