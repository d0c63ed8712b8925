// The block chain that IOStream moves data in.
//
// A chain is a list of segments, each a window onto a shared heap block:
// bytes between a segment's read and write positions are data, bytes between
// its write and end positions are free space. Filters hand data on by
// splicing (the new segments share the blocks, nothing is copied); a copy is
// made only when a caller needs one contiguous buffer (Linearize).
//
// Invariant of every chain: the segments that hold data come first, the
// segments with free space form the tail, and the write cursor is the first
// segment that still has free space (the list head, end(), when none has).
// Only the segment at the cursor may hold data and free space at once.
//
// A chain belongs to one thread. Blocks may be shared by chains of several
// threads, so only their reference count is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

// A heap block that segments of one or more chains look into. Made with one
// reference; the last reference to go frees the bytes, then the block.
class IOBufferBlock {
 public:
  // A counted reference: copying shares the block.
  class Ref {
   public:
    Ref() = default;
    Ref(const Ref& other);
    Ref& operator=(const Ref& other);
    ~Ref();

    IOBufferBlock* operator->() const { return m_block; }

   private:
    friend class IOBufferBlock;
    explicit Ref(IOBufferBlock* adopted) : m_block(adopted) {}
    void Release();

    IOBufferBlock* m_block = nullptr;
  };

  // A new block of `size` bytes (not cleared), held by the returned reference.
  static Ref Create(uint32_t size);

  IOBufferBlock(const IOBufferBlock&) = delete;
  IOBufferBlock& operator=(const IOBufferBlock&) = delete;

  unsigned char* GetData() const { return m_bytes.get(); }
  uint32_t GetSize() const { return m_size; }

 private:
  explicit IOBufferBlock(uint32_t size);

  std::atomic<uint32_t> m_count{1};
  std::unique_ptr<unsigned char[]> m_bytes;
  uint32_t m_size;
};

// One link of a chain: a block and three positions in it.
struct IOBufferSegment {
  IOBufferBlock::Ref block;
  uint32_t read = 0;   // first unread byte
  uint32_t write = 0;  // end of the data
  uint32_t end = 0;    // end of the window

  uint32_t DataLength() const { return write - read; }
  uint32_t FreeSpace() const { return end - write; }
};

class IOBuffer {
 public:
  // One contiguous piece of data or free space.
  struct Vector {
    unsigned char* data;
    uint32_t length;
  };

  IOBuffer();
  ~IOBuffer();
  // The write cursor points into the chain's own list, so a chain is neither
  // copied nor moved; Splice shares its data instead.
  IOBuffer(const IOBuffer&) = delete;
  IOBuffer& operator=(const IOBuffer&) = delete;

  // Readable bytes in all segments.
  uint32_t GetLength() const { return m_length; }
  // Free bytes in all segments.
  int32_t GetSpace() const { return m_space; }
  size_t GetSegmentCount() const { return m_segments.size(); }

  // Copies up to `count` readable bytes from the front without consuming
  // them; returns the number copied.
  uint32_t Peek(void* destination, uint32_t count) const;

  // Readable data from the front, one entry per segment, stopping at the
  // first segment without data, after `limit` bytes (0: no limit) or at
  // `maxEntries`. Returns the number of entries filled.
  size_t GetReadVectors(Vector* vectors, size_t maxEntries, uint32_t limit = 0) const;
  // Free space from the write cursor on, with the same arguments.
  size_t GetWriteVectors(Vector* vectors, size_t maxEntries, uint32_t limit = 0) const;
  // Declares `count` bytes written into the write vectors (at most the space):
  // the write positions move on from the cursor, which passes every segment
  // that fills.
  void CommitWrite(uint32_t count);

  // Copies the bytes into the free space from the cursor on; what does not
  // fit goes into one new segment whose block is exactly the remainder.
  // Returns the count. Throws std::length_error, changing nothing, when the
  // length would pass 4 GiB.
  uint32_t Append(const void* bytes, uint32_t count);

  // Appends up to `count` readable bytes of `other` without copying: the new
  // segments share its blocks and have no free space; this chain's free space
  // stays behind the new data. `other` is left as it was (the caller
  // consumes from it) and may be this chain. Returns the bytes spliced.
  uint32_t Splice(const IOBuffer& other, uint32_t count);

  // Makes sure of `count` bytes of free space: when there is less, adds a
  // segment with a new block of 2 x count minus the space, at the end when
  // the chain holds data and at the front when it holds none. Throws
  // std::length_error for a count that would take the space past 2 GiB.
  void Reserve(uint32_t count);

  // Drops up to `count` bytes from the front. A segment used up is released,
  // unless it still has free space: then it stays, empty.
  void Consume(uint32_t count);

  // Releases every segment.
  void Clear();

  // Makes the chain one segment with its data and at least `count` bytes of
  // free space. An empty chain without segments only reserves.
  void Linearize(uint32_t count);

 private:
  using SegmentList = std::list<IOBufferSegment>;

  // A new segment with a block of `size` free bytes.
  static IOBufferSegment FreeSegment(uint32_t size);

  // The chain's invariant where a change can break it, looked at around the
  // write cursor only (its neighbours, the totals), so that every call stays
  // as cheap as it was.
  void CheckCursor() const;
  // A segment's positions in order and inside its block.
  static void CheckSegment(const IOBufferSegment& segment);

  // The list's end() is the list head.
  SegmentList m_segments;
  SegmentList::iterator m_cursor;
  uint32_t m_length = 0;
  int32_t m_space = 0;
};
