// A readable and writable framework stream over a shared MemoryBuffer, with
// one position for reading and writing.
//
// Signatures, decompressed texts and other data built or parsed in memory go
// through it. The buffer is shared, not copied: other streams and holders of
// the same MemoryBuffer see every write at once. A write past the data grows
// the buffer by the MemoryBuffer rule (the needed size plus 1024 bytes) and
// fills any gap between the old data and the position with zero bytes; the
// buffer never shrinks, Truncate only shortens its data.
//
// Reading at or past the end of the data puts the input side into the
// end-of-stream state. A write that can't get the memory (or would reach
// past the address space) moves nothing and puts the output side into the
// write-error state. Each side answers IsOk for itself, so reading to the end
// leaves the stream writable: ask through wxInputStream& or wxOutputStream&
// (on the stream itself the call is ambiguous and doesn't compile).
#pragma once

#include "common/foundation/MemoryBuffer.h"
#include "common/streams/wxTwoSidedStream.h"


#include <cstdint>

class wxMemoryStream : public wxTwoSidedStream {
 public:
  // Over a new empty buffer of size 0.
  wxMemoryStream();
  // Over the given buffer, shared. The position starts at 0 in both cases.
  explicit wxMemoryStream(const MemoryBuffer& buffer);
  ~wxMemoryStream() override;
  wxMemoryStream(const wxMemoryStream&) = delete;
  wxMemoryStream& operator=(const wxMemoryStream&) = delete;

  // A handle to the stream's buffer; the caller shares the bytes.
  MemoryBuffer GetSharedBuffer() const { return m_buffer; }

  // Ends the data at the position; a position past the data lengthens it
  // with zero bytes.
  void Truncate();

  wxTWO_SIDED_STREAM_OVERRIDES()

  // Makes the data `length` bytes long with zero bytes after the old data;
  // false when the memory can't be had.
  [[nodiscard]] bool ExtendTo(uint64_t length);

  MemoryBuffer m_buffer;
  uint64_t m_position = 0;
};
