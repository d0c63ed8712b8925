/*
 * Checks the checksum against known answers, then that a sum stored halfway can be resumed and
 * that its byte and integer forms convert both ways.
 */
#include "common/streams/Crc32.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

uint32_t Finished(const char* text) {
  uint32_t crc;
  Crc32Init(&crc);
  Crc32Update(&crc, text, std::strlen(text));
  // Crc32Update leaves the register uncomplemented, so that last step is done here.
  return ~crc;
}

TEST(Crc32Test, MatchesThePublishedValues) {
  // The check value of CRC-32C and the vectors of RFC 3720 (iSCSI).
  EXPECT_EQ(0xE3069283u, Finished("123456789"));
  // With no input the register stays at all ones, whose complement is zero.
  EXPECT_EQ(0x00000000u, Finished(""));
  unsigned char zeros[32] = {};
  unsigned char ones[32];
  std::memset(ones, 0xFF, sizeof ones);
  unsigned char ascending[32];
  for (int i = 0; i < 32; ++i) ascending[i] = static_cast<unsigned char>(i);
  const struct {
    const unsigned char* bytes;
    uint32_t expected;
  } cases[] = {{zeros, 0x8A9136AAu}, {ones, 0x62A8AB43u}, {ascending, 0x46DD794Eu}};
  for (const auto& c : cases) {
    uint32_t crc;
    Crc32Init(&crc);
    Crc32Update(&crc, c.bytes, 32);
    EXPECT_EQ(c.expected, ~crc);
  }
}

TEST(Crc32Test, StoredSumsResumeAndKeepTheirByteOrder) {
  uint32_t crc;
  Crc32Init(&crc);
  Crc32Update(&crc, "12345", 5);
  unsigned char stored[4];
  Crc32ToNetworkOrder(stored, crc);

  uint32_t resumed;
  // Restoring undoes the complement made when storing, so adding "6789" ends in the same sum as
  // "123456789" in one run.
  Crc32FromNetworkOrder(&resumed, stored);
  Crc32Update(&resumed, "6789", 4);
  unsigned char whole[4];
  Crc32ToNetworkOrder(whole, resumed);
  const unsigned char expected[4] = {0xE3, 0x06, 0x92, 0x83};  // most significant byte first
  EXPECT_EQ(0, std::memcmp(expected, whole, 4));

  // The manifest's integer is the network-order bytes read little-endian.
  EXPECT_EQ(static_cast<int32_t>(0x839206E3u), Crc32ToStoredInteger(whole));
  // 0x839206E3 has its top bit set, so the round trip covers a negative integer.
  unsigned char back[4];
  Crc32FromStoredInteger(back, Crc32ToStoredInteger(whole));
  EXPECT_EQ(0, std::memcmp(whole, back, 4));
}

}  // namespace
