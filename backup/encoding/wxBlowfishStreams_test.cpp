/*
 * Checks both Blowfish streams against a stored form built by hand, for many lengths and for
 * writes and reads of many sizes. The reference ciphers with the same BlowfishEcbBuffer as the
 * streams, so what is compared is the buffering, the block boundaries, the padding and the error
 * states, not the Blowfish algorithm itself. The helpers run a whole text through one stream and
 * return the bytes; the tests compare these with the reference.
 */
#include "backup/encoding/CipherSteps.h"
#include "backup/encoding/testing/EncodingTestSupport.h"
#include "backup/encoding/wxBlowfishInputStream.h"
#include "backup/encoding/wxBlowfishOutputStream.h"
#include "common/testing/CapturingLog.h"
#include "common/testing/TestStreams.h"

#include <gtest/gtest.h>
#include <wx/mstream.h>

#include <string>

namespace {

using encoding_testing::RandomData;

// The streams keep a reference to the schedule, so each test holds the returned one in a local
// that outlives them.
BlowfishKeySchedule BlowfishSchedule(const std::string& key) {
  BlowfishKeySchedule schedule;
  schedule.SetKey(key.data(), key.size());
  return schedule;
}

std::string BytesOfMemory(const wxMemoryOutputStream& memory) {
  std::string bytes(static_cast<size_t>(memory.GetLength()), '\0');
  if (!bytes.empty()) memory.CopyTo(&bytes[0], bytes.size());
  return bytes;
}

// Writes the text in pieces of the given size; the result must not depend on that size. The inner
// scope ends the stream before the bytes are collected, so a padding block added by the second
// close or by the destructor would show as 8 extra bytes.
std::string EncryptBlowfish(const BlowfishKeySchedule& schedule, const std::string& plain, size_t piece) {
  wxMemoryOutputStream memory;
  {
    wxBlowfishOutputStream blowfish(memory, schedule);
    for (size_t at = 0; at < plain.size(); at += piece) {
      const size_t count = std::min(piece, plain.size() - at);
      EXPECT_EQ(blowfish.Write(plain.data() + at, count).LastWrite(), count);
    }
    EXPECT_TRUE(blowfish.Close());
    static_cast<void>(blowfish.Close());  // a second close writes nothing more
  }
  return BytesOfMemory(memory);
}

std::string DecryptBlowfish(const BlowfishKeySchedule& schedule, const std::string& cipher, size_t piece,
                            bool* paddingValid) {
  wxMemoryInputStream memory(cipher.data(), cipher.size());
  wxBlowfishInputStream blowfish(memory, schedule);
  std::string plain;
  std::string buffer(piece, '\0');
  // The bound makes a stream that never reports its end fail the comparison instead of hanging the
  // test.
  for (int guard = 0; guard < 1000000; ++guard) {
    const size_t got = blowfish.Read(&buffer[0], piece).LastRead();
    if (got == 0) break;
    plain.append(buffer, 0, got);
  }
  *paddingValid = blowfish.IsPaddingValid();
  // The stream counts bytes when it decrypts them, before small reads have fetched them, so the
  // two numbers are equal only once it is drained.
  EXPECT_EQ(blowfish.GetDelivered(), static_cast<int64_t>(plain.size()));
  return plain;
}

// The stored form by hand: PKCS#7 padding, then ECB block by block.
std::string ReferenceBlowfishFormat(const BlowfishKeySchedule& schedule, std::string plain) {
  // 10001 bytes leave 1 over, so 7 bytes of 7 follow and the stored form has 10008. A length that
  // is a multiple of 8 gets a whole block of padding.
  const size_t p = 8 - plain.size() % 8;
  plain.append(p, static_cast<char>(p));
  BlowfishEcbBuffer(true, plain.data(), &plain[0], plain.size(), schedule);
  return plain;
}

TEST(wxBlowfishOutputStream, CiphertextIsPaddedEcb) {
  const BlowfishKeySchedule schedule = BlowfishSchedule(RandomData(56, 1));
  // The lengths lie around the 8-byte block and the 4096-byte output buffer: 4095 needs one byte
  // of padding and fills the buffer exactly, while 4096 needs a block more.
  struct Case {
    size_t plain;
    size_t cipher;
  } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {4095, 4096}, {4096, 4104}, {10001, 10008}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string plain = RandomData(c.plain, static_cast<unsigned>(c.plain) + 3);
    const std::string cipher = EncryptBlowfish(schedule, plain, 100000);
    EXPECT_EQ(cipher.size(), c.cipher);
    EXPECT_EQ(cipher, ReferenceBlowfishFormat(schedule, plain));
    // Single bytes all pass through the partial block. Pieces of 4099 mix both paths: the first
    // leaves 3 bytes, and the second completes that block with 5 and leaves 6.
    EXPECT_EQ(EncryptBlowfish(schedule, plain, 1), cipher);
    EXPECT_EQ(EncryptBlowfish(schedule, plain, 4099), cipher);
  }
  // 8 bytes give 16: the second block is eight bytes of 8 before encryption.
  const std::string cipher = EncryptBlowfish(schedule, "12345678", 8);
  std::string last = cipher.substr(8);
  BlowfishEcbBuffer(false, last.data(), &last[0], 8, schedule);
  EXPECT_EQ(last, std::string(8, '\x08'));
}

TEST(wxBlowfishInputStream, ReadsOfEverySizeGiveThePlaintext) {
  const BlowfishKeySchedule schedule = BlowfishSchedule(RandomData(20, 2));
  for (size_t length : {size_t{0}, size_t{1}, size_t{8}, size_t{4096}, size_t{10001}}) {
    const std::string plain = RandomData(length, static_cast<unsigned>(length) + 9);
    const std::string cipher = ReferenceBlowfishFormat(schedule, plain);
    // Reads of 1 and 7 are served from a block the stream decrypted and kept. A read of 100
    // decrypts 96 bytes first and puts 4 back into the parent. 65536 exceeds every ciphertext
    // here, so one read meets the end.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{8}, size_t{100}, size_t{4096}, size_t{65536}}) {
      SCOPED_TRACE(testing::Message() << length << " in reads of " << piece);
      // Starts as the opposite of the expected value, so the check can't pass on a flag that was
      // not set.
      bool valid = false;
      EXPECT_EQ(DecryptBlowfish(schedule, cipher, piece, &valid), plain);
      EXPECT_TRUE(valid);
    }
  }
}

TEST(wxBlowfishInputStream, WrongKeyDeliversAllBytesAndClearsTheFlag) {
  const BlowfishKeySchedule right = BlowfishSchedule(RandomData(56, 3));
  const BlowfishKeySchedule wrong = BlowfishSchedule(RandomData(56, 4));
  const std::string cipher = ReferenceBlowfishFormat(right, RandomData(1000, 5));
  std::string expected = cipher;
  BlowfishEcbBuffer(false, expected.data(), &expected[0], expected.size(), wrong);
  // The wrong key must not yield valid padding by chance, or the reader would remove bytes and the
  // comparison below would not hold. The fixed seeds keep this the same in every run.
  ASSERT_EQ(CheckPkcs7Padding(expected.data(), expected.size(), 8), 0u);
  bool valid = true;
  EXPECT_EQ(DecryptBlowfish(wrong, cipher, 4096, &valid), expected);
  EXPECT_FALSE(valid);
}

// Decrypting through the output stream with the expected total known: the
// padding of the block that ends there is not written.
TEST(wxBlowfishOutputStream, DecryptDirectionDropsThePaddingAtTheExpectedTotal) {
  const BlowfishKeySchedule schedule = BlowfishSchedule(RandomData(16, 6));
  const std::string plain = RandomData(4100, 7);
  const std::string cipher = ReferenceBlowfishFormat(schedule, plain);
  // The ciphertext is 4104 bytes, its last block 4 bytes of text and 4 of padding. In single bytes
  // that block is completed in the partial buffer; with the larger pieces it comes straight from
  // the caller's data.
  for (size_t piece : {size_t{1}, size_t{8}, size_t{4096}, cipher.size()}) {
    wxMemoryOutputStream memory;
    wxBlowfishOutputStream blowfish(memory, schedule, false, static_cast<int64_t>(cipher.size()));
    for (size_t at = 0; at < cipher.size(); at += piece)
      blowfish.Write(cipher.data() + at, std::min(piece, cipher.size() - at));
    // In this direction Close writes nothing and only reports the error state, as the padding was
    // dropped during the last write.
    EXPECT_TRUE(blowfish.Close());
    EXPECT_TRUE(blowfish.WasPaddingRemoved()) << piece;
    EXPECT_EQ(BytesOfMemory(memory), plain) << piece;
  }
}

// A parent that takes less than offered: the write-error state, a verbose
// line, and nothing more is written.
TEST(wxBlowfishOutputStream, RefusedWritesEnterTheWriteErrorState) {
  const BlowfishKeySchedule schedule = BlowfishSchedule(RandomData(16, 8));
  testing_support::CapturingLog log(testing_support::CapturingLog::kVerbose);
  testing_support::LimitedOutputStream parent(4100);
  wxBlowfishOutputStream blowfish(parent, schedule);
  const std::string plain = RandomData(10000, 9);
  // The first pass of 4096 bytes fits within the limit of 4100. The second is cut short, so none
  // of its bytes count as accepted.
  EXPECT_EQ(blowfish.Write(plain.data(), plain.size()).LastWrite(), 4096u);
  EXPECT_EQ(blowfish.GetLastError(), wxSTREAM_WRITE_ERROR);
  EXPECT_EQ(blowfish.Write(plain.data(), 8).LastWrite(), 0u);
  // Close sees the error state and returns before it pads or writes anything.
  EXPECT_FALSE(blowfish.Close());
  bool logged = false;
  for (const auto& line : log.Messages())
    logged |= line == "wxBlowfishOutputStream: Error writing to underlying stream";
  EXPECT_TRUE(logged);
}

}  // namespace
