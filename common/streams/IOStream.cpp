/*
 * Holds the behaviour that stream classes inherit, and a filter that hands its calls to another
 * stream. The base builds WriteBytes on the virtual Write, and IsEof on GetSize and Seek, so a
 * class that implements those gets both without further code. The filter keeps one pointer for
 * forwarding and a second, set only when it owns the inner stream, which decides both closing and
 * deletion.
 */
#include "common/streams/IOStream.h"

#include "common/streams/IOBuffer.h"
#include "common/streams/StreamsResults.h"

#include <algorithm>

// --- IOStream ------------------------------------------------------------------

IOStream::~IOStream() = default;

bool IOStream::IsRandomAccess() const { return CanSeek() && CanTell(); }

void* IOStream::GetNative() const { return nullptr; }

int IOStream::WriteBytes(const void* bytes, uint32_t count) {
  // The result is an int, so a count of 0x80000000 is cut to 0x7FFFFFFF; the caller has to look at
  // the returned count.
  count = std::min(count, kMaxTransfer);
  IOBuffer buffer;
  buffer.Append(bytes, count);
  return Write(buffer, count);
}

int IOStream::IsEof() {
  int64_t size = 0;
  if (GetSize(&size) < 0) return streams_result::kResultFailed;
  int64_t position = 0;
  // Moving by 0 from the current position changes nothing and yields the position.
  if (Seek(0, kFromCurrent, &position) < 0) return streams_result::kResultFailed;
  return position >= size ? 1 : 0;
}

// --- IOStreamFilter ------------------------------------------------------------

IOStreamFilter::IOStreamFilter(IOStream* inner, bool ownsInner)
    : m_inner(inner), m_ownedInner(ownsInner ? inner : nullptr) {}

IOStreamFilter::~IOStreamFilter() = default;

// The forwarding calls use m_inner unchecked: it must not be null and must outlive their use.
bool IOStreamFilter::IsOpen() const { return m_inner->IsOpen(); }
bool IOStreamFilter::CanRewind() const { return m_inner->CanRewind(); }
bool IOStreamFilter::CanSeek() const { return m_inner->CanSeek(); }
bool IOStreamFilter::CanTell() const { return m_inner->CanTell(); }
bool IOStreamFilter::CanSetSize() const { return m_inner->CanSetSize(); }
bool IOStreamFilter::CanRead() const { return m_inner->CanRead(); }
bool IOStreamFilter::CanWrite() const { return m_inner->CanWrite(); }
bool IOStreamFilter::NeedsFinish() const { return m_inner->NeedsFinish(); }

// A stream that is not ours to delete is not ours to close either.
int IOStreamFilter::Close() { return OwnsInner() ? m_inner->Close() : 0; }

int IOStreamFilter::Rewind() { return m_inner->Rewind(); }

int IOStreamFilter::Seek(int64_t offset, int origin, int64_t* newPosition) {
  return m_inner->Seek(offset, origin, newPosition);
}

int IOStreamFilter::GetSize(int64_t* size) { return m_inner->GetSize(size); }
int IOStreamFilter::SetSize(int64_t size) { return m_inner->SetSize(size); }
int IOStreamFilter::Read(IOBuffer& buffer, uint32_t count) { return m_inner->Read(buffer, count); }
// WriteBytes is not forwarded: the base version calls this Write, so a filter that overrides Write
// also gets those bytes.
int IOStreamFilter::Write(IOBuffer& buffer, uint32_t count) { return m_inner->Write(buffer, count); }
int IOStreamFilter::Finish() { return m_inner->Finish(); }
int IOStreamFilter::IsEof() { return m_inner->IsEof(); }
