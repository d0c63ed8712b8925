/*
 * Checks the state message byte by byte in both directions. Expected frames are put together from
 * the Int32, Int64 and Frame helpers and not by the class itself, so an error made alike in
 * Serialize and Read would still show. Bodies that no Serialize would produce go straight to the
 * reader, to fix which ones it accepts and which it answers with null.
 */
#include "common/transport/StatePipeMessage.h"

#include "common/testing/PipeTestBytes.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace pipe_test;
using testing_support::Utf8;

// Joins the numbers as 8-byte fields. It serves for the text counts as well, since they have the
// same form as the values.
std::string Values(const std::vector<int64_t>& values) {
  std::string bytes;
  for (const int64_t value : values) bytes += Int64(value);
  return bytes;
}

TEST(StatePipeMessageTest, ThreeEmptyTextsAndNineValuesAre116Bytes) {
  const StatePipeMessage message({"", "", ""}, std::vector<int64_t>(9, 0), 0);
  const std::string frame = FrameOf(message);
  EXPECT_EQ(BodyOf(frame).size(), 116u);
  // 20 fixed bytes, 9 * 8 = 72 for the values and 3 * 8 = 24 for the zero text counts make the
  // 116; empty texts add nothing more.
  EXPECT_EQ(frame, Frame(76, Int64(3) + Int64(9) + Int32(0) + Values(std::vector<int64_t>(9, 0)) + Values({0, 0, 0})));
}

TEST(StatePipeMessageTest, ValuesThenCountsThenTexts) {
  // The second text is one character but two bytes in UTF-8, so its count must be 2. The flags
  // have bits 0 to 22 all set.
  const StatePipeMessage message({"ab", Utf8("\xC3\xA9"), ""}, {-1, INT64_MAX}, 0x7FFFFF);
  EXPECT_EQ(FrameOf(message), Frame(76, Int64(3) + Int64(2) + Int32(0x7FFFFF) + Values({-1, INT64_MAX}) +
                                            Values({2, 2, 0}) + "ab" + "\xC3\xA9"));
  const auto back = ParseAs<StatePipeMessage>(FrameOf(message));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetTexts(), (std::vector<wxString>{"ab", Utf8("\xC3\xA9"), ""}));
  EXPECT_EQ(back->GetValues(), (std::vector<int64_t>{-1, INT64_MAX}));
  EXPECT_EQ(back->GetFlags(), 0x7FFFFFu);
}

TEST(StatePipeMessageTest, ReaderAcceptsAnyCountsThatFit) {
  const struct {
    const char* name;
    std::string body;
    size_t texts;
    size_t values;
  } cases[] = {
      {"nothing", Int64(0) + Int64(0) + Int32(0), 0, 0},
      {"values only", Int64(0) + Int64(2) + Int32(0) + Values({5, 6}), 0, 2},
      {"five texts, one value", Int64(5) + Int64(1) + Int32(0) + Values({1}) + Values({1, 0, 1, 0, 1}) + "abc", 5, 1},
      {"bytes after the texts", Int64(1) + Int64(0) + Int32(0) + Values({1}) + "a" + "junk", 1, 0},
  };
  // The last case shows that bytes behind the announced texts don't make a body invalid.
  for (const auto& c : cases) {
    const auto message = FromBodyAs<StatePipeMessage>(76, c.body);
    ASSERT_NE(message, nullptr) << c.name;
    EXPECT_EQ(message->GetTexts().size(), c.texts) << c.name;
    EXPECT_EQ(message->GetValues().size(), c.values) << c.name;
  }
}

// Each check compares a count with the room that is left, so counts whose
// sums would wrap are refused like any other lie.
TEST(StatePipeMessageTest, ShortBodiesAndLyingCountsGiveNoMessage) {
  const std::string nineValues = Values(std::vector<int64_t>(9, 7));
  // Several cases would pass a check done by plain arithmetic in 64 bits: 2^61 fields of 8 bytes
  // come to 2^64, which wraps to 0; counts of -1 and 1 add up to 0; and so do text lengths of 1
  // and -1.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"19 bytes", (Int64(0) + Int64(0) + Int32(0)).substr(0, 19)},
      {"nine values announced, eight there",
       Int64(0) + Int64(9) + Int32(0) + Values(std::vector<int64_t>(8, 7))},
      {"text counts missing", Int64(3) + Int64(9) + Int32(0) + nineValues + Values({0, 0})},
      {"texts longer than the body", Int64(3) + Int64(9) + Int32(0) + nineValues + Values({1, 1, 2}) + "abc"},
      {"a text count that wraps the sum",
       Int64(2) + Int64(0) + Int32(0) + Values({1, -1}) + "ab"},
      {"a text count of 2^63", Int64(1) + Int64(0) + Int32(0) + Values({INT64_MIN}) + "ab"},
      {"a value count whose size wraps", Int64(0) + Int64(int64_t{1} << 61) + Int32(0) + Values({1, 2})},
      {"a text count whose size wraps", Int64(int64_t{1} << 61) + Int64(0) + Int32(0) + Values({1, 2})},
      {"counts that wrap together", Int64(-1) + Int64(1) + Int32(0) + Values({1, 2})},
      {"negative value count", Int64(0) + Int64(-1) + Int32(0) + Values({1, 2})},
  };
  for (const auto& c : cases) EXPECT_EQ(FromBody(76, c.body), nullptr) << c.name;
}

TEST(StatePipeMessageTest, BuiltUpAndClonedInOrder) {
  StatePipeMessage message;
  EXPECT_EQ(FrameOf(message), Frame(76, Int64(0) + Int64(0) + Int32(0)));
  message.AddText("first");
  message.AddText("second");
  message.AddValue(3);
  message.AddValue(4);
  // Bits 0 and 22, the lowest and the highest flag the service uses.
  message.SetFlags(0x400001);
  const auto clone = message.Clone();
  // Clone returns the base type; the cast is valid because a StatePipeMessage clones to its own
  // class.
  const auto& copy = static_cast<const StatePipeMessage&>(*clone);
  EXPECT_EQ(copy.GetTexts(), (std::vector<wxString>{"first", "second"}));
  EXPECT_EQ(copy.GetValues(), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(copy.GetFlags(), 0x400001u);
}

}  // namespace
