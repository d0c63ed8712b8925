// The reconstruction of stored objects against fragments made by an
// independent encoder of the same layout (testing/WireClient.h): every set
// of nine or more of the twelve fragments gives the encoded data back, for
// empty, one-byte, whole-block and short-last-block objects.
#include "testserver/Erasure.h"

#include "testserver/testing/WireClient.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(TestServerErasureTest, AnyNineOfTheTwelveFragmentsRebuildTheData) {
  std::mt19937 random(7);
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4608}, size_t{4609}, size_t{3 * 4608 + 100}}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::array<std::string, 12> fragments = testserver_testing::Fragments(data);
    EXPECT_EQ(testserver::FragmentLength(static_cast<int64_t>(size)), static_cast<int64_t>(fragments[0].size()));
    for (unsigned present = 0; present < (1u << 12); ++present) {
      const int count = __builtin_popcount(present);
      std::array<std::optional<std::string>, 12> given;
      for (int i = 0; i < 12; ++i)
        if (present & (1u << i)) given[i] = fragments[i];
      const std::optional<std::string> rebuilt = testserver::Reconstruct(given, static_cast<int64_t>(size));
      if (count < 9) {
        EXPECT_FALSE(rebuilt) << size << " " << present;
      } else {
        ASSERT_TRUE(rebuilt) << size << " " << present;
        EXPECT_TRUE(data == *rebuilt) << size << " " << present;
      }
    }
  }
}

TEST(TestServerErasureTest, FragmentsOfTheWrongLengthAreRefused) {
  const std::array<std::string, 12> fragments = testserver_testing::Fragments(std::string(5000, 'x'));
  std::array<std::optional<std::string>, 12> given;
  for (int i = 0; i < 12; ++i) given[i] = fragments[i];
  given[4]->pop_back();
  EXPECT_FALSE(testserver::Reconstruct(given, 5000));
  EXPECT_FALSE(testserver::Reconstruct(given, 4999 + 4608));
}

}  // namespace
