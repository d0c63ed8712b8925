// Lets a consumer read no more than a given number of bytes of a longer
// stream (such as the data connection), from a start offset in it.
//
// Length is the limit, tell the position within the window; seeks are
// checked against the limit and moved into the parent's coordinates. The
// parent is not owned.
#pragma once

#include "common/streams/UnclearedRead.h"

#include <wx/stream.h>

#include <cstdint>

class wxLimitedInputStream : public UnclearedRead<wxFilterInputStream> {
 public:
  // A non-zero start offset moves the parent there.
  wxLimitedInputStream(wxInputStream& parent, int64_t limit, int64_t startOffset = 0);

  // A new window. A parent that can seek moves to the start offset and the
  // position stays; otherwise the position and the start offset become 0.
  void SetLimit(int64_t limit, int64_t startOffset);

  wxFileOffset GetLength() const override { return m_limit; }
  bool IsSeekable() const override { return m_parent_i_stream->IsSeekable(); }

  int64_t GetPosition() const { return m_position; }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override { return m_position; }

 private:
  int64_t m_position = 0;
  int64_t m_limit;
  int64_t m_startOffset;
};
