#include "common/foundation/ThreadLogNull.h"

#include <wx/thread.h>

#include <atomic>
#include <memory>

namespace {

// The silence count of each thread: above zero while the thread is inside a
// ThreadLogNull scope. Only its own thread touches it, so it needs no lock.
thread_local intptr_t t_silence = 0;

// The front of the program log (the newest filter sink), so that worker
// threads can reach it without going through the framework's per-thread
// target lookup, which would find their own router.
std::atomic<wxLog*> g_front{nullptr};

}  // namespace

wxLogNullThreadLogSink::wxLogNullThreadLogSink()
    : m_previous(wxLog::SetActiveTarget(this)), m_previousFront(g_front.exchange(this)) {}

wxLogNullThreadLogSink::~wxLogNullThreadLogSink() {
  g_front.store(m_previousFront);
  wxLog::SetActiveTarget(m_previous);
}

void wxLogNullThreadLogSink::Flush() {
  wxLog::Flush();
  if (m_previous) m_previous->Flush();
}

void wxLogNullThreadLogSink::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
  if (t_silence != 0 || !m_previous) return;
  m_previous->LogRecord(level, msg, info);
}

ThreadLogNull::ThreadLogNull() : m_wasEnabled(wxLog::EnableLogging(false)) {
  ++t_silence;
  // A message logged while no target exists must not make the framework
  // create a default one (which would then print it).
  wxLog::DontCreateOnDemand();
}

ThreadLogNull::~ThreadLogNull() {
  --t_silence;
  wxLog::EnableLogging(m_wasEnabled);
}

bool IsThreadLogSilenced() { return t_silence != 0; }

// The thread's own target: hands each message straight to the front of the
// program log, or, before any filter exists, to the process target that was
// active when the thread began.
class ThreadLogRoute::Router : public wxLog {
 public:
  explicit Router(wxLog* fallback) : m_fallback(fallback) {}

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    wxLog* target = g_front.load();
    if (!target) target = m_fallback;
    if (target && target != this) target->LogRecord(level, msg, info);
  }

 private:
  wxLog* m_fallback;
};

ThreadLogRoute::ThreadLogRoute() : m_previous(nullptr) {
  if (wxThread::IsMain()) return;  // the main thread logs directly already
  // On a worker without a target of its own this is the process target.
  m_router = std::make_unique<Router>(wxLog::GetActiveTarget());
  m_previous = wxLog::SetThreadActiveTarget(m_router.get());
}

ThreadLogRoute::~ThreadLogRoute() {
  if (!m_router) return;
  wxLog::SetThreadActiveTarget(m_previous);
}
