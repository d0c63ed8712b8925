/*
 * Drives the reader over small literal byte strings, checking the values it returns and, through
 * GetRemaining, how far it has moved. The failure tests look at the position after the exception
 * too, since a refused read must leave the bytes available to the next one. The rest cover
 * malformed UTF-8, the independence of returned buffers from the source, and an empty range with a
 * null pointer.
 */
#include "common/foundation/BinaryReader.h"

#include "common/testing/BufferBytes.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using testing_support::BytesOf;
using testing_support::Utf8;

TEST(BinaryReaderTest, ReadsFieldsInOrderLittleEndian) {
  // The length, 17, is given explicitly because the zero flag byte would end the string early. The
  // pieces are separate literals so that the "abc" after \x00 is not read as more hex digits.
  const std::string bytes("\x01\x02\x03\x04"                  // int32
                          "\xF8\xFF\xFF\xFF\xFF\xFF\xFF\xFF"  // int64 -8
                          "\x02"                              // flag
                          "\x00"                              // flag
                          "abc",
                          4 + 8 + 2 + 3);
  BinaryReader reader(bytes.data(), bytes.size());
  // The first byte, 01, is the lowest, giving 0x04030201; likewise F8 followed by seven FF bytes
  // is 0xFFFFFFFFFFFFFFF8, which is -8.
  EXPECT_EQ(reader.ReadInt32(), 0x04030201);
  EXPECT_EQ(reader.ReadInt64(), -8);
  EXPECT_TRUE(reader.ReadFlag());
  EXPECT_FALSE(reader.ReadFlag());
  EXPECT_EQ(reader.GetRemaining(), 3u);
  char rest[3];
  reader.Read(rest, 3);
  EXPECT_EQ(std::string(rest, 3), "abc");
  EXPECT_EQ(reader.GetRemaining(), 0u);
}

// A read that would pass the end consumes nothing, whatever reads it.
TEST(BinaryReaderTest, ReadPastEndThrowsAndKeepsPosition) {
  const std::string bytes("1234567");
  BinaryReader reader(bytes.data(), bytes.size());
  char out[8] = {};
  try {
    reader.Read(out, 8);
    FAIL() << "read past the end did not throw";
  } catch (const BinaryReader::InputPastEndException& e) {
    EXPECT_STREQ(e.what(), "Input past end of buffer");
    // This binding compiles only while the exception derives publicly from std::runtime_error.
    const std::runtime_error& base = e;  // the standard runtime error's kind
    (void)base;
  }
  EXPECT_EQ(reader.GetRemaining(), 7u);
  // Eight bytes are asked for with seven left, so each of these reads is over by exactly one.
  EXPECT_THROW(reader.ReadInt64(), BinaryReader::InputPastEndException);
  EXPECT_THROW(reader.ReadString(8), BinaryReader::InputPastEndException);
  EXPECT_THROW(reader.ReadBuffer(8), BinaryReader::InputPastEndException);
  EXPECT_EQ(reader.GetRemaining(), 7u);
  reader.Read(out, 7);
  EXPECT_EQ(std::string(out, 7), "1234567");
  // Nothing is left now, so even the one-byte flag is refused.
  EXPECT_THROW(reader.ReadFlag(), BinaryReader::InputPastEndException);
  EXPECT_THROW(reader.ReadInt32(), BinaryReader::InputPastEndException);
}

// Counts come from the wire as int64: a negative one is a huge unsigned
// count, and neither may allocate or wrap a pointer.
TEST(BinaryReaderTest, HugeCountsAreRefusedBeforeAnything) {
  const std::string bytes("abcdefgh");
  // 9 is one more than the range holds. The value 2^64 - 8 is the telling one: added to a 64-bit
  // position it would wrap to 8 bytes before it, and a check of that sum against the end would let
  // it pass.
  const uint64_t counts[] = {9, static_cast<uint64_t>(int64_t{-1}), static_cast<uint64_t>(int64_t{-8}),
                             std::numeric_limits<uint64_t>::max() - 7,
                             static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                             static_cast<uint64_t>(std::numeric_limits<int64_t>::min())};
  for (const uint64_t count : counts) {
    // A new reader for each count, so that the 8 bytes expected below don't depend on the counts
    // before it.
    BinaryReader reader(bytes.data(), bytes.size());
    EXPECT_THROW(reader.ReadString(count), BinaryReader::InputPastEndException) << count;
    EXPECT_THROW(reader.ReadBuffer(count), BinaryReader::InputPastEndException) << count;
    EXPECT_EQ(reader.GetRemaining(), 8u) << count;
  }
}

TEST(BinaryReaderTest, ReadStringDecodesUtf8StrictlyWhateverTheLocale) {
  // The expected strings fix how many replacements appear: C0 80 gives two, ED A0 80 gives three,
  // and E2 82 cut off after "ok" gives two, one for each byte.
  const struct {
    const char* name;
    std::string bytes;
    wxString expected;
  } cases[] = {
      {"ascii", "plain", "plain"},
      {"accented", "caf\xC3\xA9", Utf8("caf\xC3\xA9")},
      {"outside the BMP", "\xF0\x9F\x98\x80", Utf8("\xF0\x9F\x98\x80")},
      {"a stray byte", "a\xFFz", wxString("a") + wxUniChar(0xFFFD) + "z"},
      {"an overlong NUL", "\xC0\x80", wxString(wxUniChar(0xFFFD), 2)},
      {"a surrogate", "\xED\xA0\x80", wxString(wxUniChar(0xFFFD), 3)},
      {"a sequence cut short", "ok\xE2\x82", wxString("ok") + wxString(wxUniChar(0xFFFD), 2)},
  };
  for (const auto& c : cases) {
    BinaryReader reader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(reader.ReadString(c.bytes.size()), c.expected) << c.name;
    // The count is in bytes, not characters: the five bytes of the accented case are all consumed
    // though they decode to four characters.
    EXPECT_EQ(reader.GetRemaining(), 0u) << c.name;
  }
}

TEST(BinaryReaderTest, ReadBufferCopiesIntoANewBlock) {
  std::string bytes("key bytes");
  BinaryReader reader(bytes.data(), bytes.size());
  const MemoryBuffer key = reader.ReadBuffer(3);
  const MemoryBuffer rest = reader.ReadBuffer(6);
  // Changing the source after both reads shows that the buffers hold copies.
  bytes[0] = 'X';
  EXPECT_EQ(BytesOf(key), "key");
  EXPECT_EQ(BytesOf(rest), " bytes");
  EXPECT_GE(key.GetBufSize(), 1024u);
}

TEST(BinaryReaderTest, EmptyRangeReadsNothing) {
  // Zero-length reads succeed on a null range; the flag needs one byte and throws.
  BinaryReader reader(nullptr, 0);
  EXPECT_EQ(reader.ReadString(0), wxString());
  EXPECT_EQ(reader.ReadBuffer(0).GetDataLen(), 0u);
  reader.Read(nullptr, 0);
  EXPECT_THROW(reader.ReadFlag(), BinaryReader::InputPastEndException);
}

}  // namespace
