// The bytes of a block chain, for the tests of the stream framework and
// what builds on it.
#pragma once

#include "common/streams/IOBuffer.h"

#include <string>

namespace testing_support {

// The bytes the chain holds, front first, left in the chain.
inline std::string BytesOf(const IOBuffer& buffer) {
  std::string bytes(buffer.GetLength(), '\0');
  bytes.resize(buffer.Peek(&bytes[0], buffer.GetLength()));
  return bytes;
}

}  // namespace testing_support
