// The holder of a semaphore's count: the count goes back on every way out
// of the holder's scope, once, and not at all when it was handed over or
// never taken.
#include "platform/scoped.h"

#include "platform/errors.h"
#include "platform/handles.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace {

// A semaphore of at most one count, free at the start.
class SemaphoreCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    semaphore_ = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    ASSERT_NE(nullptr, semaphore_);
  }
  void TearDown() override { CloseHandle(semaphore_); }

  // Whether a count is free now; the one taken to tell goes back.
  bool CountFree() {
    if (WaitForSingleObject(semaphore_, 0) != WAIT_OBJECT_0) return false;
    ReleaseSemaphore(semaphore_, 1, nullptr);
    return true;
  }

  HANDLE semaphore_ = nullptr;
};

TEST_F(SemaphoreCountTest, TheCountIsFreeAfterTheHolderGoesUnlessItWasHandedOver) {
  struct Case {
    const char* what;
    void (*use)(platform::ScopedSemaphoreCount& holder, HANDLE semaphore);
    bool freeAfterwards;  // false: the count went to whoever took it over
  } cases[] = {
      {"held to the scope's end", [](platform::ScopedSemaphoreCount&, HANDLE) {}, true},
      {"given back early, once", [](platform::ScopedSemaphoreCount& holder, HANDLE) { holder.Reset(); }, true},
      {"handed over", [](platform::ScopedSemaphoreCount& holder, HANDLE) { holder.Release(); }, false},
      {"moved to a holder that goes first",
       [](platform::ScopedSemaphoreCount& holder, HANDLE) { platform::ScopedSemaphoreCount other(std::move(holder)); },
       true},
      {"replaced by a count of the same semaphore taken again",
       [](platform::ScopedSemaphoreCount& holder, HANDLE semaphore) {
         holder.Reset();
         holder = platform::TakeSemaphoreCount(semaphore, 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      platform::ScopedSemaphoreCount holder = platform::TakeSemaphoreCount(semaphore_, 0);
      ASSERT_TRUE(holder.Valid());
      EXPECT_FALSE(CountFree());
      c.use(holder, semaphore_);
    }
    EXPECT_EQ(c.freeAfterwards, CountFree());
    // A count handed over is given back by whoever took it.
    if (!c.freeAfterwards) {
      ASSERT_TRUE(ReleaseSemaphore(semaphore_, 1, nullptr));
    }
    // Never more than the one count: a second release would have failed
    // the semaphore's maximum, and a later take would find two.
    EXPECT_TRUE(CountFree());
  }
}

TEST_F(SemaphoreCountTest, AWaitThatEndsWithoutTheCountHoldsNothingAndGivesNothingBack) {
  platform::ScopedSemaphoreCount first = platform::TakeSemaphoreCount(semaphore_, 0);
  ASSERT_TRUE(first.Valid());
  {
    const platform::ScopedSemaphoreCount second = platform::TakeSemaphoreCount(semaphore_, 10);
    EXPECT_FALSE(second.Valid());
  }
  EXPECT_FALSE(CountFree()) << "the first holder's count is still taken";
  first.Reset();
  EXPECT_TRUE(CountFree());
}

TEST_F(SemaphoreCountTest, AWaitTakesTheCountAnotherThreadGivesBack) {
  platform::ScopedSemaphoreCount first = platform::TakeSemaphoreCount(semaphore_, 0);
  ASSERT_TRUE(first.Valid());
  std::thread giver([&first] { first.Reset(); });
  const platform::ScopedSemaphoreCount second = platform::TakeSemaphoreCount(semaphore_, 10000);
  giver.join();
  EXPECT_TRUE(second.Valid());
}

TEST_F(SemaphoreCountTest, GivingTheCountBackKeepsTheLastError) {
  platform::ScopedSemaphoreCount holder = platform::TakeSemaphoreCount(semaphore_, 0);
  ASSERT_TRUE(holder.Valid());
  SetLastError(ERROR_ACCESS_DENIED);
  holder.Reset();
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_TRUE(CountFree());
}

}  // namespace
