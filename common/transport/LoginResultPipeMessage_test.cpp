/*
 * Checks the sign-in result message against frames spelled out byte by byte, so a change of the
 * wire layout shows up even when writer and reader change together. Fixed and Entry build the
 * expected body from the helpers for single fields. The tests go from writing to reading, then to
 * bodies whose counts don't fit, and end with the ownership of key bytes.
 */
#include "common/transport/LoginResultPipeMessage.h"

#include "common/testing/BufferBytes.h"
#include "common/testing/PipeTestBytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pipe_test;
using testing_support::BufferOf;
using testing_support::BytesOf;

// The first 24 of the 32 fixed bytes; each test adds the key count itself, so that it can also
// give a wrong one.
std::string Fixed(int32_t result, int64_t quota, int64_t used, int32_t type) {
  return Int32(result) + Int64(quota) + Int64(used) + Int32(type);
}

std::string Entry(const std::string& id, const std::string& name, const std::string& key) {
  return Counted(id) + Counted(name) + Counted(key);
}

TEST(LoginResultPipeMessageTest, KeysGoInMachineIdOrder) {
  MachineKeyMap keys;
  // Put in as "b" before "a", while the frame below expects "a" first: the order comes from the
  // map, not from insertion.
  keys["b"] = {"second machine", BufferOf("kb")};
  // The explicit length keeps the leading NUL, at which a plain literal would end. Key bytes must
  // pass through whole.
  keys["a"] = {"first machine", BufferOf(std::string("\0\xFF", 2))};
  const LoginResultPipeMessage message(0, 1048576, 4096, static_cast<int32_t>(0x80000011), keys, BufferOf("dl"));
  EXPECT_EQ(FrameOf(message), Frame(23, Fixed(0, 1048576, 4096, static_cast<int32_t>(0x80000011)) + Int64(2) +
                                            Entry("a", "first machine", std::string("\0\xFF", 2)) +
                                            Entry("b", "second machine", "kb") + Counted("dl")));
}

// The 32 fixed bytes with a key count of 0, then the 8-byte count of an empty downloaded key.
TEST(LoginResultPipeMessageTest, WithoutKeysTheBodyIsFortyBytes) {
  const LoginResultPipeMessage message(4, 0, 0, 0, MachineKeyMap(), MemoryBuffer());
  const std::string frame = FrameOf(message);
  EXPECT_EQ(frame, Frame(23, Fixed(4, 0, 0, 0) + Int64(0) + Int64(0)));
  EXPECT_EQ(BodyOf(frame).size(), 40u);
}

TEST(LoginResultPipeMessageTest, ReaderKeepsTheLastEntryOfARepeatedId) {
  // Three entries under two ids: the second "m" replaces the first, so two keys remain.
  const std::string body = Fixed(0, -1, 0, 1) + Int64(3) + Entry("m", "old", "k1") + Entry("n", "other", "k2") +
                           Entry("m", "new", "k3") + Counted("");
  const auto message = FromBodyAs<LoginResultPipeMessage>(23, body);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetQuota(), -1);
  EXPECT_EQ(message->GetEncryptionType(), 1);
  ASSERT_EQ(message->GetKeys().size(), 2u);
  EXPECT_EQ(message->GetKeys().at("m").machineName, "new");
  EXPECT_EQ(BytesOf(message->GetKeys().at("m").key), "k3");
  EXPECT_EQ(BytesOf(message->GetKeys().at("n").key), "k2");
  EXPECT_EQ(message->GetDownloadedKey().GetDataLen(), 0u);
}

// A text ends at its first NUL, as the writer sends it: two ids that differ
// only after one are one machine, so the message read sends on the bytes
// it would read again.
TEST(LoginResultPipeMessageTest, IdsThatDifferOnlyAfterANulAreOneMachine) {
  // The id's count is 3, yet the text read from it is "m" in both entries.
  const std::string body = Fixed(0, 0, 0, 1) + Int64(2) + Entry(std::string("m\0a", 3), std::string("old\0x", 5), "k1") +
                           Entry(std::string("m\0b", 3), "new", "k2") + Counted("");
  const auto message = FromBodyAs<LoginResultPipeMessage>(23, body);
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->GetKeys().size(), 1u);
  EXPECT_EQ(message->GetKeys().at("m").machineName, "new");
  const std::string frame = FrameOf(*message);
  EXPECT_EQ(frame, Frame(23, Fixed(0, 0, 0, 1) + Int64(1) + Entry("m", "new", "k2") + Counted("")));
  const auto again = FromBodyAs<LoginResultPipeMessage>(23, BodyOf(frame));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(FrameOf(*again), frame);
}

TEST(LoginResultPipeMessageTest, LyingCountsGiveNoMessage) {
  // In the first case the reader takes the 8 zero bytes of the empty downloaded key as the second
  // entry's id count, then finds nothing left for its name. The count of -1 becomes the largest
  // unsigned number and fails the same way.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"more keys than follow", Fixed(0, 1, 1, 0) + Int64(2) + Entry("a", "b", "c") + Counted("")},
      {"a huge key count", Fixed(0, 1, 1, 0) + Int64(INT64_MAX) + Entry("a", "b", "c") + Counted("")},
      {"a negative key count", Fixed(0, 1, 1, 0) + Int64(-1) + Entry("a", "b", "c") + Counted("")},
      {"a key past the end", Fixed(0, 1, 1, 0) + Int64(1) + Counted("a") + Counted("b") + Int64(9) + "c"},
      {"no downloaded key count", Fixed(0, 1, 1, 0) + Int64(0)},
      {"downloaded key past the end", Fixed(0, 1, 1, 0) + Int64(0) + Int64(3) + "dl"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromBody(23, c.body), nullptr) << c.name;
}

// The clone's key bytes are copies, not the original's blocks.
TEST(LoginResultPipeMessageTest, CloneCopiesTheKeys) {
  MachineKeyMap keys;
  keys["a"] = {"name", BufferOf("key")};
  const LoginResultPipeMessage message(0, 1, 2, 3, keys, BufferOf("dl"));
  // Writes through the caller's handle after the message was built; a message that shared the
  // block would now hold "Xey".
  static_cast<char*>(keys["a"].key.GetData())[0] = 'X';
  const auto clone = message.Clone();
  const auto& copy = static_cast<const LoginResultPipeMessage&>(*clone);
  EXPECT_EQ(BytesOf(message.GetKeys().at("a").key), "key");
  EXPECT_EQ(BytesOf(copy.GetKeys().at("a").key), "key");
  EXPECT_NE(copy.GetKeys().at("a").key.GetData(), message.GetKeys().at("a").key.GetData());
  EXPECT_EQ(FrameOf(copy), FrameOf(message));
}

}  // namespace
