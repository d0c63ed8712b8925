/*
 * Translates the framework's read, write, seek and tell calls into calls on one IOStream, and its
 * integer results back into byte counts, offsets and error states. A read goes through a temporary
 * IOBuffer, while a write hands the caller's bytes over directly.
 */
#include "common/streams/wxStreamIOStream.h"

#include "common/streams/IOBuffer.h"
#include "common/streams/IOStream.h"

#include <algorithm>

static_assert(wxFromStart == IOStream::kFromStart && wxFromCurrent == IOStream::kFromCurrent &&
                  wxFromEnd == IOStream::kFromEnd,
              "seek modes and origins are passed on unchanged");

// Calls go through m_stream in both cases; m_owned is set only to delete the stream at the end.
wxStreamIOStream::wxStreamIOStream(IOStream* stream, bool ownsStream)
    : m_stream(stream), m_owned(ownsStream ? stream : nullptr) {}

// Defined here because deleting an IOStream needs its full type, which the header only declares.
wxStreamIOStream::~wxStreamIOStream() = default;

bool wxStreamIOStream::IsSeekable() const { return m_stream->CanSeek(); }

wxFileOffset wxStreamIOStream::GetLength() const {
  int64_t size = 0;
  return m_stream->GetSize(&size) < 0 ? wxInvalidOffset : size;
}

size_t wxStreamIOStream::OnSysRead(void* buffer, size_t size) {
  // Cutting the size before the cast keeps a large size_t from wrapping in 32 bits. A longer
  // request just gets a short count.
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(size, IOStream::kMaxTransfer));
  IOBuffer chain;
  const int result = m_stream->Read(chain, count);
  if (result < 0) {
    // Both bases have an m_lasterror, so the side must be named.
    wxInputStream::m_lasterror = wxSTREAM_READ_ERROR;
    return 0;
  }
  if (result == 0) {
    wxInputStream::m_lasterror = wxSTREAM_EOF;
    return 0;
  }
  return chain.Peek(buffer, count);
}

size_t wxStreamIOStream::OnSysWrite(const void* buffer, size_t size) {
  // Writing nothing is no failure of the stream.
  if (size == 0) return 0;
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(size, IOStream::kMaxTransfer));
  const int result = m_stream->WriteBytes(buffer, count);
  if (result <= 0) {
    wxOutputStream::m_lasterror = wxSTREAM_WRITE_ERROR;
    return 0;
  }
  return static_cast<size_t>(result);
}

wxFileOffset wxStreamIOStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  int64_t position = 0;
  return m_stream->Seek(offset, static_cast<int>(mode), &position) < 0 ? wxInvalidOffset : position;
}

wxFileOffset wxStreamIOStream::OnSysTell() const {
  int64_t position = 0;
  // Moving by 0 from the current position reports the position without changing it.
  return m_stream->Seek(0, IOStream::kFromCurrent, &position) < 0 ? wxInvalidOffset : position;
}
