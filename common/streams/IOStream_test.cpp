/*
 * Tests the base class and the plain filter through the wxWidgets adapter, since IOStream itself
 * is abstract. Calls made on the filter are checked by what reaches the framework stream
 * underneath, and ownership by the events a test stream records. The end-of-data test uses the
 * adapter directly, as it inherits IsEof.
 */
#include "common/streams/IOStream.h"

#include "common/streams/IOBuffer.h"
#include "common/streams/IOStreamWxStream.h"
#include "common/testing/TestStreams.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxNullStream.h"
#include "common/testing/BlockChainBytes.h"
#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::LimitedOutputStream;
using testing_support::StreamEvents;

TEST(IOStreamFilterTest, ForwardsEveryOperationToTheInnerStream) {
  wxMemoryStream memory;
  IOStreamWxStream inner(static_cast<wxInputStream*>(&memory), false);
  IOStreamFilter filter(&inner, false);

  EXPECT_EQ(inner.IsOpen(), filter.IsOpen());
  EXPECT_EQ(inner.CanRewind(), filter.CanRewind());
  EXPECT_EQ(inner.CanSeek(), filter.CanSeek());
  EXPECT_EQ(inner.CanTell(), filter.CanTell());
  EXPECT_EQ(inner.CanSetSize(), filter.CanSetSize());
  EXPECT_EQ(inner.CanRead(), filter.CanRead());
  EXPECT_EQ(inner.CanWrite(), filter.CanWrite());
  EXPECT_EQ(inner.NeedsFinish(), filter.NeedsFinish());
  EXPECT_TRUE(filter.IsRandomAccess());
  EXPECT_EQ(nullptr, filter.GetNative());
  // These three failures come from the adapter, which refuses the operations; the filter passes
  // its result on.
  EXPECT_EQ(-1, filter.Rewind());
  EXPECT_EQ(-1, filter.SetSize(0));
  EXPECT_EQ(-1, filter.Finish());

  // The common WriteBytes goes through the filter's Write to the inner one.
  EXPECT_EQ(6, filter.WriteBytes("abcdef", 6));
  EXPECT_EQ("abcdef", BytesOf(memory.GetSharedBuffer()));
  int64_t size = 0;
  EXPECT_EQ(0, filter.GetSize(&size));
  EXPECT_EQ(6, size);
  // Six bytes were written from the start, so position and size are both 6, which counts as the
  // end.
  EXPECT_EQ(1, filter.IsEof());

  int64_t position = -1;
  EXPECT_EQ(0, filter.Seek(2, IOStream::kFromStart, &position));
  EXPECT_EQ(2, position);
  EXPECT_EQ(0, filter.IsEof());
  IOBuffer buffer;
  EXPECT_EQ(3, filter.Read(buffer, 3));
  EXPECT_EQ("cde", BytesOf(buffer));
  // The seek to 2 and the read of 3 leave the position at 5, so "cde" overwrites the "f" and
  // extends the data to 8 bytes.
  EXPECT_EQ(3, filter.Write(buffer, 3));  // the caller consumes
  EXPECT_EQ(3u, buffer.GetLength());
  EXPECT_EQ("abcdecde", BytesOf(memory.GetSharedBuffer()));
}

TEST(IOStreamFilterTest, ClosesAndDeletesTheInnerStreamOnlyWhenItOwnsIt) {
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns ? "owning" : "not owning");
    StreamEvents events;
    // The adapter owns the framework stream, so deleting the adapter shows.
    auto inner = std::make_unique<IOStreamWxStream>(new LimitedOutputStream(100, &events), true);
    auto filter = std::make_unique<IOStreamFilter>(inner.get(), owns);
    // An owning filter deletes the adapter, so the unique_ptr must give it up or it would be
    // deleted twice.
    if (owns) inner.release();

    EXPECT_EQ(0, filter->Close());
    EXPECT_EQ(owns ? 1 : 0, events.closes);
    filter.reset();
    // When the filter doesn't own it, the adapter is still held by the unique_ptr here, so nothing
    // may have been destroyed yet.
    EXPECT_EQ(owns, events.destroyed);
  }
}

TEST(IOStreamTest, IsEofComparesThePositionWithTheSize) {
  wxMemoryStream memory(BufferOf("abc"));
  IOStreamWxStream stream(static_cast<wxInputStream*>(&memory), false);
  const struct {
    int64_t position;
    int expected;
  } cases[] = {{0, 0}, {2, 0}, {3, 1}, {5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    // An assertion, because IsEof means nothing for the case if the seek failed. Position 5 lies
    // past the size of 3 and still counts as the end.
    ASSERT_EQ(0, stream.Seek(c.position, IOStream::kFromStart, nullptr));
    EXPECT_EQ(c.expected, stream.IsEof());
  }

  // A stream without a length can't tell.
  wxNullStream null;
  IOStreamWxStream noLength(static_cast<wxInputStream*>(&null), false);
  // GetSize fails first, so IsEof returns -1 without asking for the position.
  EXPECT_EQ(-1, noLength.IsEof());
}

}  // namespace
