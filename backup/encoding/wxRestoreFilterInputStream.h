// The input filter over the data of a file being restored: it reports the
// bytes read to every pipe client (generic message 56, "bytes restored",
// with the bytes and the milliseconds since the last report) once more than
// 64 KiB were read, and at the end of the file's data (a read that returns
// fewer bytes than asked for), and turns a stop request of the restoring
// thread into a read error. Destruction sends nothing.
//
// Length goes to the parent. Neither the parent nor the queue is owned.
#pragma once

#include "common/streams/UnclearedRead.h"

#include <wx/stream.h>

#include <cstdint>

class BroadcastQueue;

class wxRestoreFilterInputStream : public UnclearedRead<wxFilterInputStream> {
 public:
  static constexpr int64_t kReportBytes = 65536;

  // The restore passes a count of 0 and the current tick.
  wxRestoreFilterInputStream(wxInputStream& parent, BroadcastQueue* queue, int64_t bytesSinceReport,
                             uint32_t lastReportTick);

  wxFileOffset GetLength() const override { return m_parent_i_stream->GetLength(); }

 protected:
  size_t OnSysRead(void* buffer, size_t size) override;

 private:
  BroadcastQueue* m_queue;
  uint32_t m_lastReportTick;
  int64_t m_bytesSinceReport;
};
