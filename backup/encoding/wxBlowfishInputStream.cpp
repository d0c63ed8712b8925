#include "backup/encoding/wxBlowfishInputStream.h"

#include "backup/encoding/CipherSteps.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr size_t kBfInputBlock = BlowfishKeySchedule::kBlockSize;

}  // namespace

wxBlowfishInputStream::wxBlowfishInputStream(wxInputStream& parent, const BlowfishKeySchedule& schedule)
    : UnclearedRead<wxFilterInputStream>(parent), m_schedule(schedule) {}

size_t wxBlowfishInputStream::OnSysRead(void* buffer, size_t size) {
  if (size == 0) return 0;
  if (m_ready.empty()) {
    if (m_lasterror != wxSTREAM_NO_ERROR) return 0;
    // A read of less than a block decrypts a whole block and keeps the rest
    // for the next reads.
    if (size < kBfInputBlock) {
      unsigned char block[kBfInputBlock];
      const size_t got = DecryptNext(block, sizeof block);
      m_ready.assign(block, block + got);
    } else {
      return DecryptNext(static_cast<unsigned char*>(buffer), size);
    }
  }
  const size_t moved = std::min(size, m_ready.size());
  if (moved == 0) return 0;
  std::memcpy(buffer, m_ready.data(), moved);
  m_ready.erase(m_ready.begin(), m_ready.begin() + static_cast<std::ptrdiff_t>(moved));
  return moved;
}

size_t wxBlowfishInputStream::DecryptNext(unsigned char* bytes, size_t size) {
  const size_t read = m_parent_i_stream->Read(bytes, size).LastRead();
  const wxStreamError parentState = m_parent_i_stream->GetLastError();
  if (parentState == wxSTREAM_WRITE_ERROR || parentState == wxSTREAM_READ_ERROR) {
    m_lasterror = wxSTREAM_READ_ERROR;
    return 0;
  }
  size_t whole = read / kBfInputBlock * kBfInputBlock;
  BlowfishEcbBuffer(false, bytes, bytes, whole, m_schedule);
  if (read > whole) m_parent_i_stream->Ungetch(bytes + whole, read - whole);

  // What follows the data decides whether it ends the stream.
  unsigned char probe[kBfInputBlock];
  const size_t probed = m_parent_i_stream->Read(probe, sizeof probe).LastRead();
  if (probed > 0 || whole == 0) {
    if (probed > 0) m_parent_i_stream->Ungetch(probe, probed);
    // Nothing more to come and not even a whole block: the end, with any
    // bytes of a cut block left behind.
    if (probed == 0) m_lasterror = wxSTREAM_EOF;
  } else {
    const size_t p = CheckPkcs7Padding(bytes, whole, kBfInputBlock);
    if (p > 0) whole -= p;
    m_paddingValid = p > 0;
  }
  m_delivered += static_cast<int64_t>(whole);
  return whole;
}
