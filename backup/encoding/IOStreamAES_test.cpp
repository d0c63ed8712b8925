#include "backup/encoding/IOStreamAES.h"

#include "backup/encoding/CipherSteps.h"
#include "backup/encoding/testing/EncodingTestSupport.h"
#include "common/testing/TestStreams.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using encoding_testing::FromHex;
using encoding_testing::RandomData;
using encoding_testing::ReferenceAesFormat;
using encoding_testing::StringSink;
using encoding_testing::StringSource;
using encoding_testing::ToHex;

AesKeySchedule Schedule(const std::string& key, bool encrypt) {
  AesKeySchedule schedule;
  schedule.SetKey(key.data(), encrypt);
  return schedule;
}

// Writes the plaintext in pieces of `piece` bytes, pads and finishes.
std::string EncryptAes(const std::string& key, const std::string& plain, size_t piece) {
  StringSink sink;
  IOStreamAES aes(&sink.Stream(), Schedule(key, true), false);
  for (size_t at = 0; at < plain.size(); at += piece) {
    IOBuffer buffer;
    const auto count = static_cast<uint32_t>(std::min(piece, plain.size() - at));
    buffer.Append(plain.data() + at, count);
    EXPECT_EQ(aes.Write(buffer, count), static_cast<int>(count));
    EXPECT_EQ(buffer.GetLength(), 0u);  // the stream took the bytes out
  }
  aes.AddPadding();
  EXPECT_EQ(aes.Finish(), 0);
  return sink.Bytes();
}

// The same through WriteBytes, which encrypts whole segments straight from
// the caller's memory, alternating with Write.
std::string EncryptAesFromBytes(const std::string& key, const std::string& plain, size_t piece) {
  StringSink sink;
  IOStreamAES aes(&sink.Stream(), Schedule(key, true), false);
  bool chain = false;
  for (size_t at = 0; at < plain.size(); at += piece, chain = !chain) {
    const auto count = static_cast<uint32_t>(std::min(piece, plain.size() - at));
    if (chain) {
      IOBuffer buffer;
      buffer.Append(plain.data() + at, count);
      EXPECT_EQ(aes.Write(buffer, count), static_cast<int>(count));
    } else {
      EXPECT_EQ(aes.WriteBytes(plain.data() + at, count), static_cast<int>(count));
    }
  }
  aes.AddPadding();
  EXPECT_EQ(aes.Finish(), 0);
  return sink.Bytes();
}

// Reads everything in reads of `piece` bytes.
std::string DecryptAes(const std::string& key, const std::string& cipher, uint32_t piece, bool* paddingValid) {
  StringSource source(cipher);
  IOStreamAES aes(&source.Stream(), Schedule(key, false), false);
  std::string plain;
  for (int guard = 0; guard < 1000000; ++guard) {
    IOBuffer buffer;
    const int got = aes.Read(buffer, piece);
    EXPECT_GE(got, 0);
    if (got <= 0) break;
    EXPECT_LE(static_cast<uint32_t>(got), piece);
    std::string bytes(buffer.GetLength(), '\0');
    buffer.Peek(&bytes[0], buffer.GetLength());
    plain += bytes;
  }
  *paddingValid = aes.IsPaddingValid();
  return plain;
}

// Every plaintext length gives its padded length in the stored format, and
// the format is the one built by hand from OpenSSL: 4096 bytes become 4112
// in two segments, empty data one segment of padding alone.
TEST(IOStreamAES, CiphertextIsTheSegmentedFormat) {
  const std::string key = RandomData(32, 11);
  struct Case {
    size_t plain;
    size_t cipher;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {4080, 4096}, {4095, 4096}, {4096, 4112}, {8191, 8192},
               {10000, 10000 + 16 - 10000 % 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string plain = RandomData(c.plain, static_cast<unsigned>(c.plain));
    const std::string cipher = EncryptAes(key, plain, 100000);
    EXPECT_EQ(cipher.size(), c.cipher);
    EXPECT_EQ(cipher, ReferenceAesFormat(key, plain));
    // Pieces of one byte, or of sizes that straddle segments, change nothing.
    EXPECT_EQ(EncryptAes(key, plain, 1), cipher);
    EXPECT_EQ(EncryptAes(key, plain, 4097), cipher);
    for (size_t piece : {size_t{1}, size_t{1000}, size_t{4096}, size_t{9000}, size_t{100000}})
      EXPECT_EQ(EncryptAesFromBytes(key, plain, piece), cipher) << piece;
  }
}

// Known answers for the vector rule with the key and block of the AES-256
// example of NIST SP 800-38A: under the vector of 8 zero bytes and the
// segment number, a first block of P xor vector(n) encrypts to ECB(P), the
// published f3eed1bd..., in every segment n.
TEST(IOStreamAES, KnownAnswersForTheSegmentVectors) {
  const std::string key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string p = FromHex("6bc1bee22e409f96e93d7e117393172a");
  std::string plain = RandomData(3 * 4096 + 100, 5);
  for (uint64_t segment = 0; segment < 4; ++segment) {
    std::string block = p;
    block[15] = static_cast<char>(block[15] ^ static_cast<char>(segment));
    plain.replace(segment * 4096, 16, block);
  }
  const std::string cipher = EncryptAes(key, plain, 4096);
  for (size_t segment = 0; segment < 4; ++segment)
    EXPECT_EQ(ToHex(cipher.substr(segment * 4096, 16)), "f3eed1bdb5d2a03c064b5a7e3db181f8") << segment;
}

// Reading back in reads of any size gives the plaintext with its padding
// removed; the last segment is always the one checked.
TEST(IOStreamAES, ReadsOfEverySizeGiveThePlaintext) {
  const std::string key = RandomData(32, 21);
  for (size_t length : {size_t{0}, size_t{1}, size_t{4080}, size_t{4095}, size_t{4096}, size_t{12288}, size_t{20000}}) {
    const std::string plain = RandomData(length, static_cast<unsigned>(length) + 1);
    const std::string cipher = ReferenceAesFormat(key, plain);
    for (uint32_t piece : {1u, 100u, 4096u, 5000u, 8192u, 65536u}) {
      SCOPED_TRACE(testing::Message() << length << " in reads of " << piece);
      bool valid = false;
      EXPECT_EQ(DecryptAes(key, cipher, piece, &valid), plain);
      EXPECT_TRUE(valid);
    }
  }
}

// A wrong key: every byte delivered as it decrypts, nothing removed, and
// the padding-valid flag false.
TEST(IOStreamAES, WrongKeyDeliversAllBytesAndClearsTheFlag) {
  const std::string key = RandomData(32, 31);
  const std::string wrong = RandomData(32, 32);
  const std::string plain = RandomData(5000, 33);
  const std::string cipher = ReferenceAesFormat(key, plain);
  std::string expected;
  for (size_t at = 0, segment = 0; at < cipher.size(); at += 4096, ++segment)
    expected += encoding_testing::ReferenceCbc(EVP_aes_256_cbc(), false, wrong, encoding_testing::SegmentIv(segment),
                                               cipher.substr(at, 4096));
  ASSERT_EQ(CheckPkcs7Padding(expected.data(), expected.size(), 16), 0u) << "the fixed wrong key must not give valid padding by chance";
  bool valid = true;
  EXPECT_EQ(DecryptAes(wrong, cipher, 4096, &valid), expected);
  EXPECT_FALSE(valid);
}

// The segment counter can be set before a page (as patches do), and a
// rewind starts over at segment 0 with the flag set again.
TEST(IOStreamAES, SegmentCounterAndRewind) {
  const std::string key = RandomData(32, 41);
  const std::string page = RandomData(4096, 42);
  StringSink sink;
  IOStreamAES aes(&sink.Stream(), Schedule(key, true), false);
  aes.SetSegmentCounter(7);
  IOBuffer buffer;
  buffer.Append(page.data(), 4096);
  ASSERT_EQ(aes.Write(buffer, 4096), 4096);
  EXPECT_EQ(aes.GetSegmentCounter(), 8u);
  EXPECT_EQ(sink.Bytes(), encoding_testing::ReferenceCbc(EVP_aes_256_cbc(), true, key, encoding_testing::SegmentIv(7), page));
  EXPECT_EQ(aes.Rewind(), 0);
  EXPECT_EQ(aes.GetSegmentCounter(), 0u);
  EXPECT_FALSE(aes.CanSeek());
  EXPECT_TRUE(aes.NeedsFinish());
  EXPECT_EQ(aes.Seek(0, IOStream::kFromStart, nullptr), -1);
}

// A sink that refuses: the inner stream's failure is the writer's result.
TEST(IOStreamAES, RefusedWritesAreReported) {
  const std::string key = RandomData(32, 51);
  const std::string plain = RandomData(5000, 52);
  IOStreamWxStream refusing(new testing_support::LimitedOutputStream(0), true);
  IOStreamAES aes(&refusing, Schedule(key, true), false);
  IOBuffer buffer;
  buffer.Append(plain.data(), 5000);
  EXPECT_LT(aes.Write(buffer, 5000), 0);
  aes.AddPadding();
  EXPECT_LT(aes.Finish(), 0);
}

}  // namespace
