/*
 * Pins the byte layout of pipe messages by writing expected frames out by hand and comparing both
 * directions: objects are serialised and matched against the bytes, and bytes are parsed and
 * matched against fields. A frame is a 12-byte header, a 32-bit type code and a 64-bit body
 * length, followed by the body. The cases climb from the generic message over the factory's choice
 * of class by type code to the frame reader that cuts a stream. The last group drives each
 * concrete class through one shared table, so a change of layout, code or length rule shows up
 * here as a byte difference or a wrongly accepted body.
 */
#include "common/transport/PipeMessage.h"

#include "common/settings/KeyList.h"
#include "common/testing/BufferBytes.h"
#include "common/testing/PipeTestBytes.h"
#include "common/testing/Utf8.h"
#include "common/transport/EncryptionPipeMessage.h"
#include "common/transport/GetMachinesPipeMessage.h"
#include "common/transport/GetMachinesResultPipeMessage.h"
#include "common/transport/LoginPipeMessage.h"
#include "common/transport/LoginResultPipeMessage.h"
#include "common/transport/LoginTokenResultPipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/SetNetworkSharePasswordPipeMessage.h"
#include "common/transport/SetProxyAuthInfoPipeMessage.h"
#include "common/transport/StatePipeMessage.h"
#include "common/transport/UpdatePipeMessage.h"
#include "common/transport/ValidateShareCredentialsPipeMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace pipe_test;
using testing_support::BufferOf;
using testing_support::BytesOf;
using testing_support::Utf8;
using testing_support::Utf8Of;

// The fields take 4 + 8 + 4 bytes and the text's count another 8, so the text starts at offset 24
// and a body with an empty text is exactly 24 bytes long.
std::string GenericBody(int32_t value, int64_t value64, int32_t value2, const std::string& text) {
  return Int32(value) + Int64(value64) + Int32(value2) + Counted(text);
}

// Takes a null message as an ordinary failure, so callers hand over a parse result unchecked. The
// class check must come before the static_cast, which verifies nothing itself. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void ExpectGeneric(const PipeMessageBase* message, int32_t code, int32_t value, int64_t value64, int32_t value2,
                   const wxString& text) {
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->GetClassId(), PipeClassId::kPipeMessage);
  const auto& generic = static_cast<const PipeMessage&>(*message);
  EXPECT_EQ(generic.GetCode(), code);
  EXPECT_EQ(generic.GetValue(), value);
  EXPECT_EQ(generic.GetValue64(), value64);
  EXPECT_EQ(generic.GetValue2(), value2);
  EXPECT_EQ(generic.GetText(), text);
}

// --- The generic message -------------------------------------------------------

TEST(PipeMessageTest, EmptyTextFrameIs36BytesAndReadsBack) {
  // The 64-bit value has eight different bytes, so a swapped or lost half would change the frame.
  // An empty text still writes its eight-byte count of zero: 12 header bytes plus 24 body bytes
  // give 36.
  const PipeMessage message(PipeCode::kBackupEnded, -9, int64_t{0x0102030405060708}, 7, wxString());
  const std::string frame = FrameOf(message);
  EXPECT_EQ(frame, Int32(1) + Int64(24) + Int32(-9) + Int64(0x0102030405060708) + Int32(7) + Int64(0));
  EXPECT_EQ(frame.size(), 36u);
  const auto back = Parse(frame);
  ExpectGeneric(back.get(), 1, -9, 0x0102030405060708, 7, wxString());
}

TEST(PipeMessageTest, TextTravelsAsUtf8CountedInBytesAndIsCutAtNul) {
  const struct {
    const char* name;
    // What the caller passes, what must be on the wire and what the receiver gets are listed apart
    // because a NUL makes them differ. The second case has 8 characters but 14 bytes, and the
    // count must say 14. Texts with a NUL are built with an explicit length, 12 and 5, since a
    // plain literal would end at the NUL before the code under test saw it.
    wxString text;
    std::string wire;
    wxString received;
  } cases[] = {
      {"ascii", "C:\\data\\file.txt", "C:\\data\\file.txt", "C:\\data\\file.txt"},
      {"outside ASCII", Utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       Utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")},
      {"a NUL inside", Utf8(std::string("before\0after", 12)), "before", "before"},
      {"a NUL first", Utf8(std::string("\0rest", 5)), "", ""},
  };
  for (const auto& c : cases) {
    const std::string frame = FrameOf(PipeMessage(PipeCode::kPrepareFile, c.text));
    // The literal 11 ties kPrepareFile to its number on the wire, so renumbering the constant
    // fails here even though writer and reader would still agree with each other.
    EXPECT_EQ(frame, Frame(11, GenericBody(0, 0, 0, c.wire))) << c.name;
    const auto back = Parse(frame);
    ExpectGeneric(back.get(), 11, 0, 0, 0, c.received);
  }
}

TEST(PipeMessageTest, ConstructorsSetOnlyTheirFields) {
  const struct {
    const char* name;
    // The typed braces choose the overload: int32_t{-1} must land in the 32-bit value and
    // int64_t{-5} in the 64-bit one. 1 << 40 does not fit in 32 bits, so a detour through the
    // narrow field would lose it.
    PipeMessage message;
    int32_t value;
    int64_t value64;
    int32_t value2;
    wxString text;
  } cases[] = {
      {"code", PipeMessage(4), 0, 0, 0, ""},
      {"value", PipeMessage(4, int32_t{-1}), -1, 0, 0, ""},
      {"value64", PipeMessage(4, int64_t{1} << 40), 0, int64_t{1} << 40, 0, ""},
      {"value64 and value2", PipeMessage(4, int64_t{-5}, 9), 0, -5, 9, ""},
      {"text", PipeMessage(4, wxString("t")), 0, 0, 0, "t"},
      {"all", PipeMessage(4, 1, 2, 3, "x"), 1, 2, 3, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectGeneric(&c.message, 4, c.value, c.value64, c.value2, c.text);
    // The clone is held to the same expected fields as its source, so a field left out of the copy
    // shows in the cases that set it.
    const auto clone = c.message.Clone();
    ExpectGeneric(clone.get(), 4, c.value, c.value64, c.value2, c.text);
  }
}

TEST(PipeMessageTest, GenericBodiesThatAreShortOrLieGiveNoMessage) {
  // These 16 bytes precede the text count, which lets the cases below choose the count
  // independently of the bytes that really follow.
  const std::string fixed = Int32(0) + Int64(0) + Int32(0);
  const struct {
    const char* name;
    std::string body;
    // A count is refused when it exceeds what is left, as with 6 announced and 5 present, but may
    // fall short of it: 3 announced with 5 present gives "123" and drops the rest. The 23-byte
    // case loses the last byte of the count itself.
    bool accepted;
    const char* text;
  } cases[] = {
      {"empty", "", false, ""},
      {"23 bytes", GenericBody(0, 0, 0, "").substr(0, 23), false, ""},
      {"24 bytes, no text", GenericBody(0, 0, 0, ""), true, ""},
      {"text of 10 with 5 after offset 24", fixed + Int64(10) + "12345", false, ""},
      {"text count one too many", fixed + Int64(6) + "12345", false, ""},
      {"text count exact", fixed + Int64(5) + "12345", true, "12345"},
      {"negative text count", fixed + Int64(-1) + "12345", false, ""},
      {"huge text count", fixed + Int64(INT64_MIN) + "12345", false, ""},
      {"bytes after the text", fixed + Int64(3) + "12345", true, "123"},
  };
  for (const auto& c : cases) {
    const auto message = FromBody(PipeCode::kSendFile, c.body);
    EXPECT_EQ(message != nullptr, c.accepted) << c.name;
    // Hands the same body straight to the generic reader, so both ways in must agree on which
    // bodies form a message.
    const auto direct = ReadPipeMessage(PipeCode::kSendFile, BufferOf(c.body));
    EXPECT_EQ(direct != nullptr, c.accepted) << c.name;
    if (direct) {
      EXPECT_EQ(direct->GetText(), c.text) << c.name;
    }
  }
}

// --- The factory's table of codes --------------------------------------------------

TEST(PipeMessageTest, FactoryMakesEveryGenericCodeAndRefusesTheUnused) {
  // Codes in neither set must come back as generic messages: of the 103 codes from 0 to 102, 19
  // are refused and 11 belong to other classes, which leaves 73. Giving a code a class of its own,
  // or a first use, means moving it between these sets.
  const std::set<int32_t> unused = {20, 26, 27, 28, 29, 30, 31, 37, 38, 42, 43, 44, 45, 46, 47, 62, 67, 77, 89};
  const std::set<int32_t> typed = {21, 22, 23, 63, 65, 76, 78, 81, 96, 101, 102};
  // Three different numbers, so a reader that mixes up the fields cannot pass.
  const std::string body = GenericBody(5, 6, 7, "text");
  for (int32_t code = 0; code <= 102; ++code) {
    const auto message = FromBody(code, body);
    if (unused.count(code)) {
      EXPECT_EQ(message, nullptr) << code;
    } else if (typed.count(code)) {
      // Another class's reader: whatever it makes of these bytes, it is no
      // generic message.
      if (message) {
        EXPECT_NE(message->GetClassId(), PipeClassId::kPipeMessage) << code;
      }
    } else {
      SCOPED_TRACE(code);
      ExpectGeneric(message.get(), code, 5, 6, 7, "text");
    }
  }
  // 103 is the first code past the table. The negative ones matter because the code is signed: a
  // check of the upper bound alone would let them through.
  for (const int32_t code : {103, 104, 1000, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(FromBody(code, body), nullptr) << code;
  }
}

TEST(PipeMessageTest, CodeZeroIsAGenericMessageOfClassZero) {
  // Zero is a valid type code, so a refusal is told by the null pointer and not by a code of 0.
  const auto message = FromBody(0, GenericBody(0, 0, 0, ""));
  SCOPED_TRACE("code 0");
  ExpectGeneric(message.get(), 0, 0, 0, 0, "");
}

TEST(PipeMessageTest, FactoryRefusesBodiesPastTheLimit) {
  // The limit counts the whole body, not just the text: 24 fixed bytes plus 4072 characters make
  // 4096, which is accepted, and one character more makes 4097, which is not. The assertion on the
  // size also pins the limit's value.
  const std::string atLimit = GenericBody(0, 0, 0, std::string(kMaxPipeMessageBodyLength - 24, 'x'));
  ASSERT_EQ(atLimit.size(), 4096u);
  EXPECT_NE(FromBody(PipeCode::kSendFile, atLimit), nullptr);
  const std::string pastLimit = GenericBody(0, 0, 0, std::string(kMaxPipeMessageBodyLength - 23, 'x'));
  EXPECT_EQ(FromBody(PipeCode::kSendFile, pastLimit), nullptr);
}

// --- Frames in a byte stream -------------------------------------------------------

TEST(PipeMessageTest, FrameReaderRefusesBrokenFramesWithTheirErrors) {
  // This body is 24 + 3 = 27 bytes long, the length that the "header only" case announces without
  // sending it.
  const std::string body = GenericBody(1, 2, 3, "abc");
  const struct {
    const char* name;
    std::string bytes;
    // The length limit is tested before completeness. With the low 32 bits set, the length reads
    // as 4294967295 while only 27 bytes follow, and the answer is still "too long". A length of -1
    // has the same low half and ends the same way. The body of 4097 is refused although all of it
    // is there.
    PipeFrameResult result;
    const wchar_t* error;
  } cases[] = {
      {"nothing", "", PipeFrameResult::kInvalidHeader, L"Invalid pipe message header."},
      {"11 header bytes", Frame(5, body).substr(0, 11), PipeFrameResult::kInvalidHeader,
       L"Invalid pipe message header."},
      {"body of 4097", Int32(5) + Int64(4097) + std::string(4097, '\0'), PipeFrameResult::kBodyTooLong,
       L"Pipe message too long for buffer."},
      {"low 32 bits all set", Int32(5) + Int64(0xFFFFFFFF) + body, PipeFrameResult::kBodyTooLong,
       L"Pipe message too long for buffer."},
      {"negative length", Int32(5) + Int64(-1) + body, PipeFrameResult::kBodyTooLong,
       L"Pipe message too long for buffer."},
      {"one body byte missing", Frame(5, body).substr(0, 12 + body.size() - 1), PipeFrameResult::kIncompleteBody,
       L"Incomplete pipe message."},
      {"header only", Int32(5) + Int64(27), PipeFrameResult::kIncompleteBody, L"Incomplete pipe message."},
  };
  for (const auto& c : cases) {
    std::unique_ptr<PipeMessageBase> message;
    // 99 is a marker: a refused frame must leave the caller's length untouched, so a caller can't
    // take it as a distance to skip.
    size_t length = 99;
    EXPECT_EQ(ReadPipeMessageFrame(c.bytes.data(), c.bytes.size(), message, &length), c.result) << c.name;
    EXPECT_EQ(message, nullptr) << c.name;
    EXPECT_EQ(length, 99u) << c.name;
    EXPECT_STREQ(GetPipeFrameErrorText(c.result), c.error) << c.name;
  }
}

TEST(PipeMessageTest, FrameReaderTakesTheLowHalfOfTheLengthAndStopsAtTheFrame) {
  // The announced length 0x7FFFFFFF00000018 has 0x18 = 24 in its low half, and this body is 24
  // bytes long. The reader must therefore report 12 + 24 = 36 and leave the second frame alone.
  const std::string body = GenericBody(1, 2, 3, "");
  // High 32 bits set, low 32 bits 24: a 24-byte body; the next frame follows.
  const std::string stream =
      Int32(6) + Int64(0x7FFFFFFF00000018) + body + Frame(PipeCode::kScanFinished, GenericBody(0, 0, 0, ""));
  std::unique_ptr<PipeMessageBase> message;
  size_t length = 0;
  ASSERT_EQ(ReadPipeMessageFrame(stream.data(), stream.size(), message, &length), PipeFrameResult::kFrameRead);
  EXPECT_EQ(length, 36u);
  SCOPED_TRACE("first");
  ExpectGeneric(message.get(), 6, 1, 2, 3, "");
  // Continues at offset 36 with the 36 bytes that remain. The variable gives the start and also
  // receives the new length, which works because the arguments are evaluated before the call
  // writes to it. The second message replaces the first in the same pointer.
  ASSERT_EQ(ReadPipeMessageFrame(stream.data() + length, stream.size() - length, message, &length),
            PipeFrameResult::kFrameRead);
  ExpectGeneric(message.get(), 4, 0, 0, 0, "");
}

TEST(PipeMessageTest, FrameWithoutMessageIsReadAndDropped) {
  // A well-framed message that cannot be decoded: the stream goes on.
  for (const std::string& frame : {Frame(20, GenericBody(0, 0, 0, "")), Frame(103, GenericBody(0, 0, 0, "")),
                                   Frame(PipeCode::kPrepareFile, "short"), Frame(0, "")}) {
    std::unique_ptr<PipeMessageBase> message;
    size_t length = 0;
    // kFrameRead speaks for the framing only, so a caller must test the message pointer as well.
    // The length is still set, which is what lets it step over the frame. The code 0 frame yields
    // nothing because its empty body is short of the 24 fixed bytes, not because of its code.
    EXPECT_EQ(ReadPipeMessageFrame(frame.data(), frame.size(), message, &length), PipeFrameResult::kFrameRead);
    EXPECT_EQ(length, frame.size());
    EXPECT_EQ(message, nullptr);
  }
}

// --- Every message type through its frame ------------------------------------------

struct TypeCase {
  const char* name;
  PipeClassId classId;
  int32_t typeCode;
  // A factory rather than a finished message: building the vector from a braced list copies its
  // elements, which a unique_ptr does not allow, and each call gives a test a fresh object.
  std::function<std::unique_ptr<PipeMessageBase>()> make;
  // Body prefixes shorter than the whole that still form a message: the
  // fields that came later in a class's life are optional.
  std::set<size_t> acceptedPrefixes;
};

// One row per message class, used by both the round trip and the short-body test. A new class
// needs a row here, and its accepted prefixes must list each cut length at which an optional field
// may be absent.
std::vector<TypeCase> EveryType() {
  MachineKeyMap keys;
  keys["m2"] = {"second", BufferOf("k2")};
  // Gives the round trip a name with a two-byte letter and a key that begins with a NUL. The
  // explicit 3 keeps the key whole, as the literal alone would yield an empty string.
  keys["m1"] = {Utf8("f\xC3\xBC" "nf"), BufferOf(std::string("\0\1\2", 3))};
  MachineList machines;
  InsertMachineListEntry(machines, {"id-b", "beta", "3rd", true});
  InsertMachineListEntry(machines, {"id-a", "alpha", "", false});
  KeyList legacy;
  legacy.Add(BufferOf("old key"));
  // Login: c1 c2 "ann" "pw" = 21 bytes, then the flag, then 8 more for c3.
  const std::set<size_t> loginPrefixes = {21, 22, 23, 24, 25, 26, 27, 28, 29};
  // Encryption: type, n, 16-byte key, flag = 29 bytes; up to 8 more bytes
  // are too few for a key record.
  std::set<size_t> encryptionPrefixes;
  // 29 bytes hold the required fields, 4 + 8 + 16 + 1, and 37 is that plus the 8 bytes still too
  // few for a record. From 38 on the remainder counts as a record that has been cut, and the body
  // is refused.
  for (size_t n = 29; n <= 37; ++n) encryptionPrefixes.insert(n);
  // The lambdas that need the locals above capture them by value, because they run after this
  // function has returned.
  return {
      {"generic", PipeClassId::kPipeMessage, 13, [] { return std::make_unique<PipeMessage>(13, 1, 2, 3, "x"); }, {}},
      {"update", PipeClassId::kUpdate, 21,
       [] { return std::make_unique<UpdatePipeMessage>(7, "installer /q", true); }, {}},
      {"login", PipeClassId::kLogin, 22,
       [] { return std::make_unique<LoginPipeMessage>("ann", BufferOf("pw"), true, "old"); }, loginPrefixes},
      {"login result", PipeClassId::kLoginResult, 23,
       [keys] { return std::make_unique<LoginResultPipeMessage>(0, 100, 50, 17, keys, BufferOf("dl")); }, {}},
      {"encryption", PipeClassId::kEncryption, 63,
       [legacy] {
         return std::make_unique<EncryptionPipeMessage>(17, BufferOf(std::string(16, 'k')), true, legacy);
       },
       encryptionPrefixes},
      {"login token result", PipeClassId::kLoginTokenResult, 65,
       [] { return std::make_unique<LoginTokenResultPipeMessage>(0, "https://example.com/t"); }, {}},
      {"state", PipeClassId::kState, 76,
       [] { return std::make_unique<StatePipeMessage>(std::vector<wxString>{"a", "", "c"},
                                                       std::vector<int64_t>{1, -2, 3}, 0x5); },
       {}},
      {"proxy auth", PipeClassId::kSetProxyAuthInfo, 78,
       [] { return std::make_unique<SetProxyAuthInfoPipeMessage>("proxy pw"); }, {}},
      {"share password", PipeClassId::kSetNetworkSharePassword, 81,
       [] { return std::make_unique<SetNetworkSharePasswordPipeMessage>("\\\\srv\\share", "pw"); }, {}},
      {"validate share", PipeClassId::kValidateShareCredentials, 96,
       [] { return std::make_unique<ValidateShareCredentialsPipeMessage>("\\\\srv\\share", "user", "pw"); }, {}},
      {"machines result", PipeClassId::kGetMachinesResult, 101,
       [machines] { return std::make_unique<GetMachinesResultPipeMessage>(0, machines); }, {}},
      {"get machines", PipeClassId::kGetMachines, 102,
       [] { return std::make_unique<GetMachinesPipeMessage>("ann", "pw"); }, {}},
  };
}

TEST(PipeMessageTest, EveryTypeRoundTripsThroughItsFrame) {
  for (const TypeCase& c : EveryType()) {
    SCOPED_TRACE(c.name);
    const auto message = c.make();
    ASSERT_EQ(message->GetClassId(), c.classId);
    const std::string frame = FrameOf(*message);
    const PipeMessageHeader header = PipeMessageHeader::Decode(frame.data());
    EXPECT_EQ(header.typeCode, c.typeCode);
    EXPECT_EQ(header.bodyLength, static_cast<int64_t>(frame.size() - 12));
    // Serialising replaces what the buffer held.
    MemoryBuffer reused = BufferOf(std::string(5000, '#'));
    // 5000 bytes is more than the longest acceptable frame, 12 + 4096, so a writer that only
    // overwrote the front would leave a tail of '#' behind.
    message->Serialize(reused);
    EXPECT_EQ(BytesOf(reused), frame);

    const auto back = Parse(frame);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetClassId(), c.classId);
    // Comparing frames instead of fields lets one loop serve classes that share only the base
    // interface.
    EXPECT_EQ(FrameOf(*back), frame);
    const auto clone = message->Clone();
    EXPECT_EQ(clone->GetClassId(), c.classId);
    EXPECT_EQ(FrameOf(*clone), frame);
  }
}

// Every shorter body is refused without reading past it (the sanitizer
// build checks the reads), except where optional fields end early.
TEST(PipeMessageTest, EveryTypeRefusesEveryShortBody) {
  for (const TypeCase& c : EveryType()) {
    const std::string body = BodyOf(FrameOf(*c.make()));
    for (size_t length = 0; length < body.size(); ++length) {
      const auto message = FromBody(c.typeCode, body.substr(0, length));
      // Acceptance must match the table in both directions. A login body cut to 29 bytes still
      // forms a message, since the count of its last text is incomplete and the field is taken as
      // absent. At 30 the count is whole but announces three bytes that are gone, so the body is
      // refused.
      EXPECT_EQ(message != nullptr, c.acceptedPrefixes.count(length) == 1) << c.name << " at " << length;
    }
    // Bytes after the last field are ignored.
    const auto longer = FromBody(c.typeCode, body + "trailing");
    ASSERT_NE(longer, nullptr) << c.name;
    // The extra bytes must not reach the last field either, or the frame written back would
    // differ. The suffix is exactly eight bytes long, the most that EveryType notes as too few for
    // an encryption key record.
    EXPECT_EQ(FrameOf(*longer), FrameOf(*c.make())) << c.name;
  }
}

// The classes that carry only texts: each count is checked against what
// remains, a lying one refuses the message.
TEST(PipeMessageTest, TextMessagesRefuseLyingCounts) {
  const struct {
    const char* name;
    int32_t typeCode;
    size_t texts;
  } classes[] = {{"proxy auth", 78, 1}, {"share password", 81, 2}, {"validate share", 96, 3}, {"get machines", 102, 2}};
  for (const auto& c : classes) {
    // Texts "t0", "t1", ... announced together.
    std::string counts;
    std::string bytes;
    // The counts come first and the texts after them, not in pairs: two texts give 2, 2, "t0t1".
    // One-digit indexes keep each text at the two bytes announced.
    for (size_t i = 0; i < c.texts; ++i) {
      counts += Int64(2);
      bytes += "t" + std::to_string(i);
    }
    // The honest body must pass first, so that the refusals below can be put down to the changed
    // count alone.
    EXPECT_NE(FromBody(c.typeCode, counts + bytes), nullptr) << c.name;
    // One byte more than remains for the last text, negative, huge.
    for (const int64_t lie : {int64_t{3}, int64_t{-1}, INT64_MAX}) {
      std::string lying = counts;
      // Overwrites the last count only; with three texts that is bytes 16 to 23. The earlier texts
      // stay valid, so the reader has to compare the last count with what they leave over.
      lying.replace((c.texts - 1) * 8, 8, Int64(lie));
      EXPECT_EQ(FromBody(c.typeCode, lying + bytes), nullptr) << c.name << " with " << lie;
    }
  }
}

TEST(PipeMessageTest, TextMessagesCarryTheirTextsInOrder) {
  const auto proxy = FromBodyAs<SetProxyAuthInfoPipeMessage>(78, Counted(Utf8Of("p\xC3\xA4ss")));
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetPassword(), Utf8("p\xC3\xA4ss"));

  // The first count claims all five bytes of the share, so the password must come out empty
  // instead of taking any of them.
  const auto share = FromBodyAs<SetNetworkSharePasswordPipeMessage>(81, Int64(5) + Int64(0) + "\\\\s\\x");
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->GetShare(), "\\\\s\\x");
  EXPECT_EQ(share->GetPassword(), "");

  // The three lengths differ, so reading the counts in another order would cut "suspwd" in the
  // wrong places.
  const std::string validate = Int64(1) + Int64(2) + Int64(3) + "s" + "us" + "pwd";
  EXPECT_EQ(FrameOf(ValidateShareCredentialsPipeMessage("s", "us", "pwd")), Frame(96, validate));
  const auto parsed = FromBodyAs<ValidateShareCredentialsPipeMessage>(96, validate);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->GetShare(), "s");
  EXPECT_EQ(parsed->GetUser(), "us");
  EXPECT_EQ(parsed->GetPassword(), "pwd");

  EXPECT_EQ(FrameOf(GetMachinesPipeMessage("ann", "pw")), Frame(102, Int64(3) + Int64(2) + "ann" + "pw"));
  EXPECT_EQ(FrameOf(LoginTokenResultPipeMessage(-4, "")), Frame(65, Int32(-4) + Int64(0)));
  // The text is 11 bytes long including its line break, which must survive. The count ends it
  // before "junk".
  const auto token = FromBodyAs<LoginTokenResultPipeMessage>(65, Int32(0) + Counted("https://x/\n") + "junk");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->GetResult(), 0);
  EXPECT_EQ(token->GetLink(), "https://x/\n");
  // Announces 12 bytes where 11 remain, so the message is refused rather than given a shortened
  // text.
  EXPECT_EQ(FromBody(65, Int32(0) + Int64(12) + "https://x/\n"), nullptr);
}

}  // namespace
