// Byte buffers, and the strings tests write their bytes in.
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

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

// An integer's bytes as files and messages hold it: little-endian, as wide
// as its type (a signed value in two's complement). Written out here byte by
// byte, so tests state the layout independently of the code under test.
template <typename T>
std::string LittleEndian(T value) {
  static_assert(std::is_integral<T>::value, "an integer's bytes");
  const auto bits = static_cast<std::make_unsigned_t<T>>(value);
  std::string bytes;
  for (size_t i = 0; i < sizeof(T); ++i) bytes += static_cast<char>(static_cast<uint64_t>(bits) >> (8 * i) & 0xFF);
  return bytes;
}

// The bytes in upper-case hexadecimal digits, as SQL's hex() gives them.
inline std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// The bytes that pairs of hexadecimal digits stand for.
inline std::string BytesOfHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace testing_support
