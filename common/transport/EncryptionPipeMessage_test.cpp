/*
 * Checks the message's byte layout, the reader's tolerance for a bad key record and its refusal of
 * bad framing, and that a clone holds its own bytes. Expected bodies are put together from the
 * byte helpers instead of the serialiser, so an error made alike in writing and reading would
 * still show. The number 63 passed to the helpers is the frame's type code.
 */
#include "common/transport/EncryptionPipeMessage.h"

#include "common/testing/BufferBytes.h"
#include "common/testing/PipeTestBytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pipe_test;
using testing_support::BufferOf;
using testing_support::BytesOf;

// The count is given apart from the keys so that a test can make the two disagree.
std::string KeyRecord(const std::string& keys, int64_t count) { return Int64(count) + keys; }

TEST(EncryptionPipeMessageTest, SerialisesTheKeyListAsItsRecord) {
  KeyList keys;
  keys.Add(BufferOf("legacy one"));
  keys.Add(BufferOf("two"));
  const EncryptionPipeMessage message(17, BufferOf("user key"), true, keys);
  const std::string record = KeyRecord(Counted("legacy one") + Counted("two"), 2);
  EXPECT_EQ(FrameOf(message), Frame(63, Int32(17) + Counted("user key") + Flag(true) + Counted(record)));
}

TEST(EncryptionPipeMessageTest, DefaultTypeWithoutKeysIs29Bytes) {
  const std::string frame = FrameOf(EncryptionPipeMessage(0, MemoryBuffer(), false, KeyList()));
  // The body is 4 + 8 + 1 + 8 + 8 = 29 bytes; the last Int64 is the record itself, an empty list's
  // count.
  EXPECT_EQ(frame, Frame(63, Int32(0) + Int64(0) + Flag(false) + Int64(8) + Int64(0)));
  EXPECT_EQ(BodyOf(frame).size(), 29u);
  // The reader gives the empty list with or without those last 8 bytes.
  for (const std::string& body : {BodyOf(frame), BodyOf(frame).substr(0, 21)}) {
    // Cut to 21 bytes, the body still announces a record of 8 bytes but holds none. Only 8 bytes
    // remain after the flag, so the reader never looks at that count.
    const auto message = FromBodyAs<EncryptionPipeMessage>(63, body);
    ASSERT_NE(message, nullptr) << body.size();
    EXPECT_EQ(message->GetEncryptionType(), 0);
    EXPECT_EQ(message->GetUserKey().GetDataLen(), 0u);
    EXPECT_FALSE(message->GetEscrow());
    EXPECT_TRUE(message->GetKeys().IsEmpty());
  }
}

// A key record that does not parse is no error of the message: it is
// delivered with no keys.
TEST(EncryptionPipeMessageTest, AnUnparsableKeyRecordLeavesTheListEmpty) {
  // The cases pin the accepted key length to 1 through 1024 bytes. They also show that a list is
  // taken whole or not at all: with a count of 2 and one key present, the good key is dropped too.
  const struct {
    const char* name;
    std::string record;
    size_t keys;
  } cases[] = {
      {"one good key", KeyRecord(Counted("k"), 1), 1},
      {"a key of 1024 bytes", KeyRecord(Counted(std::string(1024, 'k')), 1), 1},
      {"a key of 0 bytes", KeyRecord(Int64(0), 1), 0},
      {"a key of 1025 bytes", KeyRecord(Counted(std::string(1025, 'k')), 1), 0},
      {"more keys than the record holds", KeyRecord(Counted("k"), 2), 0},
      {"a key length past the record", KeyRecord(Int64(5) + "kkk", 1), 0},
      {"a negative count", KeyRecord(Counted("k"), -1), 0},
      {"too short for a count", "1234567", 0},
  };
  for (const auto& c : cases) {
    // The outer count always matches the record, so only the parsing inside the record can fail.
    const std::string body = Int32(1) + Counted("user") + Flag(true) + Counted(c.record);
    const auto message = FromBodyAs<EncryptionPipeMessage>(63, body);
    ASSERT_NE(message, nullptr) << c.name;
    EXPECT_EQ(message->GetKeys().GetCount(), c.keys) << c.name;
    EXPECT_EQ(BytesOf(message->GetUserKey()), "user") << c.name;
    EXPECT_TRUE(message->GetEscrow()) << c.name;
  }
}

TEST(EncryptionPipeMessageTest, RequiredFieldsAndRecordCountMustFit) {
  // A count of 5 before "user" takes the flag byte as the key's fifth byte, and the read of the
  // flag then finds nothing. The record count of 9 has only 8 bytes behind it.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"no flag", Int32(1) + Counted("user")},
      {"user key past the end", Int32(1) + Int64(5) + "user" + Flag(true)},
      {"negative user key count", Int32(1) + Int64(-4) + "user" + Flag(true)},
      {"record past the end", Int32(1) + Counted("user") + Flag(true) + Int64(9) + Int64(0)},
      {"huge record count", Int32(1) + Counted("user") + Flag(true) + Int64(INT64_MIN) + Int64(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(FromBody(63, c.body), nullptr) << c.name;
}

TEST(EncryptionPipeMessageTest, CloneCopiesKeysAndUserKey) {
  MemoryBuffer userKey = BufferOf("user key");
  KeyList keys;
  MemoryBuffer legacy = BufferOf("legacy");
  keys.Add(legacy);
  const EncryptionPipeMessage message(1, userKey, false, keys);
  // Changing the sources after construction shows that the constructor copied them; the checks
  // below would otherwise read an X as the first letter.
  static_cast<char*>(userKey.GetData())[0] = 'X';
  static_cast<char*>(legacy.GetData())[0] = 'X';
  const auto clone = message.Clone();
  const auto& copy = static_cast<const EncryptionPipeMessage&>(*clone);
  EXPECT_EQ(BytesOf(copy.GetUserKey()), "user key");
  ASSERT_EQ(copy.GetKeys().GetCount(), 1u);
  EXPECT_EQ(BytesOf(copy.GetKeys()[0]), "legacy");
  // Equal contents could still be one shared buffer, so the addresses are compared as well.
  EXPECT_NE(copy.GetKeys()[0].GetData(), message.GetKeys()[0].GetData());
  EXPECT_EQ(FrameOf(copy), FrameOf(message));
}

}  // namespace
