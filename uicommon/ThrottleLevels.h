// The positions of the bandwidth slider (the options tab and the setup
// wizard's speed page) and the upload rates of the throttle setting they
// stand for.
//
// Ten levels: 0 pauses uploads, 1 to 8 are fixed rates in bits per second,
// 9 is no limit (-1, the rate of the default throttle "0:86400:-1").
#pragma once

#include <cstdint>

// Set in a level that stands for a rate between two levels' rates: the low
// bits hold the level below it, and the result is negative as a 32-bit
// integer, which is how a caller tells it from an exact level.
constexpr uint32_t kInexactThrottleLevel = 0x80000000u;

// The rate of a level; -1 (no limit) for 9 and for any level outside 0..8.
int32_t ThrottleLevelToRate(int32_t level);

// The level of a rate: the exact level when the rate is one of them, else
// kInexactThrottleLevel with the level below it (0 below the first limited
// rate, 8 above the last); every negative rate is level 9.
int32_t ThrottleRateToLevel(int32_t rate);
