// Little-endian integers in byte ranges: the order of every integer the
// system writes into its files and messages (pipe frames, key lists,
// signature headers).
//
// The bytes are stored and loaded one at a time, least significant first,
// so the layout is the same whatever the host's order or alignment. Signed
// values go through their unsigned form of the same width (two's
// complement), e.g. StoreLittleEndian64(out, static_cast<uint64_t>(v)).
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <cstddef>
#include <cstdint>

namespace byte_order {

namespace detail {

template <typename T>
void Store(uint8_t* out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
T Load(const uint8_t* bytes) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | static_cast<T>(bytes[i]) << (8 * i));
  return value;
}

}  // namespace detail

inline void StoreLittleEndian16(uint8_t* out, uint16_t value) { detail::Store(out, value); }
inline void StoreLittleEndian32(uint8_t* out, uint32_t value) { detail::Store(out, value); }
inline void StoreLittleEndian64(uint8_t* out, uint64_t value) { detail::Store(out, value); }

inline uint16_t LoadLittleEndian16(const uint8_t* bytes) { return detail::Load<uint16_t>(bytes); }
inline uint32_t LoadLittleEndian32(const uint8_t* bytes) { return detail::Load<uint32_t>(bytes); }
inline uint64_t LoadLittleEndian64(const uint8_t* bytes) { return detail::Load<uint64_t>(bytes); }

// Appends the value's bytes behind the buffer's data in use.
inline void AppendLittleEndian32(MemoryBuffer& out, uint32_t value) {
  uint8_t bytes[sizeof value];
  StoreLittleEndian32(bytes, value);
  out.AppendData(bytes, sizeof bytes);
}

inline void AppendLittleEndian64(MemoryBuffer& out, uint64_t value) {
  uint8_t bytes[sizeof value];
  StoreLittleEndian64(bytes, value);
  out.AppendData(bytes, sizeof bytes);
}

}  // namespace byte_order
