/*
 * Pins the sign-in message's byte layout, its tolerance of shorter bodies and its ownership of the
 * credential. Writing and reading are checked separately against bytes assembled by the test
 * helpers, so the same mistake in Serialize and Read cannot cancel itself out.
 */
#include "common/transport/LoginPipeMessage.h"

#include "common/testing/BufferBytes.h"
#include "common/testing/PipeTestBytes.h"
#include "common/testing/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pipe_test;
using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::Utf8;

TEST(LoginPipeMessageTest, SerialisesEveryField) {
  // The two-byte ö shows that the name is counted in bytes, and the zero inside the credential
  // that it is not cut off there. The explicit length 3 keeps the literal whole.
  const LoginPipeMessage message(Utf8("j\xC3\xB6rg"), BufferOf(std::string("p\0w", 3)), true, "old-pc");
  EXPECT_EQ(FrameOf(message),
            Frame(22, Int64(5) + Int64(3) + "j\xC3\xB6rg" + std::string("p\0w", 3) + Flag(true) + Counted("old-pc")));
}

// The flag and the machine to replace came later: a body that ends before
// them still signs in.
TEST(LoginPipeMessageTest, OptionalFieldsFallBackWhenTheBodyEndsEarly) {
  // These 21 bytes (two 8-byte counts, then 3 and 2 bytes) are the shortest body Read accepts for
  // this name and credential. Seven bytes after the flag are too few for a count, so they are
  // ignored; a full count that promises too much rejects the whole message.
  const std::string required = Int64(3) + Int64(2) + "ann" + "pw";
  const struct {
    const char* name;
    std::string body;
    bool accepted;
    bool setup;
    const char* machine;
  } cases[] = {
      {"ends after the credential", required, true, false, ""},
      {"ends after the flag", required + Flag(true), true, true, ""},
      {"seven bytes after the flag", required + Flag(true) + std::string(7, '\x05'), true, true, ""},
      {"everything", required + Flag(false) + Counted("pc"), true, false, "pc"},
      {"machine past the end", required + Flag(true) + Int64(3) + "pc", false, false, ""},
      {"machine count negative", required + Flag(true) + Int64(-1) + "pc", false, false, ""},
      {"credential past the end", Int64(3) + Int64(3) + "ann" + "pw", false, false, ""},
      {"user name past the end", Int64(6) + Int64(0) + "ann", false, false, ""},
      {"huge credential count", Int64(3) + Int64(INT64_MIN) + "ann" + "pw", false, false, ""},
      {"counts only half there", Int64(3) + "ann", false, false, ""},
  };
  for (const auto& c : cases) {
    const auto message = FromBodyAs<LoginPipeMessage>(22, c.body);
    EXPECT_EQ(message != nullptr, c.accepted) << c.name;
    // A rejected body yields null, so there are no fields to compare.
    if (!message) continue;
    EXPECT_EQ(message->GetUserName(), "ann") << c.name;
    EXPECT_EQ(BytesOf(message->GetCredential()), "pw") << c.name;
    EXPECT_EQ(message->IsSetup(), c.setup) << c.name;
    EXPECT_EQ(message->GetMachineToReplace(), c.machine) << c.name;
  }
}

// The message and its clone keep credential bytes of their own; a caller
// that wipes or reuses its buffer changes neither.
TEST(LoginPipeMessageTest, KeepsItsOwnCredentialBytes) {
  MemoryBuffer password = BufferOf("secret");
  const LoginPipeMessage message("ann", password, false, "");
  const auto clone = message.Clone();
  // Changes the caller's buffer after both copies exist; a shared buffer would now read "Xecret".
  static_cast<char*>(password.GetData())[0] = 'X';
  EXPECT_EQ(BytesOf(message.GetCredential()), "secret");
  const auto& copy = static_cast<const LoginPipeMessage&>(*clone);
  EXPECT_EQ(BytesOf(copy.GetCredential()), "secret");
  // The write above touches only the caller's buffer, so comparing addresses is what shows that
  // clone and message do not share storage.
  EXPECT_NE(copy.GetCredential().GetData(), message.GetCredential().GetData());
}

}  // namespace
