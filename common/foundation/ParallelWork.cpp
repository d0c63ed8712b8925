/*
 * Splits a range into slices of equal size, gives slices 1 and up to new threads, runs slice 0
 * itself and joins the helpers before it returns.
 */
#include "common/foundation/ParallelWork.h"

#include <algorithm>
#include <thread>
#include <vector>

size_t GetSelectionThreadCount() {
  // hardware_concurrency() may return 0 when the number is unknown.
  const size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::min<size_t>(4, processors);
}

void ForEachSlice(size_t count, size_t threads, size_t minimumPerThread,
                  const std::function<void(size_t slice, size_t begin, size_t end)>& work) {
  if (count == 0) return;
  const size_t most = std::max<size_t>(1, count / std::max<size_t>(1, minimumPerThread));
  const size_t used = std::max<size_t>(1, std::min(threads, most));
  if (used == 1) {
    work(0, 0, count);
    return;
  }
  // Rounded up so that no item is left over: 10 items on 4 threads make 3, 3, 3 and 1. 5 items on
  // 4 make 2, 2 and 1, and the loop stops before a fourth.
  const size_t slice = (count + used - 1) / used;
  std::vector<std::thread> helpers;
  helpers.reserve(used - 1);
  for (size_t i = 1; i < used; ++i) {
    const size_t begin = i * slice;
    const size_t end = std::min(count, begin + slice);
    if (begin >= end) break;
    helpers.emplace_back([&work, i, begin, end]() { work(i, begin, end); });
  }
  work(0, 0, std::min(count, slice));
  for (std::thread& helper : helpers) helper.join();
}
