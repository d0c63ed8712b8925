#include "uicommon/ThrottleLevels.h"

namespace {

constexpr int32_t kThrottleNoLimit = -1;
constexpr int32_t kUnlimitedThrottleLevel = 9;

// The rates of levels 0 to 8, rising.
constexpr int32_t kThrottleLevelRates[] = {0, 32000, 64000, 128000, 256000, 384000, 512000, 768000, 1000000};
constexpr int32_t kThrottleLevelCount =
    static_cast<int32_t>(sizeof kThrottleLevelRates / sizeof kThrottleLevelRates[0]);
constexpr int32_t kHighestLimitedThrottleLevel = kThrottleLevelCount - 1;

int32_t InexactThrottleLevel(int32_t levelBelow) {
  return static_cast<int32_t>(kInexactThrottleLevel | static_cast<uint32_t>(levelBelow));
}

}  // namespace

int32_t ThrottleLevelToRate(int32_t level) {
  if (level < 0 || level > kHighestLimitedThrottleLevel) return kThrottleNoLimit;
  return kThrottleLevelRates[level];
}

int32_t ThrottleRateToLevel(int32_t rate) {
  if (rate < 0) return kUnlimitedThrottleLevel;
  if (rate > kThrottleLevelRates[kHighestLimitedThrottleLevel])
    return InexactThrottleLevel(kHighestLimitedThrottleLevel);
  // The first level whose rate is not below the rate: the rate is that
  // level's, or lies between it and the level before.
  for (int32_t level = 0; level < kThrottleLevelCount; ++level) {
    if (rate == kThrottleLevelRates[level]) return level;
    if (rate < kThrottleLevelRates[level]) return InexactThrottleLevel(level - 1);
  }
  return InexactThrottleLevel(kHighestLimitedThrottleLevel);
}
