/*
 * Serves reads, writes and seeks of both sides from one 64-bit position over the shared buffer. A
 * seek may leave the position past the data: a read there reports the end, while a write or
 * Truncate lengthens the data through ExtendTo. The seek and write checks keep the position within
 * kMaxPosition, so it can be returned as a signed offset.
 */
#include "common/streams/wxMemoryStream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Positions are reported as framework offsets, which are signed.
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<wxFileOffset>::max());

}  // namespace

wxMemoryStream::wxMemoryStream() : m_buffer(0) {}

wxMemoryStream::wxMemoryStream(const MemoryBuffer& buffer) : m_buffer(buffer) {}

wxMemoryStream::~wxMemoryStream() = default;

wxFileOffset wxMemoryStream::GetLength() const { return static_cast<wxFileOffset>(m_buffer.GetDataLen()); }

bool wxMemoryStream::ExtendTo(uint64_t length) {
  const size_t oldLength = m_buffer.GetDataLen();
  if (length <= oldLength) return true;
  // Where size_t is narrower than 64 bits, the casts below would cut a larger length short.
  if (length > std::numeric_limits<size_t>::max()) return false;
  try {
    // The bytes between the old data and the new end may be left over from
    // earlier data (the buffer never shrinks), so they are cleared.
    auto* data = static_cast<unsigned char*>(m_buffer.GetWriteBuf(static_cast<size_t>(length)));
    std::memset(data + oldLength, 0, static_cast<size_t>(length) - oldLength);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Set last, so a failed allocation leaves the data length as it was.
  m_buffer.SetDataLen(static_cast<size_t>(length));
  return true;
}

void wxMemoryStream::Truncate() {
  if (m_position <= m_buffer.GetDataLen()) {
    m_buffer.SetDataLen(static_cast<size_t>(m_position));
  } else if (!ExtendTo(m_position)) {
    wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
  }
}

size_t wxMemoryStream::OnSysRead(void* buffer, size_t size) {
  const size_t length = m_buffer.GetDataLen();
  if (m_position >= length) {
    wxInputStream::m_lasterror = wxSTREAM_EOF;
    return 0;
  }
  // With 5 bytes of data and the position at 3, a request for 10 gives 2; the next call reports
  // the end.
  const size_t count = std::min<size_t>(size, length - static_cast<size_t>(m_position));
  std::memcpy(buffer, static_cast<const unsigned char*>(m_buffer.GetData()) + m_position, count);
  m_position += count;
  wxInputStream::m_lasterror = wxSTREAM_NO_ERROR;
  return count;
}

size_t wxMemoryStream::OnSysWrite(const void* buffer, size_t size) {
  // Without this, an empty write past the data would lengthen it.
  if (size == 0) return 0;
  if (m_position > kMaxPosition - size || !ExtendTo(m_position + size)) {
    wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
    return 0;
  }
  // GetData is asked after ExtendTo, so the pointer is that of the grown buffer.
  std::memcpy(static_cast<unsigned char*>(m_buffer.GetData()) + m_position, buffer, size);
  m_position += size;
  return size;
}

wxFileOffset wxMemoryStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  switch (mode) {
    case wxFromStart:
      if (offset < 0) return wxInvalidOffset;
      m_position = static_cast<uint64_t>(offset);
      break;
    case wxFromCurrent:
      // Adding 1 before negating avoids overflow for the smallest offset. From position 10, -11
      // becomes 11 and is refused, while -10 becomes 10 and reaches 0.
      if (offset < 0 ? static_cast<uint64_t>(-(offset + 1)) + 1 > m_position
                     : static_cast<uint64_t>(offset) > kMaxPosition - m_position) {
        return wxInvalidOffset;
      }
      m_position += static_cast<uint64_t>(offset);  // wraps as intended for a negative offset
      break;
    case wxFromEnd: {
      const wxFileOffset length = GetLength();
      // In 30 bytes of data, -30 reaches 0 and -31 is refused; the second test keeps the sum from
      // overflowing.
      if (offset < -length || offset > std::numeric_limits<wxFileOffset>::max() - length) return wxInvalidOffset;
      m_position = static_cast<uint64_t>(length + offset);
      break;
    }
    default:
      break;  // an unknown mode leaves the position
  }
  return static_cast<wxFileOffset>(m_position);
}

wxFileOffset wxMemoryStream::OnSysTell() const { return static_cast<wxFileOffset>(m_position); }
