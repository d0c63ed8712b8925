// Byte buffers and block chains, and the strings tests write their bytes in.
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "common/streams/IOBuffer.h"

#include <string>

namespace testing_support {

inline MemoryBuffer BufferOf(const std::string& bytes) {
  MemoryBuffer buffer;
  buffer.AppendData(bytes.data(), bytes.size());
  return buffer;
}

// The buffer's data; an empty buffer may have no block at all.
inline std::string BytesOf(const MemoryBuffer& buffer) {
  if (buffer.GetDataLen() == 0) return std::string();
  return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetDataLen());
}

// The bytes the chain holds, front first, left in the chain.
inline std::string BytesOf(const IOBuffer& buffer) {
  std::string bytes(buffer.GetLength(), '\0');
  bytes.resize(buffer.Peek(&bytes[0], buffer.GetLength()));
  return bytes;
}

}  // namespace testing_support
