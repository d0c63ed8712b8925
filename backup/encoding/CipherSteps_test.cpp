/*
 * Checks the cipher helpers in three ways: tables of small inputs for the padding and key-trial
 * checks, known plaintext and ciphertext pairs for Blowfish, and a separately computed CBC result
 * for AES. Both cipher tests also decrypt what they encrypted, so an error in either direction
 * shows. Keys and data for AES come from RandomData with fixed arguments.
 */
#include "backup/encoding/CipherSteps.h"

#include "backup/encoding/testing/EncodingTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using encoding_testing::FromHex;
using encoding_testing::RandomData;
using encoding_testing::ReferenceCbc;
using encoding_testing::SegmentIv;
using encoding_testing::ToHex;

TEST(CheckPkcs7Padding, TableOfBuffers) {
  struct Case {
    std::string bytes;
    size_t blockSize;
    size_t expected;
  } cases[] = {
      {std::string(7, 'a') + "\x01", 8, 1},
      {"abcdef" + std::string(2, '\x02'), 8, 2},
      {std::string(8, '\x08'), 8, 8},
      {std::string(16, '\x08'), 8, 8},
      {std::string(16, '\x10'), 16, 16},
      {std::string(12, 'x') + std::string(4, '\x04'), 16, 4},
      {std::string(7, 'a') + std::string(1, '\0'), 8, 0},        // last byte 0
      {std::string(7, 'a') + "\x09", 8, 0},                      // above the block size
      {std::string(16, 'a') + std::string(1, '\x11'), 16, 0},    // 17 is above 16
      {std::string(7, '\x01'), 8, 0},                            // shorter than a block
      {"abcde" + std::string(1, '\x02') + "x\x03", 8, 0},        // bytes before the last differ
      {"abcdef\x01\x02", 8, 0},                                  // only one byte of two is 2
  };
  for (const Case& c : cases) {
    // The buffers hold unprintable bytes, so a failure names its row in hex.
    SCOPED_TRACE(ToHex(c.bytes));
    EXPECT_EQ(CheckPkcs7Padding(c.bytes.data(), c.bytes.size(), c.blockSize), c.expected);
  }
}

TEST(AllBlowfishKeysTried, TableOfMasks) {
  // Bit 0 does not count towards the Blowfish keys: with one key, mask 0x1 is false and 0x2 is
  // true. Three keys want 0xE, so 0xC fails for lack of bit 1, and 32 keys fail even with every
  // bit set.
  struct Case {
    uint32_t mask;
    int keys;
    bool expected;
  } cases[] = {
      {0, 0, true},   {0, -1, true},          {0x1, 1, false},       {0x2, 1, true},
      {0x3, 1, true}, {0x6, 2, true},         {0x4, 2, false},       {0xE, 3, true},
      {0xC, 3, false}, {0xFFFFFFFEu, 31, true}, {0xFFFFFFFFu, 32, false},
  };
  for (const Case& c : cases) EXPECT_EQ(AllBlowfishKeysTried(c.mask, c.keys), c.expected) << c.mask << " " << c.keys;
}

// The published Blowfish test values (ECB, 8-byte keys).
TEST(BlowfishEcbBuffer, PublishedVectorsBothWays) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
  };
  for (const Case& c : cases) {
    const std::string key = FromHex(c.key);
    BlowfishKeySchedule schedule;
    schedule.SetKey(key.data(), key.size());
    std::string block = FromHex(c.plain);
    // The block is input and output at once, so this covers ciphering in place too; the decryption
    // below starts from the ciphertext made here.
    BlowfishEcbBuffer(true, block.data(), &block[0], block.size(), schedule);
    EXPECT_EQ(ToHex(block), c.cipher);
    BlowfishEcbBuffer(false, block.data(), &block[0], block.size(), schedule);
    EXPECT_EQ(ToHex(block), c.plain);
  }
}

// Segments are numbered from the first one given: 8192 bytes from segment
// 3 are segment 3 and segment 4, each CBC under its own vector.
TEST(AesCbcBySegment, NumbersSegmentsFromTheFirstGiven) {
  const std::string key = RandomData(32, 1);
  // Two full segments and a tail of 48 bytes, so the call must also cut a shorter third piece,
  // numbered 5.
  const std::string plain = RandomData(8192 + 48, 2);
  AesKeySchedule encrypt;
  encrypt.SetKey(key.data(), true);
  std::string cipher(plain.size(), '\0');
  ASSERT_TRUE(AesCbcBySegment(true, plain.data(), &cipher[0], plain.size(), encrypt, 3));
  const std::string expected = ReferenceCbc(EVP_aes_256_cbc(), true, key, SegmentIv(3), plain.substr(0, 4096)) +
                               ReferenceCbc(EVP_aes_256_cbc(), true, key, SegmentIv(4), plain.substr(4096, 4096)) +
                               ReferenceCbc(EVP_aes_256_cbc(), true, key, SegmentIv(5), plain.substr(8192));
  EXPECT_EQ(cipher, expected);

  // A schedule is set for one direction, so decrypting takes another one from the same key.
  AesKeySchedule decrypt;
  decrypt.SetKey(key.data(), false);
  std::string back(cipher.size(), '\0');
  ASSERT_TRUE(AesCbcBySegment(false, cipher.data(), &back[0], cipher.size(), decrypt, 3));
  EXPECT_EQ(back, plain);
  // 15 bytes are not whole blocks; the next call has a valid length but a schedule that was never
  // given a key.
  EXPECT_FALSE(AesCbcBySegment(true, plain.data(), &cipher[0], 15, encrypt, 0));
  EXPECT_FALSE(AesCbcBySegment(true, plain.data(), &cipher[0], 16, AesKeySchedule(), 0));
}

}  // namespace
