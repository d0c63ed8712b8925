// Reading a framework input stream until a buffer is full.
#pragma once

#include <wx/stream.h>

#include <cstddef>

// Reads until `count` bytes are in the buffer or the stream gives no more:
// its end, an error (the stream is then not OK) or a read that brings
// nothing. Returns how many bytes were read; the stream's state tells an
// end from an error.
inline size_t ReadUpTo(wxInputStream& stream, void* buffer, size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t total = 0;
  while (total < count) {
    const size_t got = stream.Read(out + total, count - total).LastRead();
    total += got;
    if (got == 0 || !stream.IsOk()) break;
  }
  return total;
}
