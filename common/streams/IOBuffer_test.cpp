#include "common/streams/IOBuffer.h"

#include "common/testing/BlockChainBytes.h"
#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testing_support::BytesOf;

constexpr size_t kManyVectors = 16;

std::vector<uint32_t> Lengths(const IOBuffer::Vector* vectors, size_t count) {
  std::vector<uint32_t> lengths;
  for (size_t i = 0; i < count; ++i) lengths.push_back(vectors[i].length);
  return lengths;
}

// The data of each segment, front first.
std::vector<uint32_t> ReadLengths(const IOBuffer& buffer, uint32_t limit = 0) {
  IOBuffer::Vector vectors[kManyVectors];
  return Lengths(vectors, buffer.GetReadVectors(vectors, kManyVectors, limit));
}

// The free space of each segment from the write cursor on.
std::vector<uint32_t> WriteLengths(const IOBuffer& buffer, uint32_t limit = 0) {
  IOBuffer::Vector vectors[kManyVectors];
  return Lengths(vectors, buffer.GetWriteVectors(vectors, kManyVectors, limit));
}

void Append(IOBuffer& buffer, const std::string& bytes) {
  EXPECT_EQ(bytes.size(), buffer.Append(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

const unsigned char* FirstData(const IOBuffer& buffer) {
  IOBuffer::Vector vector{nullptr, 0};
  buffer.GetReadVectors(&vector, 1);
  return vector.data;
}

TEST(IOBufferTest, AppendFillsTheFreeSpaceThenAddsOneExactBlock) {
  IOBuffer buffer;
  buffer.Reserve(10);
  EXPECT_EQ(20, buffer.GetSpace());

  Append(buffer, "0123456789abcdefghijKLMNO");
  EXPECT_EQ(25u, buffer.GetLength());
  EXPECT_EQ(0, buffer.GetSpace());
  EXPECT_EQ((std::vector<uint32_t>{20, 5}), ReadLengths(buffer));
  EXPECT_TRUE(WriteLengths(buffer).empty());

  // With no free space left every append is a block of exactly its size.
  Append(buffer, "xyz");
  EXPECT_EQ((std::vector<uint32_t>{20, 5, 3}), ReadLengths(buffer));
  EXPECT_EQ(0, buffer.GetSpace());
  EXPECT_EQ("0123456789abcdefghijKLMNOxyz", BytesOf(buffer));
  EXPECT_EQ(0u, buffer.Append("", 0));
  EXPECT_EQ(3u, buffer.GetSegmentCount());
}

TEST(IOBufferTest, ReservePutsTheNewSpaceWhereTheFreeSpaceBelongs) {
  IOBuffer buffer;
  buffer.Reserve(8);
  Append(buffer, "abcd");
  EXPECT_EQ((std::vector<uint32_t>{12}), WriteLengths(buffer));
  buffer.Reserve(12);  // enough already
  EXPECT_EQ(1u, buffer.GetSegmentCount());

  // With data: behind it, twice the count less the space there is.
  buffer.Reserve(30);
  EXPECT_EQ((std::vector<uint32_t>{12, 48}), WriteLengths(buffer));
  EXPECT_EQ(60, buffer.GetSpace());
  Append(buffer, std::string(14, 'x'));
  EXPECT_EQ((std::vector<uint32_t>{16, 2}), ReadLengths(buffer));

  // Without data: in front of the segments that are left, and the cursor
  // moves to it.
  buffer.Consume(buffer.GetLength());
  EXPECT_EQ(0u, buffer.GetLength());
  EXPECT_EQ((std::vector<uint32_t>{46}), WriteLengths(buffer));
  buffer.Reserve(50);
  EXPECT_EQ((std::vector<uint32_t>{54, 46}), WriteLengths(buffer));
  Append(buffer, std::string(56, 'y'));
  EXPECT_EQ((std::vector<uint32_t>{54, 2}), ReadLengths(buffer));
  EXPECT_EQ(std::string(56, 'y'), BytesOf(buffer));
}

TEST(IOBufferTest, CommitWriteMovesTheCursorPastFilledSegments) {
  IOBuffer buffer;
  buffer.Reserve(10);
  buffer.Reserve(30);  // no data yet: in front
  IOBuffer::Vector vectors[kManyVectors];
  ASSERT_EQ(2u, buffer.GetWriteVectors(vectors, kManyVectors));
  ASSERT_EQ(40u, vectors[0].length);
  ASSERT_EQ(20u, vectors[1].length);
  std::memset(vectors[0].data, 'a', 40);
  std::memset(vectors[1].data, 'b', 5);

  buffer.CommitWrite(45);
  EXPECT_EQ(45u, buffer.GetLength());
  EXPECT_EQ(15, buffer.GetSpace());
  EXPECT_EQ((std::vector<uint32_t>{40, 5}), ReadLengths(buffer));
  EXPECT_EQ((std::vector<uint32_t>{15}), WriteLengths(buffer));
  EXPECT_EQ(std::string(40, 'a') + std::string(5, 'b'), BytesOf(buffer));

  // A commit beyond the space is cut to it.
  buffer.CommitWrite(100);
  EXPECT_EQ(60u, buffer.GetLength());
  EXPECT_EQ(0, buffer.GetSpace());
  EXPECT_TRUE(WriteLengths(buffer).empty());
}

TEST(IOBufferTest, ConsumeReleasesUsedSegmentsButKeepsThoseWithFreeSpace) {
  IOBuffer buffer;
  Append(buffer, "0123456789");  // an exact block: no free space
  buffer.Reserve(5);
  Append(buffer, "abc");
  ASSERT_EQ((std::vector<uint32_t>{10, 3}), ReadLengths(buffer));
  ASSERT_EQ(7, buffer.GetSpace());

  buffer.Consume(4);
  EXPECT_EQ("456789abc", BytesOf(buffer));
  buffer.Consume(6);
  EXPECT_EQ(1u, buffer.GetSegmentCount());
  EXPECT_EQ("abc", BytesOf(buffer));

  // Used up but with free space: the segment stays, empty.
  buffer.Consume(3);
  EXPECT_EQ(0u, buffer.GetLength());
  EXPECT_EQ(1u, buffer.GetSegmentCount());
  EXPECT_EQ(7, buffer.GetSpace());
  EXPECT_TRUE(ReadLengths(buffer).empty());
  Append(buffer, "de");
  EXPECT_EQ(1u, buffer.GetSegmentCount());
  EXPECT_EQ("de", BytesOf(buffer));

  // More than there is drops everything; exact blocks go entirely.
  IOBuffer exact;
  Append(exact, "abc");
  Append(exact, "def");
  exact.Consume(100);
  EXPECT_EQ(0u, exact.GetLength());
  EXPECT_EQ(0u, exact.GetSegmentCount());
  Append(exact, "g");
  EXPECT_EQ("g", BytesOf(exact));
}

TEST(IOBufferTest, SpliceSharesBlocksAndKeepsTheFreeSpaceBehindTheNewData) {
  IOBuffer source;
  Append(source, "hello");
  Append(source, " world");
  IOBuffer target;
  target.Reserve(8);
  Append(target, "ab");
  ASSERT_EQ(14, target.GetSpace());

  EXPECT_EQ(8u, target.Splice(source, 8));
  EXPECT_EQ("abhello wo", BytesOf(target));
  EXPECT_EQ((std::vector<uint32_t>{2, 5, 3}), ReadLengths(target));
  EXPECT_EQ((std::vector<uint32_t>{14}), WriteLengths(target));
  EXPECT_EQ(14, target.GetSpace());
  EXPECT_EQ(4u, target.GetSegmentCount());

  // Shared, not copied, and the source is as it was.
  IOBuffer::Vector vectors[kManyVectors];
  ASSERT_EQ(3u, target.GetReadVectors(vectors, kManyVectors));
  EXPECT_EQ(FirstData(source), vectors[1].data);
  EXPECT_EQ("hello world", BytesOf(source));

  // New bytes go into the free space behind the spliced data, in the block
  // the target's first segment shares, without touching its data.
  Append(target, "XY");
  EXPECT_EQ("abhello woXY", BytesOf(target));
  EXPECT_EQ(12, target.GetSpace());

  // The blocks live on while the target holds them.
  source.Clear();
  EXPECT_EQ("abhello woXY", BytesOf(target));
}

TEST(IOBufferTest, SpliceTakesOnlySegmentsWithData) {
  // A source whose only segment was consumed but kept for its free space.
  IOBuffer source;
  source.Reserve(10);
  Append(source, "abcd");
  source.Consume(4);
  ASSERT_EQ(1u, source.GetSegmentCount());

  IOBuffer target;
  EXPECT_EQ(0u, target.Splice(source, 10));
  EXPECT_EQ(0u, target.GetSegmentCount());

  // Refilled across the kept segment and a new one: the splice follows the
  // data over both and stops at the count.
  Append(source, std::string(16, 'x') + "yz");
  EXPECT_EQ(17u, target.Splice(source, 17));
  EXPECT_EQ((std::vector<uint32_t>{16, 1}), ReadLengths(target));
  EXPECT_EQ(std::string(16, 'x') + "y", BytesOf(target));
  // The source keeps its data: a second splice takes all of it again.
  EXPECT_EQ(18u, target.Splice(source, 100));
  EXPECT_EQ(std::string(16, 'x') + "y" + std::string(16, 'x') + "yz", BytesOf(target));
}

TEST(IOBufferTest, SpliceOfAChainIntoItselfRepeatsItsData) {
  IOBuffer buffer;
  buffer.Reserve(4);
  Append(buffer, "abc");
  EXPECT_EQ(3u, buffer.Splice(buffer, 10));
  EXPECT_EQ("abcabc", BytesOf(buffer));
  Append(buffer, "d");
  EXPECT_EQ("abcabcd", BytesOf(buffer));
}

TEST(IOBufferTest, LinearizeMakesOneSegmentWithTheRequestedSpace) {
  // Two exact blocks, then optionally Reserve(30), which adds 60 free bytes.
  const struct {
    const char* name;
    bool reserve;
    uint32_t count;
    int32_t expectedSpace;
  } cases[] = {
      {"no space, none asked", false, 0, 0},
      {"no space, some asked", false, 100, 100},
      {"more space than asked is kept", true, 10, 60},
      {"more asked than there is", true, 80, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IOBuffer buffer;
    Append(buffer, "hello");
    Append(buffer, " world");
    if (c.reserve) buffer.Reserve(30);

    buffer.Linearize(c.count);
    EXPECT_EQ(1u, buffer.GetSegmentCount());
    EXPECT_EQ("hello world", BytesOf(buffer));
    EXPECT_EQ(c.expectedSpace, buffer.GetSpace());
    EXPECT_EQ(
        c.expectedSpace == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{static_cast<uint32_t>(c.expectedSpace)},
        WriteLengths(buffer));
    Append(buffer, "!");
    EXPECT_EQ("hello world!", BytesOf(buffer));
  }
}

TEST(IOBufferTest, LinearizeLeavesAFittingSegmentAndOnlyReservesOnAnEmptyChain) {
  IOBuffer buffer;
  buffer.Reserve(50);
  Append(buffer, "abc");
  const unsigned char* data = FirstData(buffer);
  buffer.Linearize(97);
  EXPECT_EQ(data, FirstData(buffer));
  EXPECT_EQ(97, buffer.GetSpace());

  IOBuffer empty;
  empty.Linearize(8);
  EXPECT_EQ(1u, empty.GetSegmentCount());
  EXPECT_EQ(16, empty.GetSpace());
  IOBuffer none;
  none.Linearize(0);
  EXPECT_EQ(0u, none.GetSegmentCount());
}

TEST(IOBufferTest, VectorsStopAtTheLimitAndTheMaximum) {
  IOBuffer buffer;
  Append(buffer, "hello");
  Append(buffer, " world");
  buffer.Reserve(10);
  buffer.Reserve(40);
  EXPECT_EQ((std::vector<uint32_t>{5, 2}), ReadLengths(buffer, 7));
  EXPECT_EQ((std::vector<uint32_t>{5, 6}), ReadLengths(buffer, 1000));
  EXPECT_EQ((std::vector<uint32_t>{20, 5}), WriteLengths(buffer, 25));
  IOBuffer::Vector one[1];
  EXPECT_EQ(1u, buffer.GetReadVectors(one, 1));
  EXPECT_EQ(5u, one[0].length);
  EXPECT_EQ(1u, buffer.GetWriteVectors(one, 1));
  EXPECT_EQ(20u, one[0].length);

  char peeked[8] = {};
  EXPECT_EQ(7u, buffer.Peek(peeked, 7));
  EXPECT_STREQ("hello w", peeked);
  EXPECT_EQ(11u, buffer.GetLength());  // Peek consumes nothing
}

TEST(IOBufferTest, ClearReleasesEverything) {
  IOBuffer buffer;
  buffer.Reserve(10);
  Append(buffer, std::string(30, 'z'));
  buffer.Clear();
  EXPECT_EQ(0u, buffer.GetLength());
  EXPECT_EQ(0, buffer.GetSpace());
  EXPECT_EQ(0u, buffer.GetSegmentCount());
  Append(buffer, "ok");
  EXPECT_EQ("ok", BytesOf(buffer));
}

}  // namespace
