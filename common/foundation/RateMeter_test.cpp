#include "common/foundation/RateMeter.h"

#include "platform/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace {

// Puts the tick count at exact values. The count follows real time, so a
// value is set early in a millisecond, leaving the step that reads it time
// to run within that millisecond; Held() tells whether it did.
class TestClock {
 public:
  TestClock() { platform::SetTickCountOffsetForTesting(0); }
  ~TestClock() { platform::SetTickCountOffsetForTesting(0); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void Set(ULONGLONG tick) {
    // The tick count is the monotonic clock in whole milliseconds, as is
    // steady_clock here; wait for the first half of a millisecond.
    while (std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
                   .count() %
               1000000 >=
           500000) {
    }
    const ULONGLONG unshifted = GetTickCount64() - m_offset;
    m_offset = tick - unshifted;  // modulo 2^64, so any tick can be reached
    platform::SetTickCountOffsetForTesting(m_offset);
    m_tick = tick;
  }

  bool Held() const { return GetTickCount64() == m_tick; }

 private:
  ULONGLONG m_offset = 0;
  ULONGLONG m_tick = 0;
};

enum class Op { Add, Reset, ForceReset };

struct Step {
  ULONGLONG tick;
  Op op;
  int64_t bytes;
};

// Records of `bytes` every `interval` ms, the first one interval after `start`.
std::vector<Step> Every(ULONGLONG start, uint32_t interval, int count, int64_t bytes) {
  std::vector<Step> steps;
  for (int i = 1; i <= count; ++i) steps.push_back({start + static_cast<ULONGLONG>(i) * interval, Op::Add, bytes});
  return steps;
}

class RateMeterTest : public ::testing::Test {
 protected:
  // A meter made at tick `start` that went through `steps`, each at its
  // exact tick. A run that a preemption pushed past a millisecond is
  // repeated on a fresh meter.
  std::unique_ptr<RateMeter> Replay(uint32_t capacity, ULONGLONG start, const std::vector<Step>& steps) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      m_clock.Set(start);
      auto meter = std::make_unique<RateMeter>(capacity);
      bool exact = m_clock.Held();
      for (const Step& step : steps) {
        m_clock.Set(step.tick);
        switch (step.op) {
          case Op::Add:
            meter->AddSample(step.bytes);
            break;
          case Op::Reset:
            meter->Reset(false);
            break;
          case Op::ForceReset:
            meter->Reset(true);
            break;
        }
        exact = exact && m_clock.Held();
      }
      if (exact) return meter;
    }
    ADD_FAILURE() << "the steps could not be run at their exact ticks";
    return std::make_unique<RateMeter>(capacity);
  }

 private:
  TestClock m_clock;
};

struct Expected {
  int32_t window;
  uint32_t totalMs;
  int64_t totalBytes;
};

void ExpectRates(RateMeter& meter, const std::vector<Expected>& cases) {
  for (const Expected& e : cases) {
    SCOPED_TRACE(::testing::Message() << "window " << e.window);
    uint32_t totalMs = 12345;
    int64_t totalBytes = 12345;
    const float rate = meter.GetRate(e.window, &totalMs, &totalBytes);
    EXPECT_EQ(totalMs, e.totalMs);
    EXPECT_EQ(totalBytes, e.totalBytes);
    const float expected = e.totalMs == 0 ? 0.0f : static_cast<float>(e.totalBytes * 8000.0 / e.totalMs);
    EXPECT_FLOAT_EQ(rate, expected);
  }
}

TEST_F(RateMeterTest, NewMeterGivesZero) {
  RateMeter meter(16);
  ExpectRates(meter, {{-1, 0, 0}, {0, 0, 0}, {1000, 0, 0}});
  EXPECT_EQ(meter.GetRate(1000), 0.0f);
}

TEST_F(RateMeterTest, SteadyRecordsGiveTheirRateForAnyWindow) {
  auto meter = Replay(64, 5000, Every(5000, 100, 10, 1000));
  // The walk takes records until the window is reached, so it may take one
  // more than the window needs; a window of 0 is reached at once.
  ExpectRates(*meter, {{0, 0, 0},
                       {1, 100, 1000},
                       {100, 100, 1000},
                       {101, 200, 2000},
                       {250, 300, 3000},
                       {1000, 1000, 10000},
                       {5000, 1000, 10000},
                       {-1, 1000, 10000}});
  EXPECT_FLOAT_EQ(meter->GetRate(300), 80000.0f);
}

TEST_F(RateMeterTest, IntervalsAreRightAcrossTheTickWrap) {
  // Ticks 0xFFFFFF64, 0xFFFFFFC8, then past the wrap 0x2C, 0x90, 0xF4, 0x158.
  auto meter = Replay(64, 0xFFFFFF00ULL, Every(0xFFFFFF00ULL, 100, 6, 1000));
  ExpectRates(*meter, {{250, 300, 3000}, {450, 500, 5000}, {-1, 600, 6000}});
}

TEST_F(RateMeterTest, TheRingKeepsOnlyTheNewestRecords) {
  // Record k has k bytes and came 10 k ms after the one before.
  struct Case {
    int records;
    Expected expected;
  };
  const Case cases[] = {
      {3, {-1, 10 + 20 + 30, 1 + 2 + 3}},
      {4, {-1, 10 + 20 + 30 + 40, 1 + 2 + 3 + 4}},  // full, write index back at 0
      {5, {-1, 20 + 30 + 40 + 50, 2 + 3 + 4 + 5}},
      {9, {-1, 60 + 70 + 80 + 90, 6 + 7 + 8 + 9}},   // twice around
      {9, {150, 90 + 80, 9 + 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.records << " records");
    std::vector<Step> steps;
    ULONGLONG tick = 1000;
    for (int k = 1; k <= c.records; ++k) {
      tick += 10 * k;
      steps.push_back({tick, Op::Add, k});
    }
    auto meter = Replay(4, 1000, steps);
    ExpectRates(*meter, {c.expected});
  }
}

// The sums the meter keeps for a window wider than its records agree with a
// walk over the records it holds, however far the ring went round, with
// intervals of 0 among them and resets between.
TEST_F(RateMeterTest, EveryWindowAgreesWithAWalkOverTheStoredRecords) {
  constexpr uint32_t kCapacity = 4;
  std::vector<Step> steps;
  // The records since the last reset, oldest first: interval and bytes.
  std::vector<std::pair<uint32_t, int64_t>> records;
  ULONGLONG tick = 1000;
  ULONGLONG last = tick;
  const uint32_t intervals[] = {10, 0, 25, 0, 0, 40, 5, 0, 60, 15, 0, 30};
  for (int k = 1; k <= 30; ++k) {
    if (k == 17) {
      steps.push_back({tick, Op::ForceReset, 0});
      records.clear();
      last = tick;
    }
    tick += intervals[k % 12];
    steps.push_back({tick, Op::Add, k * 100});
    records.push_back({static_cast<uint32_t>(tick - last), k * 100});
    last = tick;
    if (k % 3 != 0 && k != 30) continue;
    SCOPED_TRACE(::testing::Message() << k << " records");
    auto meter = Replay(kCapacity, 1000, steps);
    std::vector<Expected> expected;
    for (const int32_t window : {-1, 0, 1, 5, 10, 15, 30, 40, 55, 70, 100, 1000}) {
      uint32_t time = 0;
      int64_t bytes = 0;
      const size_t stored = std::min<size_t>(records.size(), kCapacity);
      for (size_t i = 0; i < stored; ++i) {
        if (window >= 0 && time >= static_cast<uint32_t>(window)) break;
        time += records[records.size() - 1 - i].first;
        bytes += records[records.size() - 1 - i].second;
      }
      expected.push_back({window, time, bytes});
    }
    ExpectRates(*meter, expected);
  }
}

TEST_F(RateMeterTest, ResetWithoutForceLeavesAnEmptyMeterAlone) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Expected expected;
  };
  const Case cases[] = {
      {"empty meter keeps the older reset's clock",
       {{1500, Op::Reset, 0}, {1600, Op::Add, 100}},
       {-1, 600, 100}},
      {"forced reset restarts the clock",
       {{1500, Op::ForceReset, 0}, {1600, Op::Add, 100}},
       {-1, 100, 100}},
      {"meter with records is reset",
       {{1100, Op::Add, 50}, {1500, Op::Reset, 0}, {1600, Op::Add, 100}},
       {-1, 100, 100}},
      {"reset meter without new records is empty", {{1100, Op::Add, 50}, {1500, Op::Reset, 0}}, {-1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meter = Replay(8, 1000, c.steps);
    ExpectRates(*meter, {c.expected});
  }
}

TEST_F(RateMeterTest, RecordsWithoutElapsedTimeAddOnlyBytes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Expected expected;
  };
  const Case cases[] = {
      {"two records in one millisecond", {{1100, Op::Add, 500}, {1100, Op::Add, 700}}, {-1, 100, 1200}},
      {"a record in the reset's millisecond", {{1000, Op::Add, 300}}, {-1, 0, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meter = Replay(8, 1000, c.steps);
    ExpectRates(*meter, {c.expected});
  }
}

TEST_F(RateMeterTest, TotalsOfLongIntervalsDoNotWrap) {
  // Three intervals of 2^31 ms add up past 2^32.
  const ULONGLONG half = 0x80000000ULL;
  auto meter = Replay(4, 0, {{half, Op::Add, 1000000}, {2 * half, Op::Add, 1000000}, {3 * half, Op::Add, 1000000}});
  uint32_t totalMs = 0;
  int64_t totalBytes = 0;
  const float rate = meter->GetRate(-1, &totalMs, &totalBytes);
  EXPECT_EQ(totalMs, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(totalBytes, 3000000);
  EXPECT_FLOAT_EQ(rate, static_cast<float>(3000000.0 * 8000.0 / (3.0 * half)));
}

TEST_F(RateMeterTest, ACapacityOfZeroIsRefused) { EXPECT_THROW(RateMeter meter(0), std::invalid_argument); }

}  // namespace
