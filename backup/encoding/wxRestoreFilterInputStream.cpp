/*
 * Passes reads on to the parent, adds up their sizes and sends the sum as progress when it passes
 * the interval or a read comes back short. The cancel check follows the report, so bytes read just
 * before a stop are still reported even though the caller gets 0.
 */
#include "backup/encoding/wxRestoreFilterInputStream.h"

#include "common/foundation/WorkerThread.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/system.h"

#include <memory>

wxRestoreFilterInputStream::wxRestoreFilterInputStream(wxInputStream& parent, BroadcastQueue* queue,
                                                       int64_t bytesSinceReport, uint32_t lastReportTick)
    : UnclearedRead<wxFilterInputStream>(parent),
      m_queue(queue),
      m_lastReportTick(lastReportTick),
      m_bytesSinceReport(bytesSinceReport) {}

size_t wxRestoreFilterInputStream::OnSysRead(void* buffer, size_t size) {
  if (m_lasterror != wxSTREAM_NO_ERROR) return 0;
  const size_t count = m_parent_i_stream->Read(buffer, size).LastRead();
  m_lasterror = m_parent_i_stream->GetLastError();
  m_bytesSinceReport += static_cast<int64_t>(count);
  // A 10000-byte file read with a 65536-byte buffer reports 10000 at its short read. The test for
  // more than 0 keeps a further, empty read from sending a second message.
  if (m_bytesSinceReport > kReportBytes || (m_bytesSinceReport > 0 && count < size)) {
    const uint32_t now = GetTickCount();
    if (m_queue) {
      PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(PipeCode::kRestoreProgress, m_bytesSinceReport,
                                                                   static_cast<int32_t>(now - m_lastReportTick)));
    }
    m_bytesSinceReport = 0;
    m_lastReportTick = now;
  }
  // Checked on every read that reaches the parent, not only after a report.
  if (IsCurrentThreadCancelled()) {
    m_lasterror = wxSTREAM_READ_ERROR;
    return 0;
  }
  return count;
}
