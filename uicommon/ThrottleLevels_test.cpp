/*
 * Checks the two conversions between slider levels and upload rates, first each against a table
 * and then chained. The tables include the extremes of the 32-bit range, which must give a defined
 * answer too.
 */
#include "uicommon/ThrottleLevels.h"

#include <gtest/gtest.h>

#include <climits>

namespace throttle_levels_test {

TEST(ThrottleLevels, LevelsGiveTheirRates) {
  const struct {
    int32_t level;
    int32_t rate;
  } cases[] = {
      {0, 0},        {1, 32000},    {2, 64000},    {3, 128000},  {4, 256000},   {5, 384000},
      {6, 512000},   {7, 768000},   {8, 1000000},  {9, -1},      {-1, -1},      {10, -1},
      {INT32_MIN, -1}, {INT32_MAX, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ThrottleLevelToRate(c.level), c.rate) << c.level;
}

TEST(ThrottleLevels, RatesGiveTheirLevelOrTheOneBelow) {
  const struct {
    int32_t rate;
    // Unsigned, because the flagged values such as 0x80000001 do not fit a signed 32-bit integer;
    // the result is cast to match.
    uint32_t level;
  } cases[] = {
      {0, 0},
      {1, 0x80000000u},
      {31999, 0x80000000u},
      {32000, 1},
      {32001, 0x80000001u},
      {63999, 0x80000001u},
      {64000, 2},
      {100000, 0x80000002u},
      {128000, 3},
      {256000, 4},
      {384000, 5},
      {512000, 6},
      {767999, 0x80000006u},
      {768000, 7},
      {999999, 0x80000007u},
      {1000000, 8},
      {1000001, 0x80000008u},
      {INT32_MAX, 0x80000008u},
      {-1, 9},
      {-2, 9},
      {INT32_MIN, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(ThrottleRateToLevel(c.rate)), c.level) << c.rate;
}

// The slider's round trip: every level's rate comes back as that level, and
// an inexact result is negative with the level below in its low bits.
TEST(ThrottleLevels, EveryLevelSurvivesTheRoundTrip) {
  // Level 9 is covered as well: it gives -1, which comes back as 9.
  for (int32_t level = 0; level <= 9; ++level) EXPECT_EQ(ThrottleRateToLevel(ThrottleLevelToRate(level)), level);
  // 200000 lies between 128000 (level 3) and 256000 (level 4), so the result is 0x80000003;
  // masking off the top bit leaves 3.
  const int32_t between = ThrottleRateToLevel(200000);
  EXPECT_LT(between, 0);
  EXPECT_EQ(between & 0x7FFFFFFF, 3);
}

}  // namespace throttle_levels_test
