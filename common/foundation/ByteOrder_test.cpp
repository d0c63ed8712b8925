/*
 * Checks the stored byte layout against literal bytes as well as the round trip, since a store and
 * a load that were both reversed would still agree with each other.
 */
#include "common/foundation/ByteOrder.h"

#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace byte_order;
using testing_support::BytesOf;

std::string Stored(const uint8_t* bytes, size_t count) { return std::string(reinterpret_cast<const char*>(bytes), count); }

// Each width stores its least significant byte first and loads back what it
// stored, top bits included.
TEST(ByteOrderTest, StoresAndLoadsLeastSignificantByteFirst) {
  uint8_t bytes[8];
  // The top byte F1 has its highest bit set, and no byte is zero, so the expected literal can be
  // compared without a length.
  StoreLittleEndian16(bytes, 0xF102);
  EXPECT_EQ(Stored(bytes, 2), "\x02\xF1");
  EXPECT_EQ(LoadLittleEndian16(bytes), 0xF102);

  StoreLittleEndian32(bytes, 0xF1020304);
  EXPECT_EQ(Stored(bytes, 4), "\x04\x03\x02\xF1");
  EXPECT_EQ(LoadLittleEndian32(bytes), 0xF1020304u);

  StoreLittleEndian64(bytes, 0xF102030405060708);
  EXPECT_EQ(Stored(bytes, 8), "\x08\x07\x06\x05\x04\x03\x02\xF1");
  EXPECT_EQ(LoadLittleEndian64(bytes), 0xF102030405060708u);

  // -2 is 0xFFFFFFFFFFFFFFFE as unsigned, so FE comes first.
  StoreLittleEndian64(bytes, static_cast<uint64_t>(int64_t{-2}));
  EXPECT_EQ(Stored(bytes, 8), "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF");
  EXPECT_EQ(static_cast<int64_t>(LoadLittleEndian64(bytes)), -2);
}

TEST(ByteOrderTest, AppendsBehindTheDataInUse) {
  MemoryBuffer buffer(0);
  buffer.AppendData("ab", 2);
  AppendLittleEndian32(buffer, 0x01020304);
  AppendLittleEndian64(buffer, 5);
  // The length is 2 + 4 + 8 = 14; without it the literal would end at the first zero byte.
  EXPECT_EQ(BytesOf(buffer), std::string("ab\x04\x03\x02\x01\x05\0\0\0\0\0\0\0", 14));
}

}  // namespace
