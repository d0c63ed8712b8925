// An IOStream presented as a framework input and output stream, so that
// framework filters can be chained onto an IOStream (the AES cipher).
//
// Both framework sides go to the one IOStream: they share its position, and
// each keeps its own last-error code and last count. Reading reports an
// IOStream result of 0 as the end of the stream and a negative one as a read
// error; writing reports a result of 0 or less as a write error. Each side
// answers IsOk for itself, so framework code given one side (a copy between
// streams, a filter) is not misled by the other: ask through wxInputStream&
// or wxOutputStream& (on the stream itself the call is ambiguous and doesn't
// compile).
#pragma once

#include "common/streams/wxTwoSidedStream.h"

#include <memory>

class IOStream;

class wxStreamIOStream : public wxTwoSidedStream {
 public:
  // The IOStream is deleted with this stream when it owns it.
  wxStreamIOStream(IOStream* stream, bool ownsStream);
  ~wxStreamIOStream() override;
  wxStreamIOStream(const wxStreamIOStream&) = delete;
  wxStreamIOStream& operator=(const wxStreamIOStream&) = delete;

  bool IsSeekable() const override;
  wxTWO_SIDED_STREAM_OVERRIDES()

  IOStream* m_stream;
  std::unique_ptr<IOStream> m_owned;
};
