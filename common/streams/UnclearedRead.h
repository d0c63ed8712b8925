// A framework input stream whose Read leaves the caller's buffer past the
// bytes it read as it was.
//
// The framework's Read clears the whole buffer it is given before it reads
// (a memset of the size asked for, whatever arrives). A chain of streams in
// which each asks its parent for a whole buffer of 64 KiB clears that much
// at every link and every read, the one that finds the end included: for a
// small file that is many times the cost of its bytes. This Read does what
// the framework's does otherwise, reading through OnSysRead until the size
// asked for, the end, or a stream that can't read on without blocking
// once something was read. Bytes put back with Ungetch are read by the
// framework's own Read, as before.
#pragma once

#include <wx/stream.h>

#include <cstddef>

template <class Stream>
class UnclearedRead : public Stream {
 public:
  using Stream::Stream;
  using Stream::Read;

  wxInputStream& Read(void* buffer, size_t size) override {
    if (this->m_wback) return Stream::Read(buffer, size);
    char* at = static_cast<char*>(buffer);
    this->m_lastcount = 0;
    while (size > 0) {
      if (at != buffer && !this->CanRead()) break;
      const size_t read = this->OnSysRead(at, size);
      if (read == 0) break;
      size -= read;
      at += read;
      this->m_lastcount += read;
    }
    return *this;
  }
};
