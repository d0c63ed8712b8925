/*
 * Checks the byte layout that KeyList::Serialize writes and which input ParseKeyList accepts or
 * refuses. One test takes a two-key list through both directions; the other runs a table of
 * well-formed and malformed inputs against a list that already holds a key.
 */
#include "common/settings/KeyList.h"

#include "common/testing/BufferBytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::BufferOf;
using testing_support::BytesOf;

std::string Uint64(uint64_t value) { return testing_support::LittleEndian(value); }

TEST(KeyListTest, SerialisesCountThenEachKey) {
  KeyList list;
  MemoryBuffer out = BufferOf("old contents");
  list.Serialize(out);
  EXPECT_EQ(BytesOf(out), Uint64(0));
  list.Add(BufferOf("first"));
  // The zero byte needs the explicit length of 2: built from the bare literal, the string would
  // end before it and the key would be empty.
  list.Add(BufferOf(std::string("\0\1", 2)));
  list.Serialize(out);
  EXPECT_EQ(BytesOf(out), Uint64(2) + Uint64(5) + "first" + Uint64(2) + std::string("\0\1", 2));

  KeyList parsed;
  ASSERT_TRUE(ParseKeyList(out, parsed));
  ASSERT_EQ(parsed.GetCount(), 2u);
  EXPECT_EQ(BytesOf(parsed[0]), "first");
  EXPECT_EQ(BytesOf(parsed[1]), std::string("\0\1", 2));
}

TEST(KeyListTest, ParserRefusesTheListAsAWhole) {
  const struct {
    const char* name;
    std::string bytes;
    bool parsed;
    size_t keys;
  } cases[] = {
      {"empty list", Uint64(0), true, 0},
      {"seven bytes", Uint64(0).substr(0, 7), false, 0},
      {"a key of 1024 bytes", Uint64(1) + Uint64(1024) + std::string(1024, 'k'), true, 1},
      {"a key of 1025 bytes", Uint64(1) + Uint64(1025) + std::string(1025, 'k'), false, 0},
      {"a key of 0 bytes after a good one", Uint64(2) + Uint64(1) + "k" + Uint64(0), false, 0},
      {"more keys than there are", Uint64(2) + Uint64(1) + "k", false, 0},
      {"a key cut short", Uint64(1) + Uint64(4) + "kk", false, 0},
      {"a huge count", Uint64(~0ull) + Uint64(1) + "k", false, 0},
      {"bytes after the last key", Uint64(1) + Uint64(1) + "k" + "rest", true, 1},
  };
  for (const auto& c : cases) {
    KeyList list;
    // The entry added beforehand shows that parsing replaces the list: without the clearing, the
    // empty-list case would count 1 key, not 0.
    list.Add(BufferOf("left over"));
    EXPECT_EQ(ParseKeyList(BufferOf(c.bytes), list), c.parsed) << c.name;
    EXPECT_EQ(list.GetCount(), c.keys) << c.name;
  }
}

}  // namespace
