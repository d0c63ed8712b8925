/*
 * Records the slices ForEachSlice hands out and how often each item is covered, and compares them
 * with a table of list lengths, thread limits and minimum sizes.
 */
#include "common/foundation/ParallelWork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

// The slices cover the list once, in order, numbered from 0, on no more
// threads than asked, and short lists stay on fewer.
TEST(ParallelWork, SlicesCoverTheListOnceInOrder) {
  // `slices` is the expected number of calls: 10 items with a minimum of 5 allow 10 / 5 = 2.
  const struct {
    size_t count;
    size_t threads;
    size_t minimum;
    size_t slices;
  } cases[] = {{0, 4, 1, 0}, {1, 4, 1, 1}, {10, 4, 1, 4}, {10, 4, 5, 2}, {10, 4, 100, 1}, {7, 1, 1, 1}, {3, 8, 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " " << c.threads << " " << c.minimum);
    std::mutex lock;
    std::vector<std::tuple<size_t, size_t, size_t>> seen;
    std::vector<int> covered(c.count, 0);
    ForEachSlice(c.count, c.threads, c.minimum, [&](size_t slice, size_t begin, size_t end) {
      // Slices run at the same time and share these vectors.
      std::lock_guard<std::mutex> guard(lock);
      seen.emplace_back(slice, begin, end);
      for (size_t i = begin; i < end; ++i) ++covered[i];
    });
    EXPECT_EQ(seen.size(), c.slices);
    for (int times : covered) EXPECT_EQ(times, 1);
    // Slices finish in no fixed order. Sorted by number, each must begin where the one before
    // ended.
    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(std::get<0>(seen[i]), i);
      if (i > 0) {
        EXPECT_EQ(std::get<1>(seen[i]), std::get<2>(seen[i - 1]));
      }
    }
  }
  EXPECT_GE(GetSelectionThreadCount(), 1u);
  EXPECT_LE(GetSelectionThreadCount(), 4u);
}

}  // namespace
