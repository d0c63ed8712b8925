/*
 * Drives the memory stream through its public calls and compares the positions, the states of the
 * two sides and the bytes in the shared buffer with what is expected. Each test builds its own
 * streams, most of them over a short known text, so no state passes between tests. Reading and
 * writing share one position, so a seek on either side prepares the next call on both.
 */
#include "common/streams/wxMemoryStream.h"

#include "common/testing/TestStreams.h"
#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>
#include <wx/datstrm.h>

#include <limits>
#include <memory>
#include <string>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::ExpectReadingToTheEndLeavesTheOutputWritable;
using testing_support::InputState;
using testing_support::OutputState;

TEST(wxMemoryStreamTest, AWritePastTheEndFillsTheGapWithZeros) {
  wxMemoryStream stream;
  EXPECT_EQ(0u, stream.GetSharedBuffer().GetBufSize());
  EXPECT_EQ(20, stream.SeekO(20));
  EXPECT_EQ(10u, stream.Write("0123456789", 10).LastWrite());
  EXPECT_EQ(30, stream.GetLength());
  EXPECT_EQ(30, stream.TellO());
  EXPECT_EQ(std::string(20, '\0') + "0123456789", BytesOf(stream.GetSharedBuffer()));
  EXPECT_EQ(30u + 1024u, stream.GetSharedBuffer().GetBufSize());  // needed size plus 1024

  // Bytes of earlier data still in the buffer's room are cleared as well.
  stream.SeekO(22);
  // The data now ends at 22, with the old "23456789" behind it. The write at 27 makes it 28 bytes
  // long, so 22 to 26 must come out as zeros and not as the old digits.
  stream.Truncate();
  stream.SeekO(27);
  stream.Write("Z", 1);
  EXPECT_EQ(std::string(20, '\0') + "01" + std::string(5, '\0') + "Z", BytesOf(stream.GetSharedBuffer()));
  EXPECT_EQ(wxSTREAM_NO_ERROR, OutputState(stream));
}

TEST(wxMemoryStreamTest, SeeksThatWouldGoBeforeTheStartFail) {
  const struct {
    wxFileOffset offset;
    wxSeekMode mode;
    wxFileOffset expected;  // from position 10 of a 30-byte stream
  } cases[] = {
      {-5, wxFromStart, wxInvalidOffset},    {5, wxFromStart, 5},     {40, wxFromStart, 40},
      {-40, wxFromEnd, wxInvalidOffset},     {-30, wxFromEnd, 0},     {4, wxFromEnd, 34},
      {-11, wxFromCurrent, wxInvalidOffset}, {-10, wxFromCurrent, 0}, {7, wxFromCurrent, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from " << c.mode);
    // A new stream for each case, so that every seek starts from position 10 and not from where
    // the case before ended.
    wxMemoryStream stream(BufferOf(std::string(30, 'x')));
    ASSERT_EQ(10, stream.SeekO(10));
    // From position 10, -11 would land at -1 and fails, while -10 just reaches 0. The targets 40
    // and 34 lie past the 30 bytes and are still accepted.
    EXPECT_EQ(c.expected, stream.SeekO(c.offset, c.mode));
    // One position for both sides; a failed seek leaves it.
    const wxFileOffset position = c.expected == wxInvalidOffset ? 10 : c.expected;
    EXPECT_EQ(position, stream.TellO());
    EXPECT_EQ(position, stream.TellI());
  }
}

TEST(wxMemoryStreamTest, ReadsAdvanceAndEndWithTheEndOfStream) {
  wxMemoryStream stream(BufferOf("hello"));
  char bytes[10] = {};
  EXPECT_EQ(3u, stream.Read(bytes, 3).LastRead());
  EXPECT_EQ("hel", std::string(bytes, 3));
  // Only 2 of the 5 bytes are left, so a request for 10 is answered with those 2.
  EXPECT_EQ(2u, stream.Read(bytes, sizeof bytes).LastRead());
  EXPECT_EQ("lo", std::string(bytes, 2));
  EXPECT_EQ(0u, stream.Read(bytes, sizeof bytes).LastRead());
  EXPECT_EQ(wxSTREAM_EOF, InputState(stream));
  EXPECT_EQ(wxSTREAM_NO_ERROR, OutputState(stream));

  // Past the end as well.
  stream.SeekI(40);
  EXPECT_EQ(0u, stream.Read(bytes, 1).LastRead());
  EXPECT_EQ(wxSTREAM_EOF, InputState(stream));

  // Writing at the end and seeking back makes the new bytes readable.
  stream.SeekO(5);
  stream.Write("!", 1);
  // The data is now 6 bytes long, so -1 from the end is position 5, where the new byte stands.
  stream.SeekI(-1, wxFromEnd);
  EXPECT_EQ(1u, stream.Read(bytes, sizeof bytes).LastRead());
  EXPECT_EQ('!', bytes[0]);
}

TEST(wxMemoryStreamTest, StreamsAndHoldersShareOneBuffer) {
  MemoryBuffer held = BufferOf("abc");
  auto first = std::make_unique<wxMemoryStream>(held);
  first->Write("XY", 2);
  EXPECT_EQ("XYc", BytesOf(held));  // no copy was made

  // The new stream shares the bytes but not the position: it starts at 0 although the first one
  // stands at 2, and so reads all 3 bytes.
  wxMemoryStream second(first->GetSharedBuffer());
  char bytes[4] = {};
  EXPECT_EQ(3u, second.Read(bytes, sizeof bytes).LastRead());
  EXPECT_EQ("XYc", std::string(bytes, 3));
  second.SeekO(0, wxFromEnd);
  second.Write("d", 1);
  // The length belongs to the buffer, so the first stream sees the byte that came through the
  // second.
  EXPECT_EQ(4, first->GetLength());

  // The buffer outlives the stream that was made over it.
  first.reset();
  EXPECT_EQ("XYcd", BytesOf(held));
  EXPECT_EQ("XYcd", BytesOf(second.GetSharedBuffer()));
}

TEST(wxMemoryStreamTest, TruncateEndsTheDataAtThePosition) {
  wxMemoryStream stream(BufferOf("0123456789"));
  stream.SeekO(4);
  stream.Truncate();
  EXPECT_EQ(4, stream.GetLength());
  EXPECT_EQ(4, stream.TellO());
  EXPECT_EQ("0123", BytesOf(stream.GetSharedBuffer()));

  // 2000 lies past the 4 bytes left, so this time Truncate lengthens the data, by 1996 zeros; the
  // "456789" cut off before must not come back.
  stream.SeekO(2000);
  stream.Truncate();
  EXPECT_EQ(2000, stream.GetLength());
  EXPECT_EQ("0123" + std::string(1996, '\0'), BytesOf(stream.GetSharedBuffer()));
  EXPECT_EQ(wxSTREAM_NO_ERROR, OutputState(stream));
}

TEST(wxMemoryStreamTest, EachSideAnswersForItsOwnState) {
  char bytes[8] = {};
  {
    wxMemoryStream stream(BufferOf("abc"));
    ExpectReadingToTheEndLeavesTheOutputWritable(stream, "abc");
    // The end of reading is no failure of writing, for framework code handed
    // only the output side either.
    EXPECT_TRUE(wxDataOutputStream(stream).IsOk());
    // The "d" is written by the helper after it has read the three bytes; making the data stream
    // adds nothing.
    EXPECT_EQ("abcd", BytesOf(stream.GetSharedBuffer()));
  }
  {
    wxMemoryStream stream(BufferOf("abc"));
    wxInputStream& input = stream;
    wxOutputStream& output = stream;
    // A write that would reach past the largest position fails.
    output.SeekO(std::numeric_limits<wxFileOffset>::max());
    // The seek to the largest position is accepted, but even one byte more would pass it, so the
    // write is refused before any memory is asked for.
    EXPECT_EQ(0u, output.Write("x", 1).LastWrite());
    EXPECT_FALSE(output.IsOk());
    EXPECT_TRUE(input.IsOk());
    EXPECT_TRUE(wxDataInputStream(stream).IsOk());
    // The refused write left the shared position at the largest offset, so the input side has to
    // go back to the start before it can read.
    EXPECT_EQ(0, input.SeekI(0));
    EXPECT_EQ(3u, input.Read(bytes, 3).LastRead());
    EXPECT_EQ("abc", std::string(bytes, 3));
  }
}

}  // namespace
