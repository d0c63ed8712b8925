#include "common/streams/wxRDiffFilterInputStream.h"

#include "common/testing/TestStreams.h"
#include "common/streams/wxMemoryStream.h"
#include "common/testing/BlockDigests.h"
#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::BlockDigests;
using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::FailingInputStream;
using testing_support::HexOf;
using testing_support::LimitedOutputStream;
using testing_support::Sha0Of;

// Bytes that differ from block to block, so that a digest of the wrong
// block shows.
std::string Data(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
  return data;
}

// Reads the filter to its end in reads of the given sizes, taken in turn;
// the bytes read.
std::string ReadAll(wxInputStream& stream, const std::vector<size_t>& sizes) {
  std::string read;
  for (size_t turn = 0;; ++turn) {
    const size_t size = sizes[turn % sizes.size()];
    std::string chunk(size, '\0');
    const size_t count = stream.Read(&chunk[0], size).LastRead();
    read.append(chunk, 0, count);
    if (count == 0) return read;
  }
}

// The data passes unchanged and the signature gets the digest of every block,
// whatever the sizes of the reads, the last digest once the filter finishes.
TEST(wxRDiffFilterInputStreamTest, WritesOneDigestPerBlockWhateverTheReads) {
  const struct {
    const char* name;
    size_t blockSize;
    size_t dataSize;
    std::vector<size_t> reads;
  } cases[] = {
      {"ten bytes in blocks of 4", 4, 10, {10}},
      {"ten bytes read one by one", 4, 10, {1}},
      {"odd reads across block ends", 4, 10, {3}},
      {"exactly two blocks", 4, 8, {5}},
      {"reads of changing odd sizes", 7, 100, {1, 3, 5, 7, 11}},
      {"one read over many blocks", 3, 100, {64}},
      {"blocks of one byte", 1, 5, {2}},
      {"a block larger than the data", 4096, 10, {3}},
      {"one byte", 65536, 1, {4096}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Data(c.dataSize);
    wxMemoryStream source(BufferOf(data));
    wxMemoryStream signature;
    wxRDiffFilterInputStream filter(source, signature, static_cast<int64_t>(c.blockSize));
    EXPECT_EQ(ReadAll(filter, c.reads), data);
    EXPECT_TRUE(filter.Finish());
    EXPECT_EQ(HexOf(BytesOf(signature.GetSharedBuffer())), HexOf(BlockDigests(data, c.blockSize)));
  }
}

TEST(wxRDiffFilterInputStreamTest, TheLastShortBlockIsWrittenWhenTheFilterFinishes) {
  const std::string data = "0123456789";
  const std::string digests = BlockDigests(data, 4);
  ASSERT_EQ(digests.size(), 60u);

  // Explicitly: two digests during reading, the third (2 bytes) at Finish;
  // finishing again writes nothing more.
  {
    wxMemoryStream source(BufferOf(data));
    wxMemoryStream signature;
    wxRDiffFilterInputStream filter(source, signature, 4);
    EXPECT_EQ(ReadAll(filter, {3}), data);
    EXPECT_EQ(HexOf(BytesOf(signature.GetSharedBuffer())), HexOf(digests.substr(0, 40)));
    EXPECT_TRUE(filter.Finish());
    EXPECT_EQ(HexOf(BytesOf(signature.GetSharedBuffer())), HexOf(digests));
    EXPECT_TRUE(filter.Finish());
    EXPECT_EQ(signature.GetLength(), 60);
  }
  // By the end of the filter alone.
  wxMemoryStream signature;
  {
    wxMemoryStream source(BufferOf(data));
    wxRDiffFilterInputStream filter(source, signature, 4);
    EXPECT_EQ(ReadAll(filter, {10}), data);
  }
  EXPECT_EQ(HexOf(BytesOf(signature.GetSharedBuffer())), HexOf(digests));
}

// The digest is SHA-0 as first published, not SHA-1.
TEST(wxRDiffFilterInputStreamTest, DigestsAreSha0) {
  wxMemoryStream source(BufferOf("abcabc"));
  wxMemoryStream signature;
  {
    wxRDiffFilterInputStream filter(source, signature, 3);
    ReadAll(filter, {4});
  }
  EXPECT_EQ(HexOf(BytesOf(signature.GetSharedBuffer())),
            "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880"
            "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880");
}

TEST(wxRDiffFilterInputStreamTest, EmptyDataHasNoDigest) {
  wxMemoryStream source;
  wxMemoryStream signature;
  wxRDiffFilterInputStream filter(source, signature, 4);
  EXPECT_EQ(ReadAll(filter, {16}), "");
  EXPECT_TRUE(filter.Eof());
  EXPECT_TRUE(filter.Finish());
  EXPECT_EQ(signature.GetLength(), 0);
}

// The encoder replaces the digests of changed blocks in place: it seeks the
// filter to a block's start and the signature to that block's digest.
TEST(wxRDiffFilterInputStreamTest, DigestsGoWhereTheSignatureStreamStandsAndSeeksGoToTheParent) {
  const std::string data = Data(10);
  const std::string digests = BlockDigests(data, 4);
  const std::string header(60, 'H');
  const std::string stale(60, 'S');
  wxMemoryStream source(BufferOf(data));
  wxMemoryStream signature(BufferOf(header + stale));
  {
    wxRDiffFilterInputStream filter(source, signature, 4);
    EXPECT_EQ(filter.GetLength(), 10);
    EXPECT_TRUE(filter.IsSeekable());

    // Block 1 alone.
    EXPECT_EQ(filter.SeekI(4), 4);
    EXPECT_EQ(source.TellI(), 4);
    signature.SeekO(60 + 20);
    char block[4];
    EXPECT_EQ(filter.Read(block, sizeof block).LastRead(), 4u);
    EXPECT_EQ(std::string(block, 4), data.substr(4, 4));
    EXPECT_EQ(filter.TellI(), 8);

    // The last, short block is written at its place when the filter ends.
    EXPECT_EQ(filter.SeekI(8), 8);
    signature.SeekO(60 + 40);
    EXPECT_EQ(filter.Read(block, sizeof block).LastRead(), 2u);
  }
  EXPECT_EQ(HexOf(BytesOf(signature.GetSharedBuffer())),
            HexOf(header + stale.substr(0, 20) + digests.substr(20, 20) + digests.substr(40, 20)));
}

// A digest the signature stream doesn't take shows in Finish, whether it was
// lost during reading or at the end; the reads are untouched by it.
TEST(wxRDiffFilterInputStreamTest, ALostDigestShowsInFinishOnly) {
  const struct {
    const char* name;
    size_t dataSize;
    size_t capacity;
    bool finished;
  } cases[] = {
      {"every digest taken", 10, 60, true},
      {"a full block's digest lost", 8, 30, false},
      {"the last block's digest lost", 10, 50, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Data(c.dataSize);
    wxMemoryStream source(BufferOf(data));
    LimitedOutputStream signature(c.capacity);
    wxRDiffFilterInputStream filter(source, signature, 4);
    EXPECT_EQ(ReadAll(filter, {3}), data);
    EXPECT_NE(static_cast<wxInputStream&>(filter).GetLastError(), wxSTREAM_READ_ERROR);
    EXPECT_EQ(filter.Finish(), c.finished);
    EXPECT_EQ(filter.Finish(), c.finished);
  }
}

TEST(wxRDiffFilterInputStreamTest, TheParentsStateIsTheFilters) {
  {
    wxMemoryStream source(BufferOf("abcdef"));
    wxMemoryStream signature;
    wxRDiffFilterInputStream filter(source, signature, 4);
    char bytes[16];
    EXPECT_EQ(filter.Read(bytes, 6).LastRead(), 6u);
    EXPECT_FALSE(filter.Eof());
    EXPECT_EQ(filter.Read(bytes, sizeof bytes).LastRead(), 0u);
    EXPECT_TRUE(filter.Eof());
    EXPECT_EQ(filter.GetLastError(), wxSTREAM_EOF);
  }
  FailingInputStream source("abcdef");
  wxMemoryStream signature;
  wxRDiffFilterInputStream filter(source, signature, 4);
  EXPECT_EQ(ReadAll(filter, {4}), "abcdef");
  EXPECT_EQ(filter.GetLastError(), wxSTREAM_READ_ERROR);
  EXPECT_TRUE(filter.Finish());
  EXPECT_EQ(HexOf(BytesOf(signature.GetSharedBuffer())), HexOf(BlockDigests("abcdef", 4)));
}

// The encoder deletes the source chain before the filter: the end of the
// filter touches only the signature stream.
TEST(wxRDiffFilterInputStreamTest, FinishingNeedsNoParent) {
  wxMemoryStream signature;
  auto source = std::make_unique<wxMemoryStream>(BufferOf("abcdef"));
  {
    wxRDiffFilterInputStream filter(*source, signature, 4);
    ReadAll(filter, {6});
    source.reset();
    EXPECT_TRUE(filter.Finish());
  }
  EXPECT_EQ(HexOf(BytesOf(signature.GetSharedBuffer())), HexOf(BlockDigests("abcdef", 4)));
}

// A block size that describes no blocks passes the data and writes nothing;
// the signature is reported as not made.
TEST(wxRDiffFilterInputStreamTest, AnUnusableBlockSizeWritesNoDigest) {
  for (const int64_t blockSize : {int64_t{0}, int64_t{-4}}) {
    SCOPED_TRACE(blockSize);
    wxMemoryStream source(BufferOf("abcdef"));
    wxMemoryStream signature;
    wxRDiffFilterInputStream filter(source, signature, blockSize);
    EXPECT_EQ(ReadAll(filter, {4}), "abcdef");
    EXPECT_FALSE(filter.Finish());
    EXPECT_EQ(signature.GetLength(), 0);
  }
}

}  // namespace
