#include "common/foundation/CriticalSectionLocker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A critical section for the length of a test.
struct ScopedSection {
  CRITICAL_SECTION section;
  ScopedSection() { InitializeCriticalSection(&section); }
  ~ScopedSection() { DeleteCriticalSection(&section); }
};

// Whether some other thread could take the section right now.
bool FreeForOtherThreads(CRITICAL_SECTION* section) {
  bool entered = false;
  std::thread other([&] {
    entered = TryEnterCriticalSection(section) != FALSE;
    if (entered) LeaveCriticalSection(section);
  });
  other.join();
  return entered;
}

TEST(CriticalSectionLocker, HoldsTheSectionForItsScopeOnEveryExit) {
  ScopedSection s;
  EXPECT_TRUE(FreeForOtherThreads(&s.section));
  {
    CriticalSectionLocker outer(&s.section);
    EXPECT_FALSE(FreeForOtherThreads(&s.section));
    {
      // Sections are recursive: the holder may lock again, and leaving the
      // inner scope still leaves the section held.
      CriticalSectionLocker inner(&s.section);
      EXPECT_FALSE(FreeForOtherThreads(&s.section));
    }
    EXPECT_FALSE(FreeForOtherThreads(&s.section));
  }
  EXPECT_TRUE(FreeForOtherThreads(&s.section));

  auto throwWhileHeld = [&] {
    CriticalSectionLocker locker(&s.section);
    throw std::runtime_error("leaving by exception");
  };
  EXPECT_THROW(throwWhileHeld(), std::runtime_error);
  EXPECT_TRUE(FreeForOtherThreads(&s.section));
}

TEST(CriticalSectionLocker, KeepsOtherThreadsOutWhileHeld) {
  ScopedSection s;
  int counter = 0;  // deliberately not atomic: only the section protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        CriticalSectionLocker locker(&s.section);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 4 * 50000);
}

}  // namespace
