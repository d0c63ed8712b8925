#include "common/foundation/MemoryBuffer.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

// Headroom added on every growth, so a run of small appends does not
// reallocate each time, without the waste of doubling.
constexpr size_t kGrowthHeadroom = 1024;

// needed + headroom, refusing sizes that would wrap around.
size_t GrownSize(size_t needed) {
  if (needed > std::numeric_limits<size_t>::max() - kGrowthHeadroom) throw std::bad_alloc();
  return needed + kGrowthHeadroom;
}

}  // namespace

// The shared block. The data is malloc'ed so that growth can realloc in place.
struct MemoryBuffer::Block {
  void* data = nullptr;
  uint64_t size = 0;
  uint64_t length = 0;
  std::atomic<int32_t> count{1};

  explicit Block(size_t initialSize) {
    if (initialSize == 0) return;
    data = std::malloc(initialSize);
    if (!data) throw std::bad_alloc();
    size = initialSize;
  }
  ~Block() { std::free(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

MemoryBuffer::MemoryBuffer(size_t size) : m_block(std::make_unique<Block>(size).release()) {}

MemoryBuffer::MemoryBuffer(const MemoryBuffer& other) : m_block(other.m_block) {
  // Relaxed is enough: the new handle comes from one that already holds a
  // reference, so the block cannot go away meanwhile.
  m_block->count.fetch_add(1, std::memory_order_relaxed);
}

MemoryBuffer& MemoryBuffer::operator=(const MemoryBuffer& other) {
  // Take the new reference before dropping the old one, so assigning a
  // handle to itself (or to another handle of the same block) never frees it.
  other.m_block->count.fetch_add(1, std::memory_order_relaxed);
  Release();
  m_block = other.m_block;
  return *this;
}

MemoryBuffer::~MemoryBuffer() { Release(); }

void MemoryBuffer::Release() {
  // acq_rel: the last handle must see every write made through the others
  // before it frees the bytes.
  if (m_block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_ptr<Block> last(m_block);
  }
}

void* MemoryBuffer::GetData() const { return m_block->data; }

size_t MemoryBuffer::GetDataLen() const { return static_cast<size_t>(m_block->length); }

size_t MemoryBuffer::GetBufSize() const { return static_cast<size_t>(m_block->size); }

void MemoryBuffer::SetDataLen(size_t length) {
  if (length > m_block->size) throw std::out_of_range("MemoryBuffer length beyond its size");
  m_block->length = length;
}

void MemoryBuffer::Grow(size_t size) {
  // realloc leaves the old data in place when it fails, so the block stays
  // valid and the exception is the only effect.
  void* grown = std::realloc(m_block->data, size);
  if (!grown) throw std::bad_alloc();
  m_block->data = grown;
  m_block->size = size;
}

void* MemoryBuffer::GetWriteBuf(size_t size) {
  if (m_block->size < size) Grow(GrownSize(size));
  return m_block->data;
}

void* MemoryBuffer::GetAppendBuf(size_t count) {
  const size_t length = GetDataLen();
  if (count > std::numeric_limits<size_t>::max() - length) throw std::bad_alloc();
  if (m_block->size < length + count) Grow(GrownSize(length + count));
  // Adding 0 to a null pointer (a size-0 block asked for 0 bytes) is defined.
  return static_cast<char*>(m_block->data) + length;
}

void MemoryBuffer::UngetAppendBuf(size_t count) {
  if (count > m_block->size - m_block->length) {
    throw std::out_of_range("MemoryBuffer length beyond its size");
  }
  m_block->length += count;
}

void MemoryBuffer::AppendData(const void* bytes, size_t count) {
  // memcpy needs valid pointers even for 0 bytes, and a size-0 block has none.
  if (count == 0) return;
  // The bytes may come from this very block (appending a copy of its own
  // data); growth may move the block, so such a source is found again by its
  // offset afterwards.
  const auto source = reinterpret_cast<uintptr_t>(bytes);
  const auto start = reinterpret_cast<uintptr_t>(m_block->data);
  const bool fromSelf = m_block->data && source >= start && source - start < m_block->size;
  const size_t sourceOffset = fromSelf ? static_cast<size_t>(source - start) : 0;
  void* target = GetAppendBuf(count);
  if (fromSelf) bytes = static_cast<const char*>(m_block->data) + sourceOffset;
  // memmove: a caller may pass bytes behind the length, which overlap the target.
  std::memmove(target, bytes, count);
  m_block->length += count;
}
