// The sums a manifest keeps, worked out for tests apart from the code under
// test: CRC-32C bit by bit, and the integer form its files table stores.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// CRC-32C bit by bit, apart from the table-driven code under test.
inline uint32_t Crc32c(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The column value of a sum: its bytes most significant first, read as a
// little-endian integer.
inline int32_t StoredSum(uint32_t sum) {
  return static_cast<int32_t>(((sum & 0xFFu) << 24) | ((sum & 0xFF00u) << 8) | ((sum >> 8) & 0xFF00u) | (sum >> 24));
}

}  // namespace testing_support
