/*
 * Checks that PathSet orders and merges paths without regard to case, then runs both containment
 * tests over tables of members, a path and the expected answer. Each row builds its own set
 * through Make, so rows share no state, and a failing row prints its path while the loop goes on.
 */
#include "common/foundation/PathSet.h"

#include <gtest/gtest.h>

namespace {

PathSet Make(std::initializer_list<const wchar_t*> members) {
  PathSet set;
  for (const wchar_t* m : members) set.insert(m);
  return set;
}

TEST(PathSet, OrdersAndMatchesWithoutCase) {
  const PathSet set = Make({L"C:\\Data", L"c:\\data", L"C:\\Alpha"});
  // The two spellings of C:\Data fold to the same key, so the second insert is dropped.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(*set.begin(), L"C:\\Alpha");
}

TEST(PathSet, UnderAnyPath) {
  struct Case {
    std::initializer_list<const wchar_t*> members;
    const wchar_t* path;
    bool under;
  };
  // Space and '.' sort before '\', so C:\Data 2 and C:\Data.old stand between C:\Data and
  // C:\Data\x\y. Looking only at the nearest member before the path would miss the one that covers
  // it.
  const Case cases[] = {
      {{L"C:\\Data"}, L"C:\\Data", true},
      {{L"C:\\Data"}, L"c:\\data\\x", true},
      {{L"C:\\Data"}, L"C:\\Database", false},
      {{L"C:\\Data"}, L"C:\\", false},
      {{L"C:\\Data\\"}, L"C:\\Data\\x", false},
      {{L"C:\\Data\\"}, L"c:\\DATA\\", true},
      {{L"C:\\Data", L"C:\\Data-old"}, L"C:\\Data\\x", true},
      {{L"C:\\Data 2", L"C:\\Data.old", L"C:\\Data"}, L"C:\\Data\\x\\y", true},
      {{L"\\\\server\\share"}, L"\\\\SERVER\\share\\dir", true},
      {{}, L"C:\\Data", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUnderAnyPath(c.path, Make(c.members)), c.under) << c.path;
}

TEST(PathSet, AboveAnyPath) {
  struct Case {
    std::initializer_list<const wchar_t*> members;
    const wchar_t* path;
    bool above;
  };
  const Case cases[] = {
      {{L"C:\\Data\\x"}, L"C:\\Data", true},
      {{L"C:\\Data\\x"}, L"c:\\data\\", true},
      {{L"C:\\Data"}, L"C:\\Data", false},
      {{L"C:\\Database\\x"}, L"C:\\Data", false},
      {{L"C:\\Data-old\\x", L"C:\\Data\\y"}, L"C:\\Data", true},
      {{L"C:\\Data 1", L"C:\\Data.x\\y", L"C:\\DATA\\y"}, L"C:\\Data", true},
      {{L"C:\\Data\\x"}, L"C:\\Data\\x\\y", false},
      {{}, L"C:\\", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAboveAnyPath(c.path, Make(c.members)), c.above) << c.path;
}

}  // namespace
