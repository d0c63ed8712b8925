#include "common/streams/IOBuffer.h"

#include "platform/invariants.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr uint64_t kMaxLength = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxSpace = std::numeric_limits<int32_t>::max();

}  // namespace

// --- IOBufferBlock -----------------------------------------------------------

IOBufferBlock::IOBufferBlock(uint32_t size) : m_bytes(new unsigned char[size]), m_size(size) {}

IOBufferBlock::Ref IOBufferBlock::Create(uint32_t size) {
  // The block is born with its one reference, which the Ref adopts.
  return Ref(std::unique_ptr<IOBufferBlock>(new IOBufferBlock(size)).release());
}

IOBufferBlock::Ref::Ref(const Ref& other) : m_block(other.m_block) {
  // Relaxed: the new reference comes from one that is held, so the block
  // cannot go away meanwhile.
  if (m_block) m_block->m_count.fetch_add(1, std::memory_order_relaxed);
}

IOBufferBlock::Ref& IOBufferBlock::Ref::operator=(const Ref& other) {
  // Take the new reference first: assigning a reference to the same block
  // must never free it.
  if (other.m_block) other.m_block->m_count.fetch_add(1, std::memory_order_relaxed);
  Release();
  m_block = other.m_block;
  return *this;
}

IOBufferBlock::Ref::~Ref() { Release(); }

void IOBufferBlock::Ref::Release() {
  if (!m_block) return;
  // acq_rel: the thread that frees the block must see every write made
  // through the other chains' references.
  if (m_block->m_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_ptr<IOBufferBlock> last(m_block);
    last->m_bytes.reset();  // the bytes go first, then the block
  }
  m_block = nullptr;
}

// --- IOBuffer ------------------------------------------------------------------

IOBuffer::IOBuffer() : m_cursor(m_segments.end()) {}

IOBuffer::~IOBuffer() = default;

IOBufferSegment IOBuffer::FreeSegment(uint32_t size) {
  IOBufferSegment segment;
  segment.block = IOBufferBlock::Create(size);
  segment.end = size;
  return segment;
}

void IOBuffer::CheckSegment(const IOBufferSegment& segment) {
  NB_INVARIANT(segment.read <= segment.write && segment.write <= segment.end && segment.end <= segment.block->GetSize(),
               "a segment's read, write and end positions are in order inside its block");
}

void IOBuffer::CheckCursor() const {
  // All free space lies from the cursor on, and every segment there has
  // some, so the cursor is the head exactly when there is none.
  NB_INVARIANT(m_space >= 0, "a chain's free space is never negative");
  NB_INVARIANT((m_cursor == m_segments.end()) == (m_space == 0),
               "the write cursor is the list head exactly when the chain has no free space");
  if (m_cursor != m_segments.end()) {
    CheckSegment(*m_cursor);
    NB_INVARIANT(m_cursor->FreeSpace() > 0, "the write cursor is a segment with free space");
    const SegmentList::const_iterator next = std::next(SegmentList::const_iterator(m_cursor));
    NB_INVARIANT(next == m_segments.end() || next->DataLength() == 0, "no data follows the write cursor's segment");
  }
  if (m_cursor != m_segments.begin()) {
    NB_INVARIANT(std::prev(SegmentList::const_iterator(m_cursor))->FreeSpace() == 0,
                 "the segments before the write cursor have no free space");
  }
  // A front segment without data has free space, so it is the cursor and no
  // data can follow it.
  NB_INVARIANT(m_length == 0 || (!m_segments.empty() && m_segments.front().DataLength() > 0),
               "a chain with data starts with a segment that holds some");
}

uint32_t IOBuffer::Peek(void* destination, uint32_t count) const {
  auto* out = static_cast<unsigned char*>(destination);
  uint32_t copied = 0;
  for (const IOBufferSegment& segment : m_segments) {
    if (copied == count) break;
    const uint32_t n = std::min(count - copied, segment.DataLength());
    if (n == 0) continue;
    std::memcpy(out + copied, segment.block->GetData() + segment.read, n);
    copied += n;
  }
  return copied;
}

size_t IOBuffer::GetReadVectors(Vector* vectors, size_t maxEntries, uint32_t limit) const {
  size_t entries = 0;
  uint64_t remaining = limit == 0 ? kMaxLength : limit;
  for (auto it = m_segments.begin(); it != m_segments.end() && entries < maxEntries && remaining > 0; ++it) {
    if (it->DataLength() == 0) break;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, it->DataLength()));
    vectors[entries++] = Vector{it->block->GetData() + it->read, n};
    remaining -= n;
  }
  return entries;
}

size_t IOBuffer::GetWriteVectors(Vector* vectors, size_t maxEntries, uint32_t limit) const {
  size_t entries = 0;
  uint64_t remaining = limit == 0 ? kMaxLength : limit;
  for (SegmentList::const_iterator it = m_cursor; it != m_segments.end() && entries < maxEntries && remaining > 0;
       ++it) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, it->FreeSpace()));
    if (n == 0) continue;
    vectors[entries++] = Vector{it->block->GetData() + it->write, n};
    remaining -= n;
  }
  return entries;
}

void IOBuffer::CommitWrite(uint32_t count) {
  count = std::min<uint32_t>(count, static_cast<uint32_t>(m_space));
  if (count > kMaxLength - m_length) throw std::length_error("IOBuffer length beyond 4 GiB");
  m_length += count;
  m_space -= static_cast<int32_t>(count);
  while (count > 0 && m_cursor != m_segments.end()) {
    const uint32_t n = std::min(count, m_cursor->FreeSpace());
    m_cursor->write += n;
    count -= n;
    if (m_cursor->FreeSpace() == 0) ++m_cursor;
  }
  CheckCursor();
}

uint32_t IOBuffer::Append(const void* bytes, uint32_t count) {
  if (count == 0) return 0;
  if (count > kMaxLength - m_length) throw std::length_error("IOBuffer length beyond 4 GiB");
  const auto* in = static_cast<const unsigned char*>(bytes);
  uint32_t copied = 0;
  while (copied < count && m_cursor != m_segments.end()) {
    const uint32_t n = std::min(count - copied, m_cursor->FreeSpace());
    std::memcpy(m_cursor->block->GetData() + m_cursor->write, in + copied, n);
    m_cursor->write += n;
    copied += n;
    m_space -= static_cast<int32_t>(n);
    if (m_cursor->FreeSpace() == 0) ++m_cursor;
  }
  if (copied < count) {
    // The free space is used up: the rest goes into one block of exactly its
    // size, so nothing is left free and the cursor is the list head.
    const uint32_t rest = count - copied;
    IOBufferSegment segment = FreeSegment(rest);
    std::memcpy(segment.block->GetData(), in + copied, rest);
    segment.write = rest;
    m_segments.push_back(std::move(segment));
    m_cursor = m_segments.end();
  }
  m_length += count;
  CheckCursor();
  return count;
}

uint32_t IOBuffer::Splice(const IOBuffer& other, uint32_t count) {
  // The new segments are collected before this chain changes, so a chain
  // may splice its own data.
  SegmentList spliced;
  uint32_t taken = 0;
  for (const IOBufferSegment& segment : other.m_segments) {
    if (taken == count) break;
    // Segments left empty by a Consume (kept for their free space) carry no
    // data; the data that follows them is still taken.
    const uint32_t n = std::min(count - taken, segment.DataLength());
    if (n == 0) continue;
    IOBufferSegment shared;
    shared.block = segment.block;
    shared.read = segment.read;
    shared.write = segment.read + n;
    shared.end = shared.write;
    CheckSegment(shared);
    spliced.push_back(std::move(shared));
    taken += n;
  }
  if (taken == 0) return 0;
  if (taken > kMaxLength - m_length) throw std::length_error("IOBuffer length beyond 4 GiB");

  // Detach the free-space tail. A cursor segment that also holds data is
  // split: its data stays in place, its free space moves to the tail as an
  // emptied segment over the same block.
  SegmentList tail;
  if (m_cursor != m_segments.end()) {
    SegmentList::iterator tailStart = m_cursor;
    if (m_cursor->DataLength() > 0) {
      IOBufferSegment emptied;
      emptied.block = m_cursor->block;
      emptied.read = m_cursor->write;
      emptied.write = m_cursor->write;
      emptied.end = m_cursor->end;
      m_cursor->end = m_cursor->write;
      tailStart = m_segments.insert(std::next(m_cursor), std::move(emptied));
    }
    tail.splice(tail.end(), m_segments, tailStart, m_segments.end());
  }

  m_segments.splice(m_segments.end(), spliced);
  // Iterators into the tail stay valid when it moves back, so the cursor is
  // its first segment (or the head when there is no tail).
  m_cursor = tail.empty() ? m_segments.end() : tail.begin();
  m_segments.splice(m_segments.end(), tail);
  m_length += taken;
  CheckCursor();
  return taken;
}

void IOBuffer::Reserve(uint32_t count) {
  if (static_cast<int64_t>(count) <= m_space) return;
  const uint64_t size = 2 * static_cast<uint64_t>(count) - static_cast<uint64_t>(m_space);
  if (size + static_cast<uint64_t>(m_space) > kMaxSpace) throw std::length_error("IOBuffer space beyond 2 GiB");
  IOBufferSegment segment = FreeSegment(static_cast<uint32_t>(size));
  if (m_length > 0) {
    // Behind the data, where the free-space tail is.
    const SegmentList::iterator added = m_segments.insert(m_segments.end(), std::move(segment));
    if (m_cursor == m_segments.end()) m_cursor = added;
  } else {
    // No data: every segment left is free space, and the new one becomes the
    // first of them.
    m_cursor = m_segments.insert(m_segments.begin(), std::move(segment));
  }
  m_space += static_cast<int32_t>(size);
  CheckCursor();
}

void IOBuffer::Consume(uint32_t count) {
  count = std::min(count, m_length);
  m_length -= count;
  SegmentList::iterator it = m_segments.begin();
  while (count > 0 && it != m_segments.end()) {
    const uint32_t n = std::min(count, it->DataLength());
    it->read += n;
    count -= n;
    if (it->DataLength() > 0) break;
    if (it->FreeSpace() > 0) {
      ++it;  // kept, empty, for its free space (the cursor may be on it)
    } else {
      it = m_segments.erase(it);  // never the cursor: it has no free space
    }
  }
  if (m_segments.empty()) m_cursor = m_segments.end();
  CheckCursor();
}

void IOBuffer::Clear() {
  m_segments.clear();
  m_cursor = m_segments.end();
  m_length = 0;
  m_space = 0;
}

void IOBuffer::Linearize(uint32_t count) {
  if (m_segments.empty()) {
    Reserve(count);
    return;
  }
  if (m_segments.size() == 1 && m_segments.front().FreeSpace() >= count) return;

  const uint64_t free = std::max<uint64_t>(count, static_cast<uint64_t>(m_space));
  if (free > kMaxSpace || m_length + free > kMaxLength) throw std::length_error("IOBuffer space beyond 2 GiB");
  IOBufferSegment segment = FreeSegment(static_cast<uint32_t>(m_length + free));
  Peek(segment.block->GetData(), m_length);
  segment.write = m_length;

  m_segments.clear();
  m_segments.push_back(std::move(segment));
  // A block with no room left (count 0 and no space before) has no free
  // space, so the cursor is then the head.
  m_cursor = free > 0 ? m_segments.begin() : m_segments.end();
  m_space = static_cast<int32_t>(free);
  CheckCursor();
}
