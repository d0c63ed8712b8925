/*
 * Runs LineReader over in-memory streams and checks both the lines it yields and the reason it
 * gives for stopping. Most tests are tables of inputs and expected lines; ReadAll drains a reader
 * up to its first null and checks the out-parameters on the way. A null from ReadLine has three
 * causes (end of stream, read error, line too long), so the tests query IsLineTooLong and
 * HadReadError after it to tell them apart. The same input arrives whole from wxMemoryInputStream
 * or in pieces from TrickleStream, and must give the same lines. The last two tests hand unread
 * bytes back to the stream.
 */
#include "common/foundation/LineReader.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A stream that hands out at most `chunk` bytes per read, as a socket does,
// so lines (and CR LF pairs) arrive split across reads. After its data it
// reports `endState`: the end of the stream, or a read error for a cut
// connection.
class TrickleStream : public wxInputStream {
 public:
  TrickleStream(std::string data, size_t chunk, wxStreamError endState = wxSTREAM_EOF)
      : m_data(std::move(data)), m_chunk(chunk), m_endState(endState) {}

  // Puts the stream into an error state at once.
  void Fail() { m_lasterror = wxSTREAM_READ_ERROR; }

  // Stop the framework's Read from calling OnSysRead again once it has some
  // bytes: like a socket with nothing more pending yet.
  bool CanRead() const override { return false; }

 protected:
  // The end state is reported by the read after the last byte, not by the read that delivers it.
  // With "a\nb" and a chunk of 1, three reads give one byte each and the fourth sets m_endState
  // and returns 0.
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_position == m_data.size()) {
      m_lasterror = m_endState;
      return 0;
    }
    // The 17 bytes "first\nsecond\nrest" with a chunk of 8 come as 8, 8 and 1, provided the
    // caller's buffer has room for 8.
    const size_t count = std::min({size, m_chunk, m_data.size() - m_position});
    std::memcpy(buffer, m_data.data() + m_position, count);
    m_position += count;
    // A read that delivers bytes also replaces an error set earlier by Fail.
    m_lasterror = wxSTREAM_NO_ERROR;
    return count;
  }

 private:
  std::string m_data;
  size_t m_chunk;
  wxStreamError m_endState;
  // Offset of the next byte to deliver. It stays at or below m_data.size(), so the subtraction in
  // OnSysRead can't wrap around.
  size_t m_position = 0;
};

struct Line {
  std::string text;
  bool hadCR;
  bool operator==(const Line& other) const { return text == other.text && hadCR == other.hadCR; }
};

// GoogleTest prints a Line through this when a comparison fails, so a mismatch in the CR flag
// alone is visible too.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << '"' << line.text << '"' << (line.hadCR ? " (CR)" : "");
}

// Every line up to the first null, checking the out-parameters on the way.
std::vector<Line> ReadAll(LineReader& reader) {
  std::vector<Line> lines;
  for (;;) {
    // Both outputs start with the value that would fail the checks for null below, so a ReadLine
    // that leaves them untouched at the end is noticed.
    char* end = reinterpret_cast<char*>(&lines);  // must be cleared
    bool hadCR = true;                             // likewise
    char* line = reader.ReadLine(&end, &hadCR);
    if (!line) {
      EXPECT_EQ(end, nullptr);
      EXPECT_FALSE(hadCR);
      return lines;
    }
    EXPECT_NE(end, nullptr);
    // EXPECT_NE records a failure but carries on, so this return keeps the next line from
    // dereferencing null.
    if (!end) return lines;
    EXPECT_EQ(*end, '\0');
    // Built from the pointer range and not as a C string, so a NUL inside the line is kept: "a\0b"
    // gives three characters. The copy also doesn't depend on what the next ReadLine does to the
    // reader's buffer.
    lines.push_back(Line{std::string(line, end), hadCR});
  }
}

// The stream kinds every case runs over: all bytes in one read, and a few
// bytes per read.
std::vector<std::unique_ptr<wxInputStream>> Streams(const std::string& data) {
  std::vector<std::unique_ptr<wxInputStream>> streams;
  // The memory stream refers to the bytes of `data` without copying them, so the caller's string
  // must outlive the streams. A TrickleStream holds its own copy.
  streams.push_back(std::make_unique<wxMemoryInputStream>(data.data(), data.size()));
  // A chunk of 1 parts every CR from its LF; the others move the split. "a\r\nb\n" in chunks of 2
  // arrives as "a\r", "\nb", "\n", so the CR must be remembered or still be in the buffer when the
  // LF comes.
  for (size_t chunk : {1, 2, 3, 7}) streams.push_back(std::make_unique<TrickleStream>(data, chunk));
  return streams;
}

TEST(LineReader, SplitsLinesAsItsFlagsSay) {
  struct Case {
    const char* name;
    std::string input;
    char delimiter;
    bool stripCR;
    bool returnLast;
    std::vector<Line> expected;
  };
  // The NUL case passes explicit lengths because a std::string made from the bare literal would
  // stop at the NUL. hadCR is true only where a CR was removed: without strip, "a\r\n" keeps its
  // CR in the text and the flag is false.
  const Case cases[] = {
      {"empty stream", "", '\n', true, true, {}},
      {"unterminated line returned last", "abc", '\n', false, true, {{"abc", false}}},
      {"unterminated line dropped", "abc", '\n', false, false, {}},
      {"CRLF and LF with strip", "a\r\nb\n", '\n', true, true, {{"a", true}, {"b", false}}},
      {"only a CR", "\r\n", '\n', true, true, {{"", true}}},
      {"empty line", "\n", '\n', true, true, {{"", false}}},
      {"CRLF without strip", "a\r\n", '\n', false, true, {{"a\r", false}}},
      {"one CR removed of two", "a\r\r\n", '\n', true, true, {{"a\r", true}}},
      {"lone CRs are data", "a\rb\r\nc", '\n', true, true, {{"a\rb", true}, {"c", false}}},
      {"no CR removal on the last line", "x\r", '\n', true, true, {{"x\r", false}}},
      {"several lines and an empty one", "one\ntwo\n\nthree", '\n', false, true,
       {{"one", false}, {"two", false}, {"", false}, {"three", false}}},
      {"last unterminated line dropped", "one\ntwo", '\n', false, false, {{"one", false}}},
      {"NUL inside a line", std::string("a\0b\n", 4), '\n', false, true, {{std::string("a\0b", 3), false}}},
      {"strip forced off for another delimiter", "a\r;b;", ';', true, true, {{"a\r", false}, {"b", false}}},
      {"CR as the delimiter", "a\r\rb\n\r", '\r', true, true, {{"a", false}, {"", false}, {"b\n", false}}},
  };
  for (const Case& c : cases) {
    for (auto& stream : Streams(c.input)) {
      SCOPED_TRACE(std::string(c.name) + (dynamic_cast<TrickleStream*>(stream.get()) ? " (trickle)" : ""));
      LineReader reader(*stream, c.delimiter, c.stripCR, c.returnLast);
      EXPECT_EQ(ReadAll(reader), c.expected);
      // The end stays the end.
      EXPECT_EQ(reader.ReadLine(), nullptr);
      // With both flags false, the null above can only mean a plain end of the stream.
      EXPECT_FALSE(reader.IsLineTooLong());
      EXPECT_FALSE(reader.HadReadError());
    }
  }
}

TEST(LineReader, LongLinesGrowTheBufferAcrossManyReads) {
  const std::string longLine(100000, 'x');
  // The input is 176014 bytes, so reads of 4093 bytes need at least 44 calls and the long line
  // spans many of them. The closing 70000 bytes have no delimiter, which makes the reader collect
  // a long line until the end of the stream as well.
  const std::string input = "short\n" + longLine + "\r\n" + "tail\r\n" + std::string(70000, 'y');
  const std::vector<Line> expected = {
      {"short", false}, {longLine, true}, {"tail", true}, {std::string(70000, 'y'), false}};
  struct Case {
    const char* name;
    std::unique_ptr<wxInputStream> stream;
  };
  Case cases[] = {
      {"one read", std::make_unique<wxMemoryInputStream>(input.data(), input.size())},
      {"reads of 4093 bytes", std::make_unique<TrickleStream>(input, 4093)},
      {"reads of 65537 bytes", std::make_unique<TrickleStream>(input, 65537)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader(*c.stream, '\n', true, true);
    EXPECT_EQ(ReadAll(reader), expected);
  }
}

TEST(LineReader, ALineBeyondSixteenMegabytesIsAnErrorNotAnEnd) {
  // 2 to the power of 24. A line of limit - 1 bytes plus one byte for its delimiter, or for the
  // NUL that replaces a missing one, comes to exactly this size; one byte more must fail.
  const size_t limit = 16777216;
  struct Case {
    const char* name;
    size_t length;
    bool terminated;
    bool fits;
  };
  const Case cases[] = {
      {"line and delimiter fill the largest buffer", limit - 1, true, true},
      {"unterminated line leaves room for its NUL", limit - 1, false, true},
      {"line one byte too long", limit, true, false},
      {"unterminated line one byte too long", limit, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The short first line makes the stream longer than the limit even in the cases that fit, so
    // the reader has to reuse the room of a line already returned.
    std::string input = "first\n" + std::string(c.length, 'L');
    if (c.terminated) input += "\nnext\n";
    wxMemoryInputStream stream(input.data(), input.size());
    LineReader reader(stream, '\n', false, true);
    char* end = nullptr;
    char* line = reader.ReadLine(&end);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "first");

    line = reader.ReadLine(&end);
    if (c.fits) {
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(static_cast<size_t>(end - line), c.length);
      EXPECT_EQ(std::string(line, end), std::string(c.length, 'L'));
      if (c.terminated) {
        EXPECT_STREQ(reader.ReadLine(), "next");
      }
      EXPECT_EQ(reader.ReadLine(), nullptr);
      EXPECT_FALSE(reader.IsLineTooLong());
    } else {
      EXPECT_EQ(line, nullptr);
      EXPECT_TRUE(reader.IsLineTooLong());
      // The reader cannot get past the line, and keeps saying why.
      EXPECT_EQ(reader.ReadLine(), nullptr);
      // The condition has to persist: if it were cleared by the second call, a caller who asks
      // late would take the null for the end.
      EXPECT_TRUE(reader.IsLineTooLong());
    }
    EXPECT_FALSE(reader.HadReadError());
  }
}

TEST(LineReader, AReadErrorIsToldApartFromTheEnd) {
  struct Case {
    const char* name;
    std::string input;
    wxStreamError endState;
    std::vector<Line> expected;
    bool readError;
  };
  // The first two cases have the same bytes and differ only in the end state. After a clean end
  // "b" is returned as the last line; after an error it is held back although returnLast is set,
  // since the rest of it may be lost.
  const Case cases[] = {
      {"clean end after an unterminated line", "a\nb", wxSTREAM_EOF, {{"a", false}, {"b", false}}, false},
      {"cut inside a line", "a\nb", wxSTREAM_READ_ERROR, {{"a", false}}, true},
      {"cut between lines", "a\n", wxSTREAM_READ_ERROR, {{"a", false}}, true},
      {"cut before any byte", "", wxSTREAM_READ_ERROR, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleStream stream(c.input, 1, c.endState);
    LineReader reader(stream, '\n', false, true);
    EXPECT_EQ(ReadAll(reader), c.expected);
    EXPECT_EQ(reader.HadReadError(), c.readError);
    EXPECT_FALSE(reader.IsLineTooLong());
  }
}

TEST(LineReader, UngetRemainderHandsTheUnreadBytesBackToTheStream) {
  const std::string input = "first\nsecond\nrest";
  struct Case {
    const char* name;
    std::unique_ptr<wxInputStream> stream;
  };
  // A chunk of 8 delivers "first\nse", so two bytes of the second line sit in the reader when it
  // hands back its remainder. The next reader must join them to "cond", which is still in the
  // stream.
  Case cases[] = {
      {"everything read at once", std::make_unique<wxMemoryInputStream>(input.data(), input.size())},
      {"part of the next line read", std::make_unique<TrickleStream>(input, 8)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LineReader reader(*c.stream, '\n', false, true);
      EXPECT_STREQ(reader.ReadLine(), "first");
      EXPECT_TRUE(reader.UngetRemainder());
    }
    LineReader next(*c.stream, '\n', false, true);
    EXPECT_EQ(ReadAll(next), (std::vector<Line>{{"second", false}, {"rest", false}}));
    // After the last line there is nothing left to hand back.
    EXPECT_TRUE(next.UngetRemainder());
    char byte;
    // Reading nothing here shows that the bytes handed back earlier were consumed once and not
    // duplicated.
    EXPECT_EQ(c.stream->Read(&byte, 1).LastRead(), 0u);
  }
}

TEST(LineReader, UngetRemainderReportsBytesTheStreamRefused) {
  // A chunk of 100 lets one read take all four bytes, which leaves "bc" in the reader after the
  // first line.
  TrickleStream stream("a\nbc", 100);
  LineReader reader(stream, '\n', false, true);
  EXPECT_STREQ(reader.ReadLine(), "a");
  // While its last error is a read error, wxInputStream accepts no bytes pushed back, so the
  // remainder has nowhere to go.
  stream.Fail();
  EXPECT_FALSE(reader.UngetRemainder());
}

}  // namespace
