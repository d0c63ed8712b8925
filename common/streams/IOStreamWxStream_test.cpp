/*
 * Tests the adapter over memory streams, a null stream and test streams that fail, stop accepting
 * bytes or record closing and deletion. Each test checks the returned result together with its
 * effect on the buffer, the position or the framework stream. Several build on the state left by
 * earlier calls, so the order of their steps matters.
 */
#include "common/streams/IOStreamWxStream.h"

#include "common/streams/IOBuffer.h"
#include "common/testing/TestStreams.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxNullStream.h"
#include "common/testing/BlockChainBytes.h"
#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <string>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::FailingInputStream;
using testing_support::LimitedOutputStream;
using testing_support::StreamEvents;

void AppendBytes(IOBuffer& buffer, const std::string& bytes) {
  buffer.Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(IOStreamWxStreamTest, ReadAppendsToTheBufferAndReportsTheEndAndErrors) {
  wxMemoryStream memory(BufferOf("abcdef"));
  IOStreamWxStream stream(static_cast<wxInputStream*>(&memory), false);
  IOBuffer buffer;
  AppendBytes(buffer, "x");
  // Two separate appends come before the read, and the segment count below checks that the read
  // leaves one segment with the earlier bytes still in front.
  AppendBytes(buffer, "y");

  EXPECT_EQ(4, stream.Read(buffer, 4));
  EXPECT_EQ("xyabcd", BytesOf(buffer));
  EXPECT_EQ(1u, buffer.GetSegmentCount());
  // Four of the six bytes are gone, so a request for 10 gets the last 2 and the next one gets 0,
  // the end rather than a failure.
  EXPECT_EQ(2, stream.Read(buffer, 10));
  EXPECT_EQ(0, stream.Read(buffer, 10));
  EXPECT_EQ("xyabcdef", BytesOf(buffer));

  // Bytes first; then the read error, once nothing more comes.
  FailingInputStream failing("ab");
  IOStreamWxStream failingStream(&failing, false);
  IOBuffer read;
  EXPECT_EQ(2, failingStream.Read(read, 4));
  EXPECT_EQ(-1, failingStream.Read(read, 4));
  EXPECT_EQ("ab", BytesOf(read));
}

TEST(IOStreamWxStreamTest, EachTransferNeedsItsSide) {
  wxMemoryInputStream input("abc", 3);
  IOStreamWxStream reader(&input, false);
  EXPECT_TRUE(reader.CanRead());
  EXPECT_FALSE(reader.CanWrite());
  IOBuffer buffer;
  AppendBytes(buffer, "xyz");
  // Without an output side both write calls fail before any byte moves, while Close still succeeds
  // because it has nothing to do.
  EXPECT_EQ(-1, reader.WriteBytes("x", 1));
  EXPECT_EQ(-1, reader.Write(buffer, 3));
  EXPECT_EQ(0, reader.Close());

  LimitedOutputStream output(10);
  IOStreamWxStream writer(&output, false);
  EXPECT_FALSE(writer.CanRead());
  EXPECT_TRUE(writer.CanWrite());
  EXPECT_EQ(-1, writer.Read(buffer, 3));

  // A two-sided framework stream has both, whichever side it came by.
  wxMemoryStream memory;
  // Given as an output stream, so CanRead is true only if the constructor found the input side by
  // its cast.
  IOStreamWxStream both(static_cast<wxOutputStream*>(&memory), false);
  EXPECT_TRUE(both.CanRead());
  EXPECT_TRUE(both.CanWrite());
  const struct {
    const char* name;
    bool value;
    bool expected;
  } fixed[] = {
      {"IsOpen", both.IsOpen(), true},
      {"CanRewind", both.CanRewind(), false},
      {"CanSeek", both.CanSeek(), true},
      {"CanTell", both.CanTell(), true},
      {"CanSetSize", both.CanSetSize(), false},
      {"NeedsFinish", both.NeedsFinish(), false},
      {"IsRandomAccess", both.IsRandomAccess(), true},
  };
  for (const auto& f : fixed) EXPECT_EQ(f.expected, f.value) << f.name;
  EXPECT_EQ(-1, both.Rewind());
  EXPECT_EQ(-1, both.SetSize(0));
  EXPECT_EQ(-1, both.Finish());
}

TEST(IOStreamWxStreamTest, WriteLeavesTheBufferAndReturnsWhatWasAccepted) {
  LimitedOutputStream output(5);
  IOStreamWxStream stream(&output, false);
  IOBuffer buffer;
  AppendBytes(buffer, "abcd");
  AppendBytes(buffer, "efgh");

  // The request for 100 becomes 8, the buffer's length, and the sink's limit of 5 makes the result
  // 5. The buffer still holds all 8 bytes, since removing what was written is up to the caller.
  EXPECT_EQ(5, stream.Write(buffer, 100));  // cut to the buffer, then to what the sink takes
  EXPECT_EQ("abcde", output.Bytes());
  EXPECT_EQ("abcdefgh", BytesOf(buffer));
  EXPECT_EQ(1u, buffer.GetSegmentCount());
  EXPECT_EQ(-1, stream.WriteBytes("i", 1));  // accepted none
  // The sink is full, yet a count of 0 gives 0, because it returns before the output side is
  // asked.
  EXPECT_EQ(0, stream.WriteBytes("", 0));
}

TEST(IOStreamWxStreamTest, SeekMovesTheSharedPositionOfBothSidesOnce) {
  wxMemoryStream memory(BufferOf("0123456789"));
  IOStreamWxStream stream(static_cast<wxInputStream*>(&memory), false);
  const struct {
    int64_t offset;
    int origin;
    int expectedResult;
    int64_t expectedPosition;
  } cases[] = {
      {2, IOStream::kFromStart, 0, 2},    {3, IOStream::kFromCurrent, 0, 5}, {-1, IOStream::kFromEnd, 0, 9},
      {-4, IOStream::kFromCurrent, 0, 5}, {-1, IOStream::kFromStart, -1, 5}, {0, 3, -1, 5},
  };
  // The cases share one stream, so each starts where the last one ended: 2, then 2 + 3 = 5, then
  // 10 - 1 = 9, then 9 - 4 = 5. The last two fail, one for a negative target and one for an
  // unknown origin, and must leave the position at 5. Reordering the rows changes the expected
  // values.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
    int64_t position = -1;
    EXPECT_EQ(c.expectedResult, stream.Seek(c.offset, c.origin, &position));
    if (c.expectedResult == 0) {
      EXPECT_EQ(c.expectedPosition, position);
    }
    EXPECT_EQ(c.expectedPosition, memory.TellI());
    // If the relative seek were applied to each side in turn, the second case would end at 2 + 3 +
    // 3 = 8 instead of 5.
    EXPECT_EQ(c.expectedPosition, memory.TellO());
  }
  int64_t size = 0;
  EXPECT_EQ(0, stream.GetSize(&size));
  EXPECT_EQ(10, size);

  wxNullStream null;
  IOStreamWxStream noLength(static_cast<wxOutputStream*>(&null), false);
  EXPECT_EQ(-1, noLength.GetSize(&size));
}

TEST(IOStreamWxStreamTest, ClosesTheOutputSideAndDeletesWhatItOwns) {
  for (bool closeResult : {true, false}) {
    StreamEvents events;
    {
      IOStreamWxStream stream(new LimitedOutputStream(10, &events, closeResult), true);
      EXPECT_EQ(closeResult ? 0 : -1, stream.Close());
      // Close only closes; deletion waits until the adapter leaves the inner scope.
      EXPECT_FALSE(events.destroyed);
    }
    // Still 1 after the adapter is gone, so destroying it adds no second close.
    EXPECT_EQ(1, events.closes);
    EXPECT_TRUE(events.destroyed);
  }
  StreamEvents events;
  // The events are declared before the stream that reports to them, so they outlive it.
  FailingInputStream input("", &events);
  { IOStreamWxStream notOwning(&input, false); }
  EXPECT_FALSE(events.destroyed);
}

}  // namespace
