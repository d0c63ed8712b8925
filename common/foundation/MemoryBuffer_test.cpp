/*
 * Tests the buffer handle through its public methods, with GoogleTest cases that build their own
 * buffers and share no state. The two helpers write and re-check a computed byte pattern, so the
 * table of growth cases can tell whether old bytes survived a reallocation. Other cases cover the
 * two-step write calls, refused lengths and sizes, appends from the block itself, and handles
 * sharing a block within one thread and across several.
 */
#include "common/foundation/MemoryBuffer.h"

#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::BytesOf;

// A block of `size` bytes whose first `length` bytes are a known pattern.
MemoryBuffer Prefilled(size_t size, size_t length) {
  // length must not exceed size: the loop writes before SetDataLen could refuse the value.
  MemoryBuffer buffer(size);
  auto* data = static_cast<unsigned char*>(buffer.GetData());
  // The stored byte is i * 7 + 1 modulo 256, so index 36 gives 253 and index 37 wraps to 4.
  // Neighbouring bytes differ, which exposes shifted data.
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
  buffer.SetDataLen(length);
  return buffer;
}

// Checks the raw bytes without consulting the buffer's own length, so the caller must pass a
// length within the capacity. With 0 the data pointer is never read and may be null.
bool KeepsPattern(const MemoryBuffer& buffer, size_t length) {
  const auto* data = static_cast<const unsigned char*>(buffer.GetData());
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != static_cast<unsigned char>(i * 7 + 1)) return false;
  }
  return true;
}

TEST(MemoryBuffer, ZeroSizeHasNoDataUntilItFirstGrows) {
  MemoryBuffer buffer(0);
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetBufSize(), 0u);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
  EXPECT_EQ(buffer.GetAppendBuf(0), nullptr);
  buffer.AppendData("", 0);
  EXPECT_EQ(buffer.GetData(), nullptr);

  // The first growth passes a null pointer to realloc, which then acts like malloc.
  buffer.AppendData("hello", 5);
  ASSERT_NE(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetBufSize(), 5u + 1024u);
  EXPECT_EQ(BytesOf(buffer), "hello");

  EXPECT_EQ(MemoryBuffer().GetBufSize(), 1024u);
}

TEST(MemoryBuffer, GrowsToExactlyTheNeedAndHeadroomKeepingItsBytes) {
  enum Op { Append, WriteBuf, AppendBuf };
  struct Case {
    const char* name;
    size_t size;
    size_t length;
    Op op;
    size_t count;
    size_t expectedSize;
  };
  // For WriteBuf, count is the total room wanted from the start; for the other two it comes on top
  // of length. Growth starts only when the need exceeds the size: 1000 + 24 = 1024 still fits,
  // while 1000 + 25 = 1025 gives 1025 + 1024 = 2049.
  const Case cases[] = {
      {"append to an empty block", 0, 0, Append, 10, 1034},
      {"append past the end", 1024, 1000, Append, 100, 2124},
      {"append that just fits", 1024, 1000, Append, 24, 1024},
      {"append one byte too many", 1024, 1000, Append, 25, 2049},
      {"write buffer that fits", 1024, 10, WriteBuf, 1024, 1024},
      {"write buffer one byte larger", 1024, 10, WriteBuf, 1025, 2049},
      {"small write buffer never shrinks", 4096, 10, WriteBuf, 100, 4096},
      {"append buffer past the end", 1024, 1000, AppendBuf, 25, 2049},
      {"append buffer that fits", 1024, 1000, AppendBuf, 24, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBuffer buffer = Prefilled(c.size, c.length);
    const std::string added(c.count, 'z');
    switch (c.op) {
      case Append:
        buffer.AppendData(added.data(), added.size());
        EXPECT_EQ(buffer.GetDataLen(), c.length + c.count);
        EXPECT_EQ(BytesOf(buffer).substr(c.length), added);
        break;
      case WriteBuf: {
        void* write = buffer.GetWriteBuf(c.count);
        EXPECT_EQ(write, buffer.GetData());
        EXPECT_EQ(buffer.GetDataLen(), c.length);
        break;
      }
      case AppendBuf: {
        void* append = buffer.GetAppendBuf(c.count);
        EXPECT_EQ(append, static_cast<char*>(buffer.GetData()) + c.length);
        EXPECT_EQ(buffer.GetDataLen(), c.length);
        break;
      }
    }
    EXPECT_EQ(buffer.GetBufSize(), c.expectedSize);
    // Only the original length is checked, because appended bytes follow the pattern.
    EXPECT_TRUE(KeepsPattern(buffer, c.length));
  }
}

TEST(MemoryBuffer, AppendBufferThenUngetAddsTheWrittenBytes) {
  MemoryBuffer buffer(4);
  buffer.AppendData("ab", 2);
  // 2 + 3 bytes exceed the capacity of 4, so this call grows the block to 5 + 1024 = 1029. A data
  // pointer taken earlier could now dangle.
  char* target = static_cast<char*>(buffer.GetAppendBuf(3));
  std::memcpy(target, "cde", 3);
  buffer.UngetAppendBuf(3);
  EXPECT_EQ(BytesOf(buffer), "abcde");

  // 2000 exceeds 1029, so the block grows to 3024. Writing begins at offset 0 and replaces the
  // five bytes, hence SetDataLen, which sets the length, instead of UngetAppendBuf, which adds to
  // it.
  auto* write = static_cast<char*>(buffer.GetWriteBuf(2000));
  std::memset(write, 'w', 2000);
  buffer.SetDataLen(2000);
  EXPECT_EQ(BytesOf(buffer), std::string(2000, 'w'));
  EXPECT_EQ(buffer.GetBufSize(), 3024u);
}

TEST(MemoryBuffer, LengthsBeyondTheSizeAreRefused) {
  MemoryBuffer buffer(16);
  buffer.AppendData("0123456789", 10);
  EXPECT_THROW(buffer.SetDataLen(17), std::out_of_range);
  // Six bytes are free behind the ten in use, so seven is the smallest refused count.
  EXPECT_THROW(buffer.UngetAppendBuf(7), std::out_of_range);
  // Adding this count to 10 would wrap to 9 and look valid; comparing it with the free room avoids
  // that.
  EXPECT_THROW(buffer.UngetAppendBuf(std::numeric_limits<size_t>::max()), std::out_of_range);
  EXPECT_EQ(BytesOf(buffer), "0123456789");
  buffer.SetDataLen(16);
  EXPECT_EQ(buffer.GetDataLen(), 16u);
}

TEST(MemoryBuffer, ImpossibleGrowthThrowsAndLeavesTheBlock) {
  struct Case {
    const char* name;
    bool append;
    size_t count;
  };
  const size_t max = std::numeric_limits<size_t>::max();
  // Each row stops at an overflow check, before realloc. For example, max - 1000 plus 1024 would
  // wrap to 23, and 10 + (max - 1030) = max - 1020 leaves too little room for the headroom.
  const Case cases[] = {
      {"write buffer of the largest size", false, max},
      {"write buffer whose headroom wraps", false, max - 1000},
      {"append whose end wraps", true, max - 5},
      {"append whose headroom wraps", true, max - 1030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBuffer buffer(16);
    buffer.AppendData("0123456789", 10);
    void* before = buffer.GetData();
    if (c.append) {
      EXPECT_THROW(buffer.GetAppendBuf(c.count), std::bad_alloc);
    } else {
      EXPECT_THROW(buffer.GetWriteBuf(c.count), std::bad_alloc);
    }
    EXPECT_EQ(buffer.GetData(), before);
    EXPECT_EQ(buffer.GetBufSize(), 16u);
    EXPECT_EQ(BytesOf(buffer), "0123456789");
  }
}

TEST(MemoryBuffer, AppendingItsOwnBytesSurvivesGrowth) {
  MemoryBuffer buffer(8);
  // Fills the block exactly, so the next append has to grow it.
  buffer.AppendData("abcdefgh", 8);
  // Needs growth, which may move the bytes being copied.
  buffer.AppendData(buffer.GetData(), buffer.GetDataLen());
  EXPECT_EQ(BytesOf(buffer), "abcdefghabcdefgh");
  // 16 + 4 bytes fit in the 1040 now available, so this covers a source inside the block without
  // growth.
  buffer.AppendData(static_cast<char*>(buffer.GetData()) + 4, 4);
  EXPECT_EQ(BytesOf(buffer), "abcdefghabcdefghefgh");
}

TEST(MemoryBuffer, CopiesShareOneBlockUntilTheLastHandleGoes) {
  MemoryBuffer first(4);
  first.AppendData("ab", 2);
  {
    MemoryBuffer second(first);
    MemoryBuffer third(64);
    // Drops the last reference to third's own 64-byte block, which is freed here.
    third = first;
    const MemoryBuffer& alias = third;
    third = alias;  // assigning a handle to itself must not drop the block
    second.AppendData("cdefgh", 6);  // grows, so the bytes move
    EXPECT_EQ(first.GetData(), second.GetData());
    EXPECT_EQ(third.GetData(), second.GetData());
    EXPECT_EQ(BytesOf(first), "abcdefgh");
    EXPECT_EQ(first.GetBufSize(), 8u + 1024u);
    // The length lives in the shared block too, so third is shortened as well.
    first.SetDataLen(3);
    EXPECT_EQ(BytesOf(third), "abc");
  }
  // The other handles are gone; the block must still be there (the
  // sanitizer build reports a use after free otherwise).
  EXPECT_EQ(BytesOf(first), "abc");

  MemoryBuffer outlives(0);
  {
    MemoryBuffer original(16);
    original.AppendData("kept", 4);
    outlives = original;
  }
  EXPECT_EQ(BytesOf(outlives), "kept");
}

TEST(MemoryBuffer, HandlesCopiedAndReleasedOnManyThreadsKeepTheBlock) {
  MemoryBuffer shared(16);
  shared.AppendData("shared", 6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing by value gives each thread its own handle, so the count cannot reach 0 while its
    // loop runs.
    threads.emplace_back([shared] {
      for (int i = 0; i < 20000; ++i) {
        MemoryBuffer copy(shared);
        MemoryBuffer assigned(0);
        // Adds a reference to the shared block and frees the empty one; both handles are then
        // released at the end of each pass.
        assigned = copy;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A lost decrement leaks (the sanitizer reports it), a lost increment
  // frees the block while this handle still uses it.
  EXPECT_EQ(BytesOf(shared), "shared");
}

}  // namespace
