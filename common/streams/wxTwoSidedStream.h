// The base of the framework streams that are input and output at once over
// one position (the memory stream, the Win32 file stream, the IOStream
// adapter).
//
// Both framework bases declare the length, seekability, seek and tell
// calls; the stream answers each once, for both sides. Each side keeps its
// own last-error state and last count, and answers IsOk for itself, so that
// framework code given one side (a copy between streams, a filter) is not
// misled by the other: ask through wxInputStream& or wxOutputStream& (on the
// stream itself the call is ambiguous and doesn't compile).
#pragma once

#include "common/streams/UnclearedRead.h"

#include <wx/stream.h>

#include <cstddef>

// The overrides each two-sided stream gives, written once and declared in
// the stream's class body, as the framework's own wxDECLARE_ macros do. It
// leaves the class body in its private part.
#define wxTWO_SIDED_STREAM_OVERRIDES()                                     \
 public:                                                                   \
  wxFileOffset GetLength() const override;                                 \
                                                                           \
 protected:                                                                \
  size_t OnSysRead(void* buffer, size_t size) override;                    \
  size_t OnSysWrite(const void* buffer, size_t size) override;             \
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;   \
  wxFileOffset OnSysTell() const override;                                 \
                                                                           \
 private:

class wxTwoSidedStream : public UnclearedRead<wxInputStream>, public wxOutputStream {
 public:
  wxTwoSidedStream() = default;
  wxTwoSidedStream(const wxTwoSidedStream&) = delete;
  wxTwoSidedStream& operator=(const wxTwoSidedStream&) = delete;

  // Seekable unless the stream says otherwise.
  bool IsSeekable() const override { return true; }
  wxFileOffset GetLength() const override = 0;

 protected:
  size_t OnSysRead(void* buffer, size_t size) override = 0;
  size_t OnSysWrite(const void* buffer, size_t size) override = 0;
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override = 0;
  wxFileOffset OnSysTell() const override = 0;
};
