#include "platform/heap.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The resident size from /proc/self/statm, in bytes.
long HeapResidentBytes() {
  std::unique_ptr<FILE, int (*)(FILE*)> statm(std::fopen("/proc/self/statm", "r"), &std::fclose);
  if (!statm) return -1;
  long size = 0;
  long resident = 0;
  if (std::fscanf(statm.get(), "%ld %ld", &size, &resident) != 2) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

// Many small blocks freed below one that stays: the allocator keeps their
// pages, as the top of its heap can't come down, until they are handed back.
TEST(HeapTest, FreedSmallBlocksGoBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps a heap of its own, which the C library's trim can't reach";
#endif
  constexpr size_t kBlocks = 400000;
  constexpr size_t kBlockBytes = 200;
  constexpr long kFreedBytes = static_cast<long>(kBlocks * kBlockBytes);
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlockBytes]);
    // Touched, so that every page is resident.
    for (size_t j = 0; j < kBlockBytes; j += 64) blocks.back()[j] = static_cast<char>(j);
  }
  const std::unique_ptr<char[]> last(new char[kBlockBytes]);
  last[0] = 1;
  for (auto& block : blocks) block.reset();
  const long beforeRelease = HeapResidentBytes();
  ASSERT_GT(beforeRelease, 0);

  platform::ReleaseFreeMemory();

  const long afterRelease = HeapResidentBytes();
  ASSERT_GT(afterRelease, 0);
  EXPECT_GT(beforeRelease - afterRelease, kFreedBytes / 2)
      << "before " << beforeRelease << " after " << afterRelease << " freed " << kFreedBytes;
  EXPECT_EQ(last[0], 1);
}
