/*
 * Tests GenerateRandomBytes on real random output, so the checks rest on lengths, return codes and
 * differences between results, not on expected bytes. The last test also captures the log, to see
 * that a refused size leaves no message.
 */
#include "common/foundation/RandomBytes.h"

#include "common/testing/BufferBytes.h"
#include "common/testing/CapturingLog.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;

TEST(RandomBytes, LengthsFollowTheBounds) {
  const struct {
    size_t minimum;
    size_t maximum;
    size_t lowest;   // the shortest length allowed
    size_t highest;  // the longest
  } cases[] = {
      {56, 0, 56, 56},        // a new key
      {32, 32, 32, 32},       // equal bounds
      {8, 16, 8, 15},         // the maximum itself is never drawn
      {0, 2, 0, 1},
      {0, 0, 0, 0},
      {1 << 20, 0, 1 << 20, 1 << 20},  // the bandwidth test's megabyte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.minimum << ", " << c.maximum << ")");
    std::set<size_t> seen;
    for (int round = 0; round < 64; ++round) {
      MemoryBuffer buffer(0);
      ASSERT_EQ(GenerateRandomBytes(buffer, c.minimum, c.maximum), 0);
      EXPECT_GE(buffer.GetDataLen(), c.lowest);
      EXPECT_LE(buffer.GetDataLen(), c.highest);
      seen.insert(buffer.GetDataLen());
    }
    // A range of lengths is drawn from, not one of them.
    if (c.highest > c.lowest) {
      // [0, 2) allows two lengths, so 64 even draws would all agree about once in 2^63 runs; a
      // single length seen means the draw is stuck.
      EXPECT_GT(seen.size(), 1u);
    }
  }
}

TEST(RandomBytes, BytesAreFreshEachTimeAndReplaceTheBuffersContents) {
  MemoryBuffer buffer = BufferOf(std::string(100, 'x'));
  ASSERT_EQ(GenerateRandomBytes(buffer, 56), 0);
  const std::string first = BytesOf(buffer);
  ASSERT_EQ(first.size(), 56u);
  // Leftover x's would mean the old contents were not overwritten, and all zeros that room was
  // made but not filled.
  EXPECT_NE(first, std::string(56, 'x'));
  EXPECT_NE(first, std::string(56, '\0'));
  ASSERT_EQ(GenerateRandomBytes(buffer, 56), 0);
  EXPECT_NE(BytesOf(buffer), first);
}

TEST(RandomBytes, NoRoomForTheBytesIsItsOwnFailure) {
  testing_support::CapturingLog log;
  MemoryBuffer buffer = BufferOf("kept");
  // Without a maximum this asks for exactly the largest size_t, more than memory can hold.
  EXPECT_EQ(GenerateRandomBytes(buffer, std::numeric_limits<size_t>::max()), -254);
  EXPECT_EQ(BytesOf(buffer), "kept");
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
