#include "common/streams/wxRDiffFilterInputStream.h"

wxRDiffFilterInputStream::wxRDiffFilterInputStream(wxInputStream& parent, wxOutputStream& signature,
                                                   int64_t blockSize)
    : UnclearedRead<wxFilterInputStream>(parent), m_signature(signature), m_blockSize(blockSize), m_allWritten(blockSize > 0) {}

// A stream read to its end has finished already; one dropped early has no
// one left to tell.
wxRDiffFilterInputStream::~wxRDiffFilterInputStream() { static_cast<void>(Finish()); }

bool wxRDiffFilterInputStream::Finish() {
  if (m_blockBytes > 0) EmitBlock();
  return m_allWritten;
}

size_t wxRDiffFilterInputStream::OnSysRead(void* buffer, size_t size) {
  const size_t count = m_parent_i_stream->Read(buffer, size).LastRead();
  m_lasterror = m_parent_i_stream->GetLastError();
  if (m_blockSize > 0) AddToBlocks(static_cast<const unsigned char*>(buffer), count);
  return count;
}

void wxRDiffFilterInputStream::AddToBlocks(const unsigned char* bytes, size_t count) {
  // Compared as unsigned 64-bit: the block is positive and never past its
  // size, and a read moves at most a size_t.
  const uint64_t blockSize = static_cast<uint64_t>(m_blockSize);
  while (static_cast<uint64_t>(m_blockBytes) + count > blockSize) {
    const size_t completing = static_cast<size_t>(blockSize - static_cast<uint64_t>(m_blockBytes));
    m_digest.Update(bytes, completing);
    bytes += completing;
    count -= completing;
    m_blockBytes = m_blockSize;
    EmitBlock();
  }
  m_digest.Update(bytes, count);
  m_blockBytes += static_cast<int64_t>(count);
  if (m_blockBytes == m_blockSize) EmitBlock();
}

void wxRDiffFilterInputStream::EmitBlock() {
  unsigned char digest[platform::Sha0::kDigestLength];
  m_digest.Digest(digest);
  if (m_signature.Write(digest, sizeof digest).LastWrite() != sizeof digest) m_allWritten = false;
  m_digest = platform::Sha0();
  m_blockBytes = 0;
}

wxFileOffset wxRDiffFilterInputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  return m_parent_i_stream->SeekI(offset, mode);
}

wxFileOffset wxRDiffFilterInputStream::OnSysTell() const { return m_parent_i_stream->TellI(); }
