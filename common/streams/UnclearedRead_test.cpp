#include "common/streams/UnclearedRead.h"

#include <gtest/gtest.h>
#include <wx/stream.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Gives its bytes in pieces of the sizes listed (the last size repeated),
// as a socket or a filter does; with `blocking`, it can't read on without
// blocking at the end of each piece once something was read.
template <class Base>
class PieceStream : public Base {
 public:
  PieceStream(std::string bytes, std::vector<size_t> pieces, bool blocking)
      : m_bytes(std::move(bytes)), m_pieces(std::move(pieces)), m_blocking(blocking) {}

  bool CanRead() const override { return !(m_blocking && m_pieceLeft == 0) && Base::CanRead(); }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override {
    if (m_at == m_bytes.size()) {
      this->m_lasterror = wxSTREAM_EOF;
      return 0;
    }
    if (m_pieceLeft == 0) {
      m_pieceLeft = m_pieces[std::min(m_piece, m_pieces.size() - 1)];
      ++m_piece;
    }
    const size_t taken = std::min({size, m_pieceLeft, m_bytes.size() - m_at});
    m_bytes.copy(static_cast<char*>(buffer), taken, m_at);
    m_at += taken;
    m_pieceLeft -= taken;
    return taken;
  }

 private:
  std::string m_bytes;
  std::vector<size_t> m_pieces;
  bool m_blocking;
  size_t m_at = 0;
  size_t m_piece = 0;
  size_t m_pieceLeft = 0;
};

struct Reading {
  std::vector<std::string> reads;
  std::vector<wxStreamError> states;
};

// Reads of `size` until one gives nothing (at most 100), each read's bytes
// and the stream's state after it; `spoiled` says whether the buffer past
// what a read gave kept its bytes.
Reading ReadAll(wxInputStream& stream, size_t size, bool& spoiled) {
  Reading reading;
  for (int i = 0; i < 100; ++i) {
    std::vector<char> buffer(size, '\xAA');
    const size_t got = stream.Read(buffer.data(), buffer.size()).LastRead();
    spoiled |= std::any_of(buffer.begin() + static_cast<std::ptrdiff_t>(got), buffer.end(),
                           [](char c) { return c != '\xAA'; });
    reading.reads.emplace_back(buffer.data(), got);
    reading.states.push_back(stream.GetLastError());
    if (got == 0) break;
  }
  return reading;
}

TEST(UnclearedReadTest, ReadsWhatTheFrameworksReadGivesAndLeavesTheRestOfTheBufferAlone) {
  const std::string bytes = "The quick brown fox jumps over the lazy dog, twice over.";
  const struct {
    std::vector<size_t> pieces;
    bool blocking;
  } sources[] = {{{1000}, false}, {{1}, false}, {{3, 5, 7}, false}, {{1}, true}, {{3, 5, 7}, true}, {{60}, true}};
  for (const auto& source : sources) {
    for (const size_t size : {size_t{1}, size_t{4}, size_t{16}, size_t{65536}}) {
      const std::string name = std::to_string(source.pieces.front()) + (source.blocking ? " blocking" : "") +
                               ", reads of " + std::to_string(size);
      PieceStream<wxInputStream> framework(bytes, source.pieces, source.blocking);
      PieceStream<UnclearedRead<wxInputStream>> uncleared(bytes, source.pieces, source.blocking);
      bool frameworkSpoiled = false;
      bool unclearedSpoiled = false;
      const Reading expected = ReadAll(framework, size, frameworkSpoiled);
      const Reading actual = ReadAll(uncleared, size, unclearedSpoiled);
      EXPECT_EQ(actual.reads, expected.reads) << name;
      EXPECT_EQ(actual.states, expected.states) << name;
      EXPECT_FALSE(unclearedSpoiled) << name;
      std::string whole;
      for (const std::string& read : actual.reads) whole += read;
      EXPECT_EQ(whole, bytes) << name;
    }
  }
}

// Bytes put back come first, then the stream's own, as the framework
// reads them.
TEST(UnclearedReadTest, BytesPutBackAreReadFirst) {
  for (const size_t size : {size_t{1}, size_t{3}, size_t{64}}) {
    PieceStream<wxInputStream> framework("data", {2}, false);
    PieceStream<UnclearedRead<wxInputStream>> uncleared("data", {2}, false);
    for (wxInputStream* stream : {static_cast<wxInputStream*>(&framework), static_cast<wxInputStream*>(&uncleared)}) {
      char first = 0;
      stream->Read(&first, 1);
      ASSERT_EQ(first, 'd');
      ASSERT_EQ(stream->Ungetch("xyd", 3), 3u);
    }
    bool spoiled = false;
    const Reading expected = ReadAll(framework, size, spoiled);
    const Reading actual = ReadAll(uncleared, size, spoiled);
    EXPECT_EQ(actual.reads, expected.reads) << size;
    EXPECT_EQ(actual.states, expected.states) << size;
  }
}

}  // namespace
