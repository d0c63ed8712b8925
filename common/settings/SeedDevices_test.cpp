#include "common/settings/SeedDevices.h"

#include <gtest/gtest.h>

namespace {

TEST(SeedDevicesTest, StatusWordsAreReadExactly) {
  const struct {
    const char* word;
    int32_t state;
  } cases[] = {
      {"pending", 0},  {"shipped", 1},   {"seeding", 2},  {"seeded", 3},    {"received", 4}, {"loading", 5},
      {"loaded", 6},   {"canceling", 7}, {"canceled", 8}, {"completed", 9}, {"error", 10},   {"Shipped", -1},
      {"shipped ", -1}, {"", -1},        {"cancelled", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSeedState(c.word), c.state) << c.word;
}

}  // namespace
