/*
 * Computes a CRC one byte at a time from a 256-entry table built at compile time. The caller keeps
 * the running register: Crc32Init or Crc32FromNetworkOrder must set it before Crc32Update, which
 * can then take the input in pieces. The remaining functions convert between register, stored
 * bytes and signed integer.
 */
#include "common/streams/Crc32.h"

#include <array>

namespace {

// The reflected Castagnoli polynomial.
constexpr uint32_t kPolynomial = 0x82F63B78u;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    // Entry 128 shifts down to 1 in seven steps, and the eighth turns it into kPolynomial itself.
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ kPolynomial : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

void Crc32Init(uint32_t* crc) { *crc = 0xFFFFFFFFu; }

void Crc32Update(uint32_t* crc, const void* bytes, size_t count) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  uint32_t value = *crc;
  // One lookup replaces eight single-bit steps; a count of 0 leaves the register unchanged.
  for (size_t i = 0; i < count; ++i) value = kTable[(value ^ p[i]) & 0xFF] ^ (value >> 8);
  *crc = value;
}

void Crc32ToNetworkOrder(unsigned char out[4], uint32_t crc) {
  const uint32_t sum = ~crc;
  out[0] = static_cast<unsigned char>(sum >> 24);
  out[1] = static_cast<unsigned char>(sum >> 16);
  out[2] = static_cast<unsigned char>(sum >> 8);
  out[3] = static_cast<unsigned char>(sum);
}

void Crc32FromNetworkOrder(uint32_t* crc, const unsigned char stored[4]) {
  // Each byte is widened before its shift, since a promoted int shifted by 24 could reach the sign
  // bit.
  const uint32_t sum = (static_cast<uint32_t>(stored[0]) << 24) | (static_cast<uint32_t>(stored[1]) << 16) |
                       (static_cast<uint32_t>(stored[2]) << 8) | static_cast<uint32_t>(stored[3]);
  *crc = ~sum;
}

int32_t Crc32ToStoredInteger(const unsigned char sum[4]) {
  const uint32_t value = static_cast<uint32_t>(sum[0]) | (static_cast<uint32_t>(sum[1]) << 8) |
                         (static_cast<uint32_t>(sum[2]) << 16) | (static_cast<uint32_t>(sum[3]) << 24);
  return static_cast<int32_t>(value);
}

void Crc32FromStoredInteger(unsigned char out[4], int32_t stored) {
  const uint32_t value = static_cast<uint32_t>(stored);
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}
