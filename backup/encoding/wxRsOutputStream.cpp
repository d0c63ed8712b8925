/*
 * Turns a byte stream of any write sizes into fixed blocks, and those into fragments and running
 * hashes. OnSysWrite fills or bypasses the block buffer, Flush codes what is left in it, and both
 * go through CodeBlock, the one place that calls the coder and writes to the outputs. m_lasterror
 * steers it all: once it leaves the no-error state, writes take nothing and Flush returns false.
 */
#include "backup/encoding/wxRsOutputStream.h"

#include "backup/encoding/EncodingLogTexts.h"

#include <openssl/evp.h>
#include <wx/log.h>

#include <cstring>

wxRsOutputStream::wxRsOutputStream(std::vector<std::unique_ptr<wxOutputStream>> outputs, rs_handle* coder)
    : m_outputs(std::move(outputs)), m_coder(coder), m_block(new unsigned char[kBlockSize]) {
  for (size_t i = 0; i < kFragmentCount; ++i) m_fragmentDigests.push_back(std::make_unique<RunningDigest>(EVP_sha1()));
  if (!m_coder || m_outputs.size() != kFragmentCount) m_lasterror = wxSTREAM_WRITE_ERROR;
}

// A destructor can't report: an owner that needs the result closes first.
wxRsOutputStream::~wxRsOutputStream() { static_cast<void>(Flush(true)); }

bool wxRsOutputStream::CodeBlock(const unsigned char* block, size_t length) {
  size_t fragmentLength = 0;
  unsigned char** fragments = rs_encode(m_coder, block, length, &fragmentLength);
  if (!fragments) {
    wxLogError(encoding_text::kCodingFailedLog);
    m_lasterror = wxSTREAM_WRITE_ERROR;
    return false;
  }
  m_dataDigest.Update(block, length);
  bool written = true;
  for (size_t i = 0; i < kFragmentCount; ++i) {
    // After the first failed output the loop goes on only to release buffers; the later outputs
    // get nothing of this block.
    if (written) {
      if (m_outputs[i]->Write(fragments[i], fragmentLength).LastWrite() != fragmentLength) {
        wxLogVerbose(encoding_text::kFragmentWriteFailedLog);
        m_lasterror = wxSTREAM_WRITE_ERROR;
        written = false;
      } else {
        m_fragmentDigests[i]->Update(fragments[i], fragmentLength);
      }
    }
    // Every buffer goes back through the coder's own routine, also after a
    // failure.
    m_coder->release(fragments[i]);
  }
  m_coder->release(fragments);
  return written;
}

size_t wxRsOutputStream::OnSysWrite(const void* buffer, size_t size) {
  if (m_lasterror != wxSTREAM_NO_ERROR || size == 0) return 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t taken = 0;
  // With 4600 bytes gathered, a write of 5000 first uses 8 to complete the block, then codes 4608
  // straight from the caller's memory and keeps the last 384 for later.
  if (m_blockFill > 0) {
    const size_t room = kBlockSize - m_blockFill;
    if (size < room) {
      std::memcpy(m_block.get() + m_blockFill, bytes, size);
      m_blockFill += size;
      m_total += static_cast<int64_t>(size);
      return size;
    }
    std::memcpy(m_block.get() + m_blockFill, bytes, room);
    m_blockFill = 0;
    if (!CodeBlock(m_block.get(), kBlockSize)) return 0;
    taken = room;
  }
  while (size - taken >= kBlockSize) {
    // The caller learns of the whole blocks taken before the failure; the failed one isn't
    // counted.
    if (!CodeBlock(bytes + taken, kBlockSize)) {
      m_total += static_cast<int64_t>(taken);
      return taken;
    }
    taken += kBlockSize;
  }
  m_blockFill = size - taken;
  if (m_blockFill > 0) std::memcpy(m_block.get(), bytes + taken, m_blockFill);
  m_total += static_cast<int64_t>(size);
  return size;
}

// A flush that isn't final ends the current block early and the next write starts a new one, so
// the fragments can differ from those of the same data written without it. The data hash stays the
// same.
bool wxRsOutputStream::Flush(bool final) {
  if (m_lasterror != wxSTREAM_NO_ERROR) return false;
  if (m_blockFill > 0) {
    const size_t length = m_blockFill;
    m_blockFill = 0;
    if (!CodeBlock(m_block.get(), length)) return false;
  }
  if (!final) return true;
  m_hash = wxString(m_dataDigest.HexDigest());
  m_fragmentHashes.clear();
  for (const auto& digest : m_fragmentDigests) m_fragmentHashes.push_back(digest->GetHexDigest());
  // The end state makes later writes return 0 and a second final flush, such as the destructor's
  // after Close, return false without touching the hashes.
  m_lasterror = wxSTREAM_EOF;
  return true;
}
