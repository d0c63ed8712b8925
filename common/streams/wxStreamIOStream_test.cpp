/*
 * Tests the adapter by wrapping framework streams as IOStreams and presenting those as framework
 * streams again. Memory streams show the bytes and the shared position, while failing and limited
 * streams provoke errors on one side at a time. The last test follows ownership through a chain of
 * streams by watching whether the innermost one gets destroyed.
 */
#include "common/streams/wxStreamIOStream.h"

#include "common/streams/IOStream.h"
#include "common/streams/IOStreamWxStream.h"
#include "common/testing/TestStreams.h"
#include "common/streams/wxMemoryStream.h"
#include "common/streams/wxNullStream.h"
#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <string>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::FailingInputStream;
using testing_support::ExpectARefusedWriteLeavesTheInputReadable;
using testing_support::ExpectReadingToTheEndLeavesTheOutputWritable;
using testing_support::InputState;
using testing_support::LimitedOutputStream;
using testing_support::OutputState;
using testing_support::StreamEvents;

TEST(wxStreamIOStreamTest, ReadingEndsOnZeroAndFailsOnANegativeResult) {
  wxMemoryStream memory(BufferOf("abc"));
  // The cast picks one side of the two-sided memory stream for the adapter's constructor. The
  // adapter is told not to own it because it lives on the stack, while the outer stream owns the
  // adapter made with new.
  wxStreamIOStream stream(new IOStreamWxStream(static_cast<wxInputStream*>(&memory), false), true);
  char bytes[10] = {};
  EXPECT_EQ(3u, stream.Read(bytes, sizeof bytes).LastRead());
  EXPECT_EQ("abc", std::string(bytes, 3));
  // Ten bytes were asked for and three came, so the framework asked again; that second call got 0
  // from the IOStream and set the end state.
  EXPECT_EQ(wxSTREAM_EOF, InputState(stream));
  EXPECT_TRUE(stream.Eof());

  FailingInputStream failing;
  wxStreamIOStream failed(new IOStreamWxStream(&failing, false), true);
  EXPECT_EQ(0u, failed.Read(bytes, sizeof bytes).LastRead());
  EXPECT_EQ(wxSTREAM_READ_ERROR, InputState(failed));
  // The read error must stay on the input side, so the output side still reports no error.
  EXPECT_EQ(wxSTREAM_NO_ERROR, OutputState(failed));
  EXPECT_FALSE(static_cast<wxInputStream&>(failed).IsOk());
}

TEST(wxStreamIOStreamTest, WritingFailsWhenTheStreamTakesNothing) {
  wxMemoryStream memory;
  wxStreamIOStream stream(new IOStreamWxStream(static_cast<wxOutputStream*>(&memory), false), true);
  EXPECT_EQ(5u, stream.Write("hello", 5).LastWrite());
  EXPECT_EQ("hello", BytesOf(memory.GetSharedBuffer()));
  // OnSysWrite returns before it reaches the IOStream here; otherwise the result of 0 would be
  // taken for a write error.
  EXPECT_EQ(0u, stream.Write("", 0).LastWrite());  // nothing to write is no failure
  EXPECT_EQ(wxSTREAM_NO_ERROR, OutputState(stream));

  const struct {
    const char* name;
    IOStream* inner;
  } cases[] = {
      // WriteBytes -1: no output side.
      {"no output side", new IOStreamWxStream(new wxMemoryInputStream("x", 1), true)},
      // WriteBytes -1: a sink that takes none.
      {"sink full", new IOStreamWxStream(new LimitedOutputStream(0), true)},
  };
  // Each stream owns its inner one, so the objects made with new in the table are deleted at the
  // end of their turn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wxStreamIOStream failing(c.inner, true);
    EXPECT_EQ(0u, failing.Write("abc", 3).LastWrite());
    EXPECT_EQ(wxSTREAM_WRITE_ERROR, OutputState(failing));
    EXPECT_EQ(wxSTREAM_NO_ERROR, InputState(failing));
  }
}

TEST(wxStreamIOStreamTest, EachSideAnswersForItsOwnState) {
  {
    wxMemoryStream memory(BufferOf("abc"));
    wxStreamIOStream stream(new IOStreamWxStream(static_cast<wxInputStream*>(&memory), false), true);
    ExpectReadingToTheEndLeavesTheOutputWritable(stream, "abc");
    // The helper's write landed after the three bytes read, which shows that both sides move one
    // position.
    EXPECT_EQ("abcd", BytesOf(memory.GetSharedBuffer()));
  }
  {
    // An inner stream without an output side refuses every write.
    wxStreamIOStream stream(new IOStreamWxStream(new wxMemoryInputStream("abc", 3), true), true);
    ExpectARefusedWriteLeavesTheInputReadable(stream, "abc");
  }
}

TEST(wxStreamIOStreamTest, BothSidesSeekTellAndMeasureThroughTheOneStream) {
  wxMemoryStream memory(BufferOf("0123456789"));
  // Adapter and memory stream are both on the stack and borrowed, declared so that each outlives
  // the stream that uses it.
  IOStreamWxStream inner(static_cast<wxInputStream*>(&memory), false);
  wxStreamIOStream stream(&inner, false);
  EXPECT_TRUE(stream.IsSeekable());
  EXPECT_EQ(10, stream.GetLength());
  EXPECT_EQ(4, stream.SeekI(4));
  // The position is set through one side and read through the other: 4 from the input seek, then 4
  // + 3 = 7 from the output seek.
  EXPECT_EQ(4, stream.TellO());
  EXPECT_EQ(7, stream.SeekO(3, wxFromCurrent));
  EXPECT_EQ(7, stream.TellI());
  EXPECT_EQ(8, stream.SeekO(-2, wxFromEnd));
  // A seek before the start must fail and leave the position at 10 - 2 = 8, which the read of '8'
  // below confirms.
  EXPECT_EQ(wxInvalidOffset, stream.SeekO(-1, wxFromStart));
  char byte = 0;
  EXPECT_EQ(1u, stream.Read(&byte, 1).LastRead());
  EXPECT_EQ('8', byte);

  // The null stream has no length to give, so the failed GetSize must come out as wxInvalidOffset
  // and not as 0.
  wxNullStream null;
  wxStreamIOStream noLength(new IOStreamWxStream(static_cast<wxInputStream*>(&null), false), true);
  EXPECT_EQ(wxInvalidOffset, noLength.GetLength());
}

TEST(wxStreamIOStreamTest, ChainsOverAFilterAndDeletesWhatItOwns) {
  StreamEvents events;
  wxMemoryStream memory;
  {
    // As the encoders chain it: the framework stream owns the filter, the
    // filter owns the adapter, which leaves the memory stream to its owner.
    wxStreamIOStream stream(
        new IOStreamFilter(new IOStreamWxStream(static_cast<wxOutputStream*>(&memory), false), true), true);
    EXPECT_EQ(11u, stream.Write("hello world", 11).LastWrite());
    // The write left the position at 11, so without this seek the read would start at the end.
    EXPECT_EQ(0, stream.SeekI(0));
    char bytes[11] = {};
    EXPECT_EQ(11u, stream.Read(bytes, sizeof bytes).LastRead());
    EXPECT_EQ("hello world", std::string(bytes, sizeof bytes));

    // Here each link owns the next, so closing the scope must destroy the sink as well, which sets
    // the flag in events.
    wxStreamIOStream owning(new IOStreamWxStream(new LimitedOutputStream(1, &events), true), true);
  }
  EXPECT_TRUE(events.destroyed);
  EXPECT_EQ("hello world", BytesOf(memory.GetSharedBuffer()));

  StreamEvents kept;
  LimitedOutputStream sink(1, &kept);
  IOStreamWxStream adapter(&sink, false);
  { wxStreamIOStream borrowing(&adapter, false); }
  // The borrowing stream is gone by now, yet neither the adapter nor its sink may have been
  // deleted with it.
  EXPECT_FALSE(kept.destroyed);
  EXPECT_EQ(1, adapter.WriteBytes("z", 1));  // still usable
}

}  // namespace
