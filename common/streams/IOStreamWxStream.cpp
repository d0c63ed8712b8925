/*
 * Adapts a wxWidgets stream to IOStream by keeping a pointer to its input side and one to its
 * output side, either of which may be null. Reads and writes go straight between the framework
 * stream and a single segment of the IOBuffer. Framework results become counts, 0 or
 * kResultFailed. A seek keeps both sides at one position.
 */
#include "common/streams/IOStreamWxStream.h"

#include "common/streams/IOBuffer.h"
#include "common/streams/StreamsResults.h"

#include <wx/stream.h>

#include <algorithm>

namespace {

// Returns false for an origin other than the three and leaves the mode unset, so the caller must
// not use it then.
bool ToSeekMode(int origin, wxSeekMode* mode) {
  switch (origin) {
    case IOStream::kFromStart:
      *mode = wxFromStart;
      return true;
    case IOStream::kFromCurrent:
      *mode = wxFromCurrent;
      return true;
    case IOStream::kFromEnd:
      *mode = wxFromEnd;
      return true;
    default:
      return false;
  }
}

}  // namespace

// The dynamic_cast gives null for a stream with one side, and that null is what the Can, Read and
// Write methods test.
IOStreamWxStream::IOStreamWxStream(wxInputStream* stream, bool ownsStream)
    : m_input(stream), m_output(dynamic_cast<wxOutputStream*>(stream)), m_owned(ownsStream ? stream : nullptr) {}

IOStreamWxStream::IOStreamWxStream(wxOutputStream* stream, bool ownsStream)
    : m_input(dynamic_cast<wxInputStream*>(stream)), m_output(stream), m_owned(ownsStream ? stream : nullptr) {}

IOStreamWxStream::~IOStreamWxStream() = default;

int IOStreamWxStream::Close() {
  // With no output side there is nothing to close, which counts as success.
  if (!m_output) return streams_result::kResultSuccess;
  return m_output->Close() ? streams_result::kResultSuccess : streams_result::kResultFailed;
}

int IOStreamWxStream::Seek(int64_t offset, int origin, int64_t* newPosition) {
  wxSeekMode mode;
  if (!ToSeekMode(origin, &mode)) return streams_result::kResultFailed;
  wxFileOffset position = wxInvalidOffset;
  if (m_input) {
    position = m_input->SeekI(offset, mode);
    if (position == wxInvalidOffset) return streams_result::kResultFailed;
  }
  if (m_output) {
    // Both sides of the system's two-sided streams share one position, so a
    // relative seek repeated on the output side would move it twice: the
    // output side goes to where the input side arrived instead.
    position = m_input ? m_output->SeekO(position, wxFromStart) : m_output->SeekO(offset, mode);
    if (position == wxInvalidOffset) return streams_result::kResultFailed;
  }
  if (newPosition) *newPosition = position;
  return streams_result::kResultSuccess;
}

int IOStreamWxStream::GetSize(int64_t* size) {
  const wxFileOffset length = m_input ? m_input->GetLength() : m_output->GetLength();
  if (length == wxInvalidOffset) return streams_result::kResultFailed;
  if (size) *size = length;
  return streams_result::kResultSuccess;
}

int IOStreamWxStream::Read(IOBuffer& buffer, uint32_t count) {
  if (!m_input) return streams_result::kResultFailed;
  count = std::min(count, kMaxTransfer);
  // One vector is requested below, so the buffer must be a single segment before its free space is
  // taken.
  buffer.Linearize(count);
  IOBuffer::Vector space;
  if (buffer.GetWriteVectors(&space, 1, count) == 0) return 0;  // a count of 0
  const size_t read = m_input->Read(space.data, space.length).LastRead();
  // An error matters only when no bytes came. Bytes that arrived before it are returned first, and
  // the next call reports the failure.
  if (read == 0) return m_input->GetLastError() == wxSTREAM_READ_ERROR ? streams_result::kResultFailed : 0;
  buffer.CommitWrite(static_cast<uint32_t>(read));
  return static_cast<int>(read);
}

int IOStreamWxStream::WriteBytes(const void* bytes, uint32_t count) {
  if (!m_output) return streams_result::kResultFailed;
  count = std::min(count, kMaxTransfer);
  if (count == 0) return 0;
  const size_t written = m_output->Write(bytes, count).LastWrite();
  // A count of 0 has already returned, so 0 here means the stream refused real bytes.
  return written == 0 ? streams_result::kResultFailed : static_cast<int>(written);
}

int IOStreamWxStream::Write(IOBuffer& buffer, uint32_t count) {
  buffer.Linearize(0);
  count = std::min(count, buffer.GetLength());
  // Starts as null and 0, so an empty buffer reaches WriteBytes with a length of 0.
  IOBuffer::Vector data{nullptr, 0};
  buffer.GetReadVectors(&data, 1, count);
  return WriteBytes(data.data, data.length);
}
