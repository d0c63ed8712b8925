/*
 * Keeps a position relative to the window, clips reads to what the window has left, and shifts
 * seeks by the start offset on the way to the parent and back. Reads and seeks share m_position,
 * which doesn't notice a parent moved from outside, so while this stream is in use the parent
 * should be moved only through it.
 */
#include "backup/encoding/wxLimitedInputStream.h"

#include <algorithm>

wxLimitedInputStream::wxLimitedInputStream(wxInputStream& parent, int64_t limit, int64_t startOffset)
    : UnclearedRead<wxFilterInputStream>(parent), m_limit(limit), m_startOffset(startOffset) {
  if (m_startOffset != 0) m_parent_i_stream->SeekI(m_startOffset, wxFromStart);
}

void wxLimitedInputStream::SetLimit(int64_t limit, int64_t startOffset) {
  m_limit = limit;
  m_startOffset = startOffset;
  if (m_parent_i_stream->IsSeekable()) {
    m_parent_i_stream->SeekI(m_startOffset, wxFromStart);
  } else {
    m_position = 0;
    m_startOffset = 0;
  }
}

size_t wxLimitedInputStream::OnSysRead(void* buffer, size_t size) {
  // SetLimit can put the limit below the position; the clamp turns that into end of stream instead
  // of a negative count.
  const int64_t left = std::max<int64_t>(m_limit - m_position, 0);
  if (left == 0) {
    m_lasterror = wxSTREAM_EOF;
    return 0;
  }
  // With a limit of 100 and a position of 90, a request for 64 bytes becomes one for 10.
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size)));
  const size_t count = m_parent_i_stream->Read(buffer, wanted).LastRead();
  m_lasterror = m_parent_i_stream->GetLastError();
  m_position += static_cast<int64_t>(count);
  return count;
}

wxFileOffset wxLimitedInputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  int64_t target = 0;
  switch (mode) {
    case wxFromStart:
      if (offset > m_limit) return wxInvalidOffset;
      target = m_startOffset + offset;
      break;
    case wxFromCurrent:
      if (offset + m_position > m_limit) return wxInvalidOffset;
      target = m_startOffset + m_position + offset;
      break;
    case wxFromEnd:
      if (offset > m_limit) return wxInvalidOffset;
      target = m_startOffset + m_limit + offset;
      break;
    default:
      return wxInvalidOffset;
  }
  // A seek to the current place needs nothing from the parent: with start offset 1000 and position
  // 20, a target of 1020 returns 20 at once.
  if (target - m_startOffset == m_position) return m_position;
  const wxFileOffset moved = m_parent_i_stream->SeekI(target, wxFromStart);
  m_lasterror = m_parent_i_stream->GetLastError();
  if (moved == wxInvalidOffset) return wxInvalidOffset;
  m_position = moved - m_startOffset;
  return m_position;
}
