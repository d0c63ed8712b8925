// A bounded read cursor over received or stored bytes: the pipe messages'
// readers and the key-list parser decode their bytes through it.
//
// It is the current position and the end of the range, both into bytes the
// caller owns and keeps alive; the reader owns nothing. Every read checks
// first that enough bytes remain; a read that would pass the end consumes
// nothing and throws InputPastEndException. Counts are unsigned 64-bit, so a
// count taken from the wire (an int64 that may be negative or huge) is
// compared with what remains before anything is copied or allocated, and
// no sum of a position and a count is ever formed.
#pragma once

#include "common/foundation/MemoryBuffer.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

class BinaryReader {
 public:
  class InputPastEndException : public std::runtime_error {
   public:
    InputPastEndException();
  };

  BinaryReader(const void* data, size_t length);

  // Copies the next `count` bytes to `destination` and advances.
  void Read(void* destination, uint64_t count);
  // The next `count` bytes decoded from UTF-8, strictly: each byte that
  // starts no well-formed sequence becomes U+FFFD.
  wxString ReadString(uint64_t count);
  // The next `count` bytes in a new buffer (of the ordinary 1024 bytes,
  // grown as needed).
  MemoryBuffer ReadBuffer(uint64_t count);

  // Fixed fields: little-endian integers, and a flag byte that is true when
  // it is not 0.
  int32_t ReadInt32();
  int64_t ReadInt64();
  bool ReadFlag();

  size_t GetRemaining() const;

 private:
  // Throws unless `count` bytes remain.
  void Require(uint64_t count) const;

  const uint8_t* m_position;
  const uint8_t* m_end;
};
