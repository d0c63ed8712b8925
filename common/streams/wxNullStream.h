// A stream that reads zeros and discards what is written: the sink of the
// encoders' read-only passes (reading a file only for its digests) and of
// digest streams whose output is not kept.
//
// Every read fills the whole buffer with zero bytes and every write takes
// all of its bytes; neither ever ends or fails. The stream has no length and
// can't seek. As in the other two-sided streams, each side answers IsOk for
// itself: ask through wxInputStream& or wxOutputStream&.
#pragma once

#include <wx/stream.h>

class wxNullStream : public wxInputStream, public wxOutputStream {
 public:
  wxNullStream() = default;
  wxNullStream(const wxNullStream&) = delete;
  wxNullStream& operator=(const wxNullStream&) = delete;

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  size_t OnSysWrite(const void* buffer, size_t size) override;
};
