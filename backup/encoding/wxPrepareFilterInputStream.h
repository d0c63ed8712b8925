// The input filter over the file being encoded: it reports the bytes read to
// every pipe client (generic message 16, "bytes prepared", with the bytes
// and the milliseconds since the last report) at most once per 64 KiB and
// once more when it is deleted, and turns a stop request of the encoding
// thread into a read error at the next report point, so that the encoder's
// copy loop ends and the caller sees the stop.
//
// The system creates the throttle switched off and never switches it on;
// this filter has no throttle.
//
// Length, tell and seek go to the parent; end-of-stream tests too. Neither
// the parent nor the broadcast queue is owned.
#pragma once

#include "common/streams/UnclearedRead.h"

#include <wx/stream.h>

#include <cstdint>

class BroadcastQueue;

// The progress half, shared with the restore's reader.
class PrepareFilter {
 public:
  // Bytes between two reports: a report goes out once more than this has
  // been read.
  static constexpr int64_t kReportBytes = 65536;

  explicit PrepareFilter(BroadcastQueue* queue);
  virtual ~PrepareFilter();
  PrepareFilter(const PrepareFilter&) = delete;
  PrepareFilter& operator=(const PrepareFilter&) = delete;

  // Counts n bytes; reports when past the interval, and then false when the
  // calling thread has been asked to stop.
  [[nodiscard]] bool OnBytesRead(int64_t n);
  // Reports what is counted and not yet reported.
  void FlushProgress();

 private:
  void Report(int32_t code);

  BroadcastQueue* m_queue;
  uint32_t m_lastInputTick = 0;
  uint32_t m_lastReportTick;
  int64_t m_bytesSinceReport = 0;
};

class wxPrepareFilterInputStream : public UnclearedRead<wxFilterInputStream>, public PrepareFilter {
 public:
  wxPrepareFilterInputStream(wxInputStream& parent, BroadcastQueue* queue);
  ~wxPrepareFilterInputStream() override;

  wxFileOffset GetLength() const override { return m_parent_i_stream->GetLength(); }
  bool IsSeekable() const override { return m_parent_i_stream->IsSeekable(); }
  bool Eof() const override { return m_parent_i_stream->Eof(); }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override;
};
