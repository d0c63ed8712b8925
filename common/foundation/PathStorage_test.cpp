#include "common/foundation/PathStorage.h"

#include "common/foundation/ParallelWork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

wxString FromCharacters(const std::vector<uint32_t>& characters) {
  std::wstring text;
  for (uint32_t c : characters) text += static_cast<wchar_t>(c);
  return wxString(text.data(), text.size());
}

// Every text comes back exactly, whatever its characters, and the bytes of
// two texts order as the texts do.
TEST(PathStorage, TextsComeBackExactlyAndKeepTheirOrder) {
  const std::vector<wxString> texts = {
      wxString(),
      wxString("C:\\Users\\ann\\a.txt"),
      wxString(L"C:\\\u00e9t\u00e9\\\u65e5\u672c.txt"),
      FromCharacters({'C', ':', 0x1F600, 0x10FFFF}),
      FromCharacters({'x', 0xD800, 'y', 0xDFFF}),  // lone surrogates
      FromCharacters({0x110000, 0x3FFFFFF, 0x7FFFFFFF}),
      FromCharacters({0x80000000u, 0xFFFFFFFFu}),  // not characters, but kept
      FromCharacters({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000}),
      wxString(std::string(70000, 'a')),  // longer than a storage block
  };
  CompactPathList list;
  for (const wxString& text : texts) list.push_back(text);
  ASSERT_EQ(list.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(list[i] == texts[i]) << i;
    std::string bytes;
    AppendPathBytes(texts[i], bytes);
    EXPECT_EQ(list.Bytes(i), bytes) << i;
  }
  // The order holds for texts of characters up to 0x7FFFFFFF (the ones
  // above are negative wchar_t values on this build).
  for (size_t a = 0; a + 1 < texts.size(); ++a) {
    for (size_t b = 0; b + 1 < texts.size(); ++b) {
      if (a == 6 || b == 6) continue;
      std::string left;
      std::string right;
      AppendPathBytes(texts[a], left);
      AppendPathBytes(texts[b], right);
      EXPECT_EQ(left < right, texts[a] < texts[b]) << a << " " << b;
    }
  }
  // Malformed bytes, never made here, still give a text.
  EXPECT_TRUE(PathFromBytes("a\xC3") == FromCharacters({'a', 0xFFFD}));
  EXPECT_TRUE(PathFromBytes("\xFF" "b") == FromCharacters({0xFFFD, 'b'}));
}

TEST(PathStorage, ASetHoldsEachPathOnceAndForgetsErasedOnes) {
  CompactPathSet set;
  EXPECT_TRUE(set.insert("C:\\a.txt"));
  EXPECT_FALSE(set.insert("C:\\a.txt"));
  EXPECT_TRUE(set.insert("C:\\A.TXT"));  // case counts
  EXPECT_TRUE(set.insert(wxString()));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count("C:\\a.txt"), 1u);
  EXPECT_EQ(set.count("C:\\b.txt"), 0u);

  EXPECT_EQ(set.erase("C:\\a.txt"), 1u);
  EXPECT_EQ(set.erase("C:\\a.txt"), 0u);
  EXPECT_EQ(set.count("C:\\a.txt"), 0u);
  EXPECT_EQ(set.size(), 2u);
  std::vector<wxString> seen(set.begin(), set.end());
  EXPECT_EQ(seen, (std::vector<wxString>{"C:\\A.TXT", wxString()}));

  // Back at its old place, in the order of first adding.
  const auto [index, added] = set.Insert("C:\\a.txt");
  EXPECT_TRUE(added);
  EXPECT_EQ(index, 0u);
  seen.assign(set.begin(), set.end());
  EXPECT_EQ(seen, (std::vector<wxString>{"C:\\a.txt", "C:\\A.TXT", wxString()}));

  EXPECT_EQ(set, (CompactPathSet{wxString(), "C:\\A.TXT", "C:\\a.txt"}));
  EXPECT_NE(set, (CompactPathSet{"C:\\A.TXT", "C:\\a.txt"}));
  const CompactPathSet copy = set;
  EXPECT_EQ(copy, set);
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.count("C:\\a.txt"), 0u);
  EXPECT_EQ(copy.count("C:\\a.txt"), 1u);
}

// Enough paths for many growths of the table and many blocks; sorted
// indexes follow wxString's order; lookups from several threads at once.
TEST(PathStorage, ManyPathsAreFoundFromSeveralThreads) {
  constexpr int kCount = 50000;
  std::vector<wxString> paths;
  for (int i = 0; i < kCount; ++i) paths.push_back(wxString::Format(L"Q:\\Tree\\d%04d\\f\u00e9%05d.txt", i % 97, i));
  CompactPathSet set;
  for (const wxString& path : paths) set.insert(path);
  ASSERT_EQ(set.size(), paths.size());

  std::atomic<int> missing{0};
  ForEachSlice(paths.size(), 4, 1, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const size_t index = set.Find(paths[i]);
      if (index != i || set.At(index) != paths[i]) ++missing;
      if (set.count(paths[i] + "x") != 0) ++missing;
    }
  });
  EXPECT_EQ(missing.load(), 0);

  std::vector<wxString> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  const std::vector<uint32_t> order = set.SortedIndexes();
  ASSERT_EQ(order.size(), sorted.size());
  for (size_t i = 0; i < order.size(); ++i) ASSERT_TRUE(set.At(order[i]) == sorted[i]) << i;

  CompactPathSet reserved;
  reserved.reserve(kCount);
  reserved.insert(paths.begin(), paths.end());
  EXPECT_EQ(reserved, set);
}

}  // namespace
