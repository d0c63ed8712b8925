// Fuzz target of the pipe frame parser: the input is taken as bytes on the
// pipe, header first. Whatever they hold, the parser must refuse a broken
// frame for the right reason, never read past the input, and turn a frame
// that forms a message into one that serialises to a frame which parses
// back to the same bytes (and whose clone serialises alike).
//
// Built with clang -fsanitize=fuzzer this file is a libFuzzer target as it
// stands; PipeMessageFuzzDriver.cpp runs it without libFuzzer.
#include "common/transport/PipeMessage.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "pipe message fuzz check failed: %s\n", what);
  std::abort();
}

bool SameBytes(const MemoryBuffer& a, const MemoryBuffer& b) {
  return a.GetDataLen() == b.GetDataLen() &&
         (a.GetDataLen() == 0 || std::memcmp(a.GetData(), b.GetData(), a.GetDataLen()) == 0);
}

// What the frame reader must answer for these bytes, worked out from the
// header alone.
PipeFrameResult ExpectedResult(const uint8_t* data, size_t size) {
  if (size < PipeMessageHeader::kSize) return PipeFrameResult::kInvalidHeader;
  const uint32_t bodyLength = PipeMessageHeader::Decode(data).GetReceivedBodyLength();
  if (bodyLength > kMaxPipeMessageBodyLength) return PipeFrameResult::kBodyTooLong;
  if (bodyLength > size - PipeMessageHeader::kSize) return PipeFrameResult::kIncompleteBody;
  return PipeFrameResult::kFrameRead;
}

void CheckRoundTrip(const PipeMessageBase& message, int32_t typeCode) {
  MemoryBuffer frame;
  message.Serialize(frame);
  Check(frame.GetDataLen() >= PipeMessageHeader::kSize, "a serialised frame holds its header");
  const PipeMessageHeader header = PipeMessageHeader::Decode(frame.GetData());
  Check(header.typeCode == typeCode, "a message keeps the type code it was read with");
  Check(header.bodyLength == static_cast<int64_t>(frame.GetDataLen() - PipeMessageHeader::kSize),
        "the header announces the body that follows");

  MemoryBuffer cloned;
  message.Clone()->Serialize(cloned);
  Check(SameBytes(frame, cloned), "a clone serialises as its original");

  std::unique_ptr<PipeMessageBase> again;
  size_t frameLength = 0;
  const PipeFrameResult result = ReadPipeMessageFrame(frame.GetData(), frame.GetDataLen(), again, &frameLength);
  // Reading can lengthen a body (a bad UTF-8 byte becomes a three-byte
  // U+FFFD, an absent optional field is written out), past what a
  // receiver accepts.
  if (frame.GetDataLen() - PipeMessageHeader::kSize > kMaxPipeMessageBodyLength) {
    Check(result == PipeFrameResult::kBodyTooLong, "an oversized body is refused");
    return;
  }
  Check(result == PipeFrameResult::kFrameRead && frameLength == frame.GetDataLen(), "a serialised frame reads whole");
  Check(again != nullptr, "a serialised message parses");
  Check(again->GetClassId() == message.GetClassId(), "the class survives the round trip");
  MemoryBuffer second;
  again->Serialize(second);
  Check(SameBytes(frame, second), "a parsed frame serialises to the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<PipeMessageBase> message;
  size_t frameLength = 0;
  const PipeFrameResult result = ReadPipeMessageFrame(data, size, message, &frameLength);
  Check(result == ExpectedResult(data, size), "the frame reader answers by the header");
  if (result != PipeFrameResult::kFrameRead) {
    Check(message == nullptr, "a broken frame gives no message");
    return 0;
  }
  Check(frameLength <= size, "a frame lies within its input");
  if (message) CheckRoundTrip(*message, PipeMessageHeader::Decode(data).typeCode);
  return 0;
}
