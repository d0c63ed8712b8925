// A handle to a shared, growable block of bytes.
//
// Registry values of byte type, branding data, Base64 and digest input, key
// material and message bodies all travel in MemoryBuffers. A handle is one
// pointer to a block that holds the data pointer, the capacity (size), the
// bytes in use (length) and the number of handles sharing it. Copying a handle
// shares the block: there is no copy on write, so a change made through one
// handle is seen through every other. The handle whose release brings the
// count to 0 frees the data and the block.
//
// Only the count is thread-safe (atomic). The bytes are not locked: a block
// filled on one thread may be handed to another only once the writer is done.
//
// Growth reallocates to exactly the needed size plus 1024 bytes of headroom,
// keeping the bytes already there; a block never shrinks. A failed allocation
// throws std::bad_alloc and leaves the block as it was.
#pragma once

#include <cstddef>

class MemoryBuffer {
 public:
  // A new block of `size` bytes (1024 is the ordinary size; 0 allocates no
  // data, so GetData() is null until the block first grows), length 0.
  explicit MemoryBuffer(size_t size = 1024);
  MemoryBuffer(const MemoryBuffer& other);
  MemoryBuffer& operator=(const MemoryBuffer& other);
  ~MemoryBuffer();

  void* GetData() const;
  size_t GetDataLen() const;
  // The capacity of the block in bytes.
  size_t GetBufSize() const;

  // Sets the bytes in use. A length beyond the capacity would let readers run
  // past the block, so it throws std::out_of_range and changes nothing.
  void SetDataLen(size_t length);

  // Makes room for `size` bytes from the start (growing to size + 1024 when
  // the block is smaller) and returns the data pointer. The caller writes,
  // then calls SetDataLen.
  void* GetWriteBuf(size_t size);
  // Makes room for `count` bytes behind the data in use (growing to
  // length + count + 1024 when needed) and returns that position. The caller
  // writes, then calls UngetAppendBuf with the bytes it wrote.
  void* GetAppendBuf(size_t count);
  // Adds `count` bytes written through GetAppendBuf to the length. Throws
  // std::out_of_range, changing nothing, when that would pass the capacity.
  void UngetAppendBuf(size_t count);
  void AppendData(const void* bytes, size_t count);

 private:
  struct Block;

  // Grows the block to exactly `size` bytes; the bytes in use are kept.
  void Grow(size_t size);
  void Release();

  // Never null: every handle, including a copied-from one, has a block.
  Block* m_block;
};
