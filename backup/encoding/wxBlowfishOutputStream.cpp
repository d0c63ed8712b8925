/*
 * Turns the bytes written to it into Blowfish blocks and passes them to the parent stream. A write
 * first completes the block left over from earlier writes, then sends whole blocks in passes of at
 * most one output buffer, and holds back a tail of fewer than 8 bytes. When encrypting, the stored
 * form is complete only after Close, which pads and writes that tail. The last-error field links
 * the methods: once it is set, later writes take nothing and Close returns false.
 */
#include "backup/encoding/wxBlowfishOutputStream.h"

#include "backup/encoding/CipherSteps.h"
#include "backup/encoding/EncodingLogTexts.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kBfBlock = BlowfishKeySchedule::kBlockSize;

}  // namespace

wxBlowfishOutputStream::wxBlowfishOutputStream(wxOutputStream& parent, const BlowfishKeySchedule& schedule,
                                               bool encrypt, int64_t expectedTotal)
    : wxFilterOutputStream(parent),
      m_schedule(schedule),
      m_partial{},
      m_output(new unsigned char[kOutputBufferSize]),
      m_expectedTotal(expectedTotal),
      m_encrypt(encrypt) {}

// A destructor can't report: an owner that needs the result closes first.
wxBlowfishOutputStream::~wxBlowfishOutputStream() { static_cast<void>(Close()); }

void wxBlowfishOutputStream::Cipher(const unsigned char* in, unsigned char* out, size_t length) const {
  BlowfishEcbBuffer(m_encrypt, in, out, length, m_schedule);
}

bool wxBlowfishOutputStream::WriteBlocks(const unsigned char* bytes, size_t length, int64_t endPosition) {
  Cipher(bytes, m_output.get(), length);
  size_t offered = length;
  // Only a pass that ends exactly at the total is tested, and only its last block: 4104 bytes in
  // one write go as 4096 and then 8, and the second pass loses its padding.
  if (!m_encrypt && m_expectedTotal >= 0 && endPosition == m_expectedTotal) {
    const size_t p = CheckPkcs7Padding(m_output.get() + length - kBfBlock, kBfBlock, kBfBlock);
    if (p > 0) {
      offered -= p;
      m_paddingRemoved = true;
    }
  }
  if (offered == 0) return true;
  if (m_parent_o_stream->Write(m_output.get(), offered).LastWrite() != offered) {
    m_lasterror = wxSTREAM_WRITE_ERROR;
    wxLogVerbose(encoding_text::kParentWriteFailedLog);
    return false;
  }
  return true;
}

size_t wxBlowfishOutputStream::OnSysWrite(const void* buffer, size_t size) {
  if (m_lasterror != wxSTREAM_NO_ERROR || size == 0) return 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t taken = 0;
  if (m_partialFill > 0) {
    // With 5 bytes held, a write of 2 is only stored; a write of 10 gives 3 to finish the block
    // and leaves 7 as the new tail.
    if (m_partialFill + size < kBfBlock) {
      std::memcpy(m_partial + m_partialFill, bytes, size);
      m_partialFill += size;
      m_accepted += static_cast<int64_t>(size);
      return size;
    }
    taken = kBfBlock - m_partialFill;
    std::memcpy(m_partial + m_partialFill, bytes, taken);
    m_partialFill = 0;
    if (!WriteBlocks(m_partial, kBfBlock, m_accepted + static_cast<int64_t>(taken))) return 0;
  }
  while (size - taken >= kBfBlock) {
    const size_t pass = std::min((size - taken) / kBfBlock * kBfBlock, kOutputBufferSize);
    // The accepted count moves only on return, so the end position adds what this call has taken.
    if (!WriteBlocks(bytes + taken, pass, m_accepted + static_cast<int64_t>(taken + pass))) {
      m_accepted += static_cast<int64_t>(taken);
      return taken;
    }
    taken += pass;
    m_onBoundary = true;
  }
  const size_t rest = size - taken;
  if (rest > 0) {
    std::memcpy(m_partial, bytes + taken, rest);
    m_partialFill = rest;
    m_onBoundary = false;
  }
  m_accepted += static_cast<int64_t>(size);
  return size;
}

bool wxBlowfishOutputStream::Close() {
  if (m_lasterror != wxSTREAM_NO_ERROR) return false;
  if (!m_encrypt) return true;
  // From 1 to 8, as a full block is never held: 3 held bytes get five bytes of 5, none held give a
  // block of eight 8s.
  const auto p = static_cast<unsigned char>(kBfBlock - m_partialFill);
  std::memset(m_partial + m_partialFill, p, p);
  Cipher(m_partial, m_output.get(), kBfBlock);
  if (m_parent_o_stream->Write(m_output.get(), kBfBlock).LastWrite() != kBfBlock) {
    m_lasterror = wxSTREAM_WRITE_ERROR;
    wxLogVerbose(encoding_text::kParentWriteFailedLog);
    return false;
  }
  m_partialFill = 0;
  // The end state keeps the destructor's Close from writing a second padding block.
  m_lasterror = wxSTREAM_EOF;
  return true;
}
