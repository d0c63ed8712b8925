/*
 * Finds the latest user input by merging two readings: the sessions' tick, asked of the source
 * anew on each call, and the service's own session's tick. The monitor only holds the source; the
 * merging is done in the free function, which also takes a null monitor.
 */
#include "backup/service/SessionMonitor.h"

#include "backup/service/ServiceLogTexts.h"
#include "common/foundation/SystemErrorLog.h"
#include "platform/errors.h"
#include "platform/sessions.h"

namespace {

class LogindSessionInputSource : public SessionInputSource {
 public:
  bool LastInputTick(DWORD& tick) override { return platform::GetLastInputTickOfAllSessions(&tick) == ERROR_SUCCESS; }
};

}  // namespace

std::unique_ptr<SessionInputSource> CreateMachineSessionInputSource() {
  return std::make_unique<LogindSessionInputSource>();
}

SessionMonitor::SessionMonitor(std::unique_ptr<SessionInputSource> source)
    : m_source(source ? std::move(source) : CreateMachineSessionInputSource()) {
  // The tick read here is dropped: the call only brings a failure to the log once, as later failed
  // reads are silent.
  DWORD tick = 0;
  if (!m_source->LastInputTick(tick)) {
    const DWORD error = GetLastError();
    // No logind: the machine has no sessions to enumerate.
    if (error != ERROR_SERVICE_NOT_ACTIVE) LogSystemError(error, service_text::kSessionsEnumerateFailed);
  }
}

SessionMonitor::~SessionMonitor() = default;

bool SessionMonitor::GetSessionsLastInputTick(DWORD& tick) { return m_source->LastInputTick(tick); }

DWORD GetLastInputTime(SessionMonitor* monitor) {
  LASTINPUTINFO own{sizeof(LASTINPUTINFO), 0};
  // A failed query counts as tick 0, so a sessions' tick above 0 wins below; if that can't be read
  // either, the result is 0.
  if (!GetLastInputInfo(&own)) own.dwTime = 0;
  DWORD sessions = 0;
  if (!monitor || !monitor->GetSessionsLastInputTick(sessions)) return own.dwTime;
  // With 7000 from the sessions and 5000 of its own, the result is 7000.
  return sessions > own.dwTime ? sessions : own.dwTime;
}
