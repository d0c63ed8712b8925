// Hand-built pipe frames for the tests of the messages and of the state
// model: wire fields written out byte by byte, independently of the code
// under test, and the short ways from bytes to messages and back.
#pragma once

#include "common/testing/BufferBytes.h"
#include "common/transport/PipeMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace pipe_test {

inline std::string Int32(int32_t value) { return testing_support::LittleEndian(value); }
inline std::string Int64(int64_t value) { return testing_support::LittleEndian(value); }
inline std::string Flag(bool value) { return std::string(1, value ? '\x01' : '\x00'); }
// A count and the bytes it counts.
inline std::string Counted(const std::string& bytes) { return Int64(static_cast<int64_t>(bytes.size())) + bytes; }

// A frame: the header with the body's true length, then the body.
inline std::string Frame(int32_t typeCode, const std::string& body) {
  return Int32(typeCode) + Int64(static_cast<int64_t>(body.size())) + body;
}

inline std::string FrameOf(const PipeMessageBase& message) {
  MemoryBuffer frame;
  message.Serialize(frame);
  return testing_support::BytesOf(frame);
}

// The body of a frame this test built or serialised.
inline std::string BodyOf(const std::string& frame) { return frame.substr(PipeMessageHeader::kSize); }

// What the factory makes of a body.
inline std::unique_ptr<PipeMessageBase> FromBody(int32_t typeCode, const std::string& body) {
  return CreatePipeMessage(typeCode, testing_support::BufferOf(body));
}

// The message of a frame that must read whole; null when it forms none.
inline std::unique_ptr<PipeMessageBase> Parse(const std::string& frame) {
  std::unique_ptr<PipeMessageBase> message;
  size_t length = 0;
  EXPECT_EQ(ReadPipeMessageFrame(frame.data(), frame.size(), message, &length), PipeFrameResult::kFrameRead);
  EXPECT_EQ(length, frame.size());
  return message;
}

// The message of a frame as its class, null when it forms none or another.
template <typename Message>
std::unique_ptr<Message> ParseAs(const std::string& frame) {
  std::unique_ptr<PipeMessageBase> message = Parse(frame);
  if (!message || !dynamic_cast<Message*>(message.get())) return nullptr;
  return std::unique_ptr<Message>(static_cast<Message*>(message.release()));
}

// The message a body gives, as its class (null as above).
template <typename Message>
std::unique_ptr<Message> FromBodyAs(int32_t typeCode, const std::string& body) {
  return ParseAs<Message>(Frame(typeCode, body));
}

}  // namespace pipe_test
