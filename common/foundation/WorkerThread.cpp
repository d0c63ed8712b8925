#include "common/foundation/WorkerThread.h"

#include "common/foundation/SystemErrorLog.h"
#include "common/foundation/ThreadLogNull.h"
#include "platform/crash.h"
#include "platform/errors.h"
#include "platform/system.h"

#include <wx/log.h>

namespace {

thread_local WorkerThread* t_currentWorker = nullptr;

// How often a worker without a stop event looks for a stop request.
constexpr DWORD kStopPollMilliseconds = 50;

}  // namespace

// The framework thread that carries a worker. Joinable, so the worker
// collects the exit code and decides when the object goes.
class WorkerThread::Runner : public wxThread {
 public:
  explicit Runner(WorkerThread* owner) : wxThread(wxTHREAD_JOINABLE), m_owner(owner) {}

 protected:
  ExitCode Entry() override {
    m_owner->RunOnThread();
    return m_exitCode;
  }

 public:
  ExitCode m_exitCode = nullptr;

 private:
  WorkerThread* m_owner;
};

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() {
  bool alive;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    alive = m_runner && !m_joined;
  }
  if (alive) Delete();
  CloseHandles();
}

wxThreadError WorkerThread::Create(unsigned int stackSize) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_runner) return wxTHREAD_RUNNING;
  auto runner = std::make_unique<Runner>(this);
  if (runner->Create(stackSize) != wxTHREAD_NO_ERROR) {
    wxLogError("Can't create thread");
    return wxTHREAD_NO_RESOURCE;
  }
  m_threadHandle = platform::CreateThreadHandle();
  if (!m_threadHandle) {
    wxLogError("Can't create thread");
    // The system thread waits for Run; let it start and leave at once.
    m_state = Exited;
    runner->Run();
    runner->Wait();
    return wxTHREAD_NO_RESOURCE;
  }
  m_runner = std::move(runner);
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_stopEvent) LogSystemError(GetLastError(), "Can't create thread cancel event");
  return wxTHREAD_NO_ERROR;
}

wxThreadError WorkerThread::Run() {
  std::unique_lock<std::mutex> guard(m_lock);
  if (!m_runner) return wxTHREAD_NO_RESOURCE;
  if (m_state != New) return wxTHREAD_RUNNING;
  m_state = Running;
  guard.unlock();
  return m_runner->Run();
}

wxThreadError WorkerThread::Pause() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_state != Running) return wxTHREAD_NOT_RUNNING;
  m_state = Paused;
  return wxTHREAD_NO_ERROR;
}

wxThreadError WorkerThread::Resume() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_state != Paused) return wxTHREAD_MISC_ERROR;
  m_state = Running;
  m_stateChanged.notify_all();
  return wxTHREAD_NO_ERROR;
}

void WorkerThread::RequestStop() {
  bool startUnrun = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_runner) return;
    if (m_state == New) {
      // A thread that never ran starts now, sees Exited and leaves without
      // running Entry.
      m_state = Exited;
      startUnrun = true;
    } else if (m_state != Exited) {
      // A paused thread is resumed by the state change itself: TestDestroy
      // wakes on it.
      m_state = Cancelled;
      if (m_stopEvent) SetEvent(m_stopEvent);
      m_stateChanged.notify_all();
    }
  }
  if (startUnrun) m_runner->Run();
}

wxThreadError WorkerThread::Delete(ExitCode* exitCode) {
  RequestStop();
  return Wait(exitCode);
}

wxThreadError WorkerThread::Wait(ExitCode* exitCode) {
  HANDLE threadHandle;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_runner || m_joined) return wxTHREAD_NOT_RUNNING;
    if (m_state == New) return wxTHREAD_NOT_RUNNING;  // would never end
    threadHandle = m_threadHandle;
  }
  if (WaitForSingleObject(threadHandle, INFINITE) != WAIT_OBJECT_0) {
    LogSystemError(GetLastError(), "Can not wait for thread termination");
    Kill();
    return wxTHREAD_KILLED;
  }
  const ExitCode code = m_runner->Wait();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_joined = true;
  }
  CloseHandles();
  if (exitCode) *exitCode = code;
  return code == reinterpret_cast<ExitCode>(-1) ? wxTHREAD_MISC_ERROR : wxTHREAD_NO_ERROR;
}

wxThreadError WorkerThread::Kill() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_runner || m_joined) return wxTHREAD_NOT_RUNNING;
  }
  if (m_runner->Kill() != wxTHREAD_NO_ERROR) {
    wxLogError("Couldn't terminate thread");
    return wxTHREAD_MISC_ERROR;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state = Exited;
    m_joined = true;
    if (m_threadHandle) platform::MarkThreadHandleExited(m_threadHandle, static_cast<DWORD>(-1));
  }
  CloseHandles();
  return wxTHREAD_NO_ERROR;
}

HANDLE WorkerThread::GetStopEvent() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_stopEvent;
}

HANDLE WorkerThread::GetThreadHandle() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_threadHandle;
}

bool WorkerThread::TestDestroy() {
  std::unique_lock<std::mutex> guard(m_lock);
  m_stateChanged.wait(guard, [this] { return m_state != Paused; });
  return m_state == Cancelled;
}

WorkerThread::State WorkerThread::GetState() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_state;
}

bool WorkerThread::IsAlive() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_runner && !m_joined && m_state != New && m_state != Exited;
}

WorkerThread* WorkerThread::This() { return t_currentWorker; }

void WorkerThread::DropStopEventForTesting() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_stopEvent) CloseHandle(m_stopEvent);
  m_stopEvent = nullptr;
}

void WorkerThread::RunOnThread() {
  // A stack of its own for the crash handler, so that a worker that runs
  // out of stack still reaches it.
  platform::PrepareThreadForCrashes();
  ThreadLogRoute route;
  t_currentWorker = this;
  bool run;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    run = m_state != Exited;
  }
  ExitCode code = nullptr;
  if (run) {
    code = Entry();
    OnExit();
  }
  m_runner->m_exitCode = code;
  t_currentWorker = nullptr;
  std::lock_guard<std::mutex> guard(m_lock);
  m_state = Exited;
  if (m_stopEvent) ResetEvent(m_stopEvent);
  platform::MarkThreadHandleExited(m_threadHandle, static_cast<DWORD>(reinterpret_cast<uintptr_t>(code)));
}

void WorkerThread::CloseHandles() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_stopEvent) CloseHandle(m_stopEvent);
  if (m_threadHandle) CloseHandle(m_threadHandle);
  m_stopEvent = nullptr;
  m_threadHandle = nullptr;
}

bool InterruptibleSleep(DWORD milliseconds) {
  WorkerThread* worker = WorkerThread::This();
  if (!worker) {
    Sleep(milliseconds);
    return true;
  }
  if (HANDLE stopEvent = worker->GetStopEvent()) return WaitForSingleObject(stopEvent, milliseconds) == WAIT_TIMEOUT;
  // No stop event: look for a stop request every 50 ms, so the whole sleep
  // is the next multiple of 50 ms at or above the time asked.
  for (DWORD slept = 0; slept < milliseconds; slept += kStopPollMilliseconds) {
    if (worker->TestDestroy()) return false;
    Sleep(kStopPollMilliseconds);
  }
  return true;
}

bool IsCurrentThreadCancelled() {
  WorkerThread* worker = WorkerThread::This();
  return worker && worker->TestDestroy();
}
