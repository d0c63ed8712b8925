#include "platform/invariants.h"

#include "platform/checked_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

namespace {
namespace invariants_tests {

// A check that holds evaluates its condition once and says nothing.
TEST(Invariant, HeldCheckEvaluatesOnceAndPrintsNothing) {
  int evaluated = 0;
  ::testing::internal::CaptureStderr();
  NB_INVARIANT(++evaluated == 1, "the condition is evaluated once");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(evaluated, 1);
}

// A failed one aborts, naming what must hold, the condition, the file and
// the line.
TEST(InvariantDeathTest, FailedCheckAbortsWithWhatMustHold) {
  const int line = __LINE__ + 2;
  const auto fail = [](int chains) {
    NB_INVARIANT(chains == 0, "no chain is left");
  };
  EXPECT_DEATH(fail(1), "invariant failed at .*invariants_test\\.cpp:" + std::to_string(line) +
                            ": no chain is left \\(chains == 0\\)");
}

TEST(CheckedMutex, KnowsWhetherTheCallingThreadHoldsIt) {
  platform::CheckedMutex mutex;
  EXPECT_FALSE(mutex.HeldByThisThread());
  {
    std::lock_guard<platform::CheckedMutex> guard(mutex);
    EXPECT_TRUE(mutex.HeldByThisThread());
    bool heldElsewhere = true;
    std::thread other([&] { heldElsewhere = mutex.HeldByThisThread(); });
    other.join();
    EXPECT_FALSE(heldElsewhere);
  }
  EXPECT_FALSE(mutex.HeldByThisThread());
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_TRUE(mutex.HeldByThisThread());
  mutex.unlock();
  EXPECT_FALSE(mutex.HeldByThisThread());
}

// Taking a lock twice would deadlock, and releasing one another thread
// holds is undefined: both end at once, naming the fault.
TEST(CheckedMutexDeathTest, MisuseAborts) {
  EXPECT_DEATH(
      {
        platform::CheckedMutex mutex;
        mutex.lock();
        mutex.lock();
      },
      "a thread never takes a lock it already holds");
  EXPECT_DEATH(
      {
        platform::CheckedMutex mutex;
        mutex.unlock();
      },
      "a lock is released by the thread that holds it");
}

}  // namespace invariants_tests
}  // namespace
