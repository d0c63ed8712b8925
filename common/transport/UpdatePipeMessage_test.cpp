/*
 * Checks the update message's wire form in both directions: the frame a built message writes, and
 * what a hand-made body of type 21 reads back as. The body is the version, a four-byte required
 * word and the command with its byte count in front.
 */
#include "common/transport/UpdatePipeMessage.h"

#include "common/testing/PipeTestBytes.h"

#include <gtest/gtest.h>

namespace {

using namespace pipe_test;

TEST(UpdatePipeMessageTest, SerialisesItsLayout) {
  EXPECT_EQ(FrameOf(UpdatePipeMessage(0x0001000200030004, "setup.exe /q", true)),
            Frame(21, Int64(0x0001000200030004) + Int32(1) + Counted("setup.exe /q")));
  // An empty command still sends its count, so the smallest body is 8 + 4 + 8 = 20 bytes.
  EXPECT_EQ(FrameOf(UpdatePipeMessage(5, "", false)), Frame(21, Int64(5) + Int32(0) + Int64(0)));
}

TEST(UpdatePipeMessageTest, AnyNonZeroRequiredWordReadsAsRequired) {
  // 0x100 has a zero low byte and INT32_MIN is negative, so testing one byte or "greater than 0"
  // would fail here.
  const struct {
    int32_t word;
    bool required;
  } cases[] = {{0, false}, {1, true}, {2, true}, {-1, true}, {0x100, true}, {INT32_MIN, true}};
  for (const auto& c : cases) {
    const auto message = FromBodyAs<UpdatePipeMessage>(21, Int64(9) + Int32(c.word) + Counted("cmd"));
    ASSERT_NE(message, nullptr) << c.word;
    EXPECT_EQ(message->IsRequired(), c.required) << c.word;
    EXPECT_EQ(message->GetVersion(), 9);
    EXPECT_EQ(message->GetCommand(), "cmd");
    // It goes out again as the flag's own 1 or 0.
    EXPECT_EQ(BodyOf(FrameOf(*message)), Int64(9) + Int32(c.required ? 1 : 0) + Counted("cmd")) << c.word;
  }
}

TEST(UpdatePipeMessageTest, ShortBodiesAndLyingCountsGiveNoMessage) {
  // These 12 bytes put the end of the command's count at byte 20.
  const std::string fixed = Int64(9) + Int32(1);
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"19 bytes", (fixed + Int64(0)).substr(0, 19), false},
      {"20 bytes, no command", fixed + Int64(0), true},
      {"command past the end", fixed + Int64(4) + "cmd", false},
      {"negative count", fixed + Int64(-3) + "cmd", false},
      {"count near 2^64", fixed + Int64(-1) + "cmd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromBody(21, c.body) != nullptr, c.accepted) << c.name;
  }
}

}  // namespace
