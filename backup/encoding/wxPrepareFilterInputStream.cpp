/*
 * Counts the bytes that pass through a read and turns them into progress messages and a point at
 * which a cancelled thread stops. OnSysRead reads from the parent, then hands the count to
 * OnBytesRead, whose false answer becomes a read error. The counter and the tick of the last
 * report are reset together in Report, so a message covers just the span since the one before.
 */
#include "backup/encoding/wxPrepareFilterInputStream.h"

#include "common/foundation/WorkerThread.h"
#include "common/transport/PipeMessage.h"
#include "common/transport/PipeMessageCodes.h"
#include "common/transport/PipeThread.h"
#include "platform/system.h"

#include <memory>

PrepareFilter::PrepareFilter(BroadcastQueue* queue) : m_queue(queue), m_lastReportTick(GetTickCount()) {
  (void)m_lastInputTick;  // kept for the throttle, which this system never turns on
}

PrepareFilter::~PrepareFilter() = default;

void PrepareFilter::Report(int32_t code) {
  const uint32_t now = GetTickCount();
  // Without a queue nothing is sent, but the counter and tick still start afresh, so the cancel
  // check keeps its interval.
  if (m_queue) {
    // Tick differences wrap with the tick count itself.
    const auto elapsed = static_cast<int32_t>(now - m_lastReportTick);
    PushBroadcastMessage(*m_queue, std::make_unique<PipeMessage>(code, m_bytesSinceReport, elapsed));
  }
  m_bytesSinceReport = 0;
  m_lastReportTick = now;
}

bool PrepareFilter::OnBytesRead(int64_t n) {
  m_bytesSinceReport += n;
  // Exactly 65536 bytes don't report yet; one more byte does.
  if (m_bytesSinceReport > kReportBytes) {
    Report(PipeCode::kPrepareProgress);
    if (IsCurrentThreadCancelled()) return false;
  }
  return true;
}

void PrepareFilter::FlushProgress() {
  if (m_bytesSinceReport > 0) Report(PipeCode::kPrepareProgress);
}

wxPrepareFilterInputStream::wxPrepareFilterInputStream(wxInputStream& parent, BroadcastQueue* queue)
    : UnclearedRead<wxFilterInputStream>(parent), PrepareFilter(queue) {}

// The PrepareFilter base is still alive in this body, so the remainder can be sent here.
wxPrepareFilterInputStream::~wxPrepareFilterInputStream() { FlushProgress(); }

size_t wxPrepareFilterInputStream::OnSysRead(void* buffer, size_t size) {
  if (m_lasterror != wxSTREAM_NO_ERROR) return 0;
  const size_t count = m_parent_i_stream->Read(buffer, size).LastRead();
  m_lasterror = m_parent_i_stream->GetLastError();
  // On a stop the bytes just read are dropped, although they were already counted and reported.
  if (!OnBytesRead(static_cast<int64_t>(count))) {
    m_lasterror = wxSTREAM_READ_ERROR;
    return 0;
  }
  return count;
}

wxFileOffset wxPrepareFilterInputStream::OnSysSeek(wxFileOffset offset, wxSeekMode mode) {
  return m_parent_i_stream->SeekI(offset, mode);
}

wxFileOffset wxPrepareFilterInputStream::OnSysTell() const { return m_parent_i_stream->TellI(); }
