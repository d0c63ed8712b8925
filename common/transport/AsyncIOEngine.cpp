#include "common/transport/AsyncIOEngine.h"

#include "common/foundation/CriticalSectionLocker.h"
#include "common/foundation/SystemErrorLog.h"
#include "common/transport/AsyncIOObject.h"
#include "common/transport/TransportLogTexts.h"
#include "platform/completion.h"
#include "platform/errors.h"
#include "platform/system.h"

#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<AsyncIOEngine*> g_engine{nullptr};
std::atomic<DWORD (*)()> g_tickSourceForTesting{nullptr};

// The engine whose worker runs on this thread, while it runs.
thread_local AsyncIOEngine* t_workerOf = nullptr;

class WorkerScope {
 public:
  explicit WorkerScope(AsyncIOEngine* engine) : m_previous(t_workerOf) { t_workerOf = engine; }
  ~WorkerScope() { t_workerOf = m_previous; }
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  AsyncIOEngine* m_previous;
};

DWORD SystemTickCount() { return GetTickCount(); }

}  // namespace

struct AsyncIOEngine::WaitThread {
  HANDLE wake = nullptr;  // auto-reset: the set changed, or the thread should quit
  std::vector<WatchedHandle> handles;
  std::thread thread;
  bool quit = false;
};

AsyncIOEngine::AsyncIOEngine() {
  InitializeCriticalSection(&m_lock);
  DWORD (*source)() = g_tickSourceForTesting.load();
  m_tickSource = source ? source : &SystemTickCount;
  const DWORD now = m_tickSource();
  m_tick = now;
  m_lowHalf = (now & 0x80000000u) == 0;
  g_engine.store(this);
}

AsyncIOEngine::~AsyncIOEngine() {
  Stop();
  if (m_port) CloseHandle(m_port);
  AsyncIOEngine* self = this;
  g_engine.compare_exchange_strong(self, nullptr);
  DeleteCriticalSection(&m_lock);
}

AsyncIOEngine* AsyncIOEngine::Get() { return g_engine.load(); }

void AsyncIOEngine::SetTickSourceForTesting(DWORD (*source)()) { g_tickSourceForTesting.store(source); }

bool AsyncIOEngine::Create(int threadCount) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(threadCount));
  if (!port) {
    LogSystemError(GetLastError(), transport_text::kCreatePortFailed);
    return false;
  }
  bool stopped;
  {
    CriticalSectionLocker lock(&m_lock);
    m_port = port;
    m_threadCount = threadCount;
    stopped = m_stopRequested;
  }
  // A stop that came first found no port to post to: its quit packets go
  // now, so the run that follows ends instead of serving for ever.
  if (stopped)
    for (int i = 0; i < threadCount; ++i) PostQueuedCompletionStatus(port, 0, kQuitKey, nullptr);
  return true;
}

bool AsyncIOEngine::RegisterHandle(AsyncIOObjectHandle& object) {
  if (!m_port || !CreateIoCompletionPort(object.GetHandle(), m_port, object.GetCompletionKey(), 0)) {
    LogSystemError(m_port ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_HANDLE),
                   transport_text::kRegisterHandleFailed);
    return false;
  }
  return true;
}

void AsyncIOEngine::PostPacket(ULONG_PTR key) {
  if (m_port) PostQueuedCompletionStatus(m_port, 0, key, nullptr);
}

void AsyncIOEngine::PostCallback(AsyncIOCallback callback) {
  bool wasEmpty;
  {
    CriticalSectionLocker lock(&m_lock);
    wasEmpty = m_callbacks.empty();
    m_callbacks.push_back(std::move(callback));
  }
  // One packet for a burst: the worker drains the whole queue per packet.
  if (wasEmpty) PostPacket(kCallbacksKey);
}

void AsyncIOEngine::InvokeCallback(AsyncIOCallback callback) {
  if (t_workerOf != this) return PostCallback(std::move(callback));
  if (++m_nesting <= kMaxNesting) {
    if (callback) callback();
    return;
  }
  PostCallback(std::move(callback));
}

void AsyncIOEngine::AddTimer(DWORD milliseconds, AsyncIOCallback callback, const void* owner) {
  bool earliest;
  {
    CriticalSectionLocker lock(&m_lock);
    // Read the clock here too: a timer added from another thread while the
    // worker slept would otherwise count from a stale tick and run early.
    UpdateTickCount();
    const uint64_t deadline = m_tick + milliseconds;
    // Equal deadlines keep their order: a new one goes behind the others.
    m_timers.emplace_hint(m_timers.upper_bound(deadline), deadline, Timer{std::move(callback), owner});
    if (owner) m_timerOwners[owner] = deadline;
    earliest = m_timers.begin()->first == deadline;
  }
  if (earliest) PostPacket(kTimersKey);
}

void AsyncIOEngine::CancelTimers(const void* owner) {
  AsyncIOCallback cancelled;  // destroyed after the lock
  CriticalSectionLocker lock(&m_lock);
  const auto recorded = m_timerOwners.find(owner);
  if (recorded == m_timerOwners.end()) return;
  const auto range = m_timers.equal_range(recorded->second);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.owner != owner) continue;
    cancelled = std::move(it->second.callback);
    m_timers.erase(it);
    break;
  }
  m_timerOwners.erase(recorded);
}

void AsyncIOEngine::AddWaitHandle(HANDLE handle, AsyncIOCallback callback, bool oneShot) {
  CriticalSectionLocker lock(&m_lock);
  WaitThread* chosen = nullptr;
  for (const auto& thread : m_waitThreads) {
    if (thread->handles.size() < kHandlesPerWaitThread) {
      chosen = thread.get();
      break;
    }
  }
  if (!chosen) {
    auto thread = std::make_unique<WaitThread>();
    thread->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!thread->wake) {
      LogSystemError(GetLastError(), "Failed to create the wake event of a wait thread");
      return;
    }
    chosen = thread.get();
    m_waitThreads.push_back(std::move(thread));
    chosen->thread = std::thread([this, chosen] { WaitThreadLoop(*chosen); });
  }
  chosen->handles.push_back(WatchedHandle{handle, std::move(callback), oneShot});
  SetEvent(chosen->wake);
}

void AsyncIOEngine::WaitThreadLoop(WaitThread& thread) {
  for (;;) {
    HANDLE set[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    {
      CriticalSectionLocker lock(&m_lock);
      if (thread.quit) return;
      set[count++] = thread.wake;
      for (const WatchedHandle& watched : thread.handles) set[count++] = watched.handle;
    }
    const DWORD result = WaitForMultipleObjects(count, set, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) continue;  // the loop looks at the quit flag and the new set
    if (result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
      // Only this thread removes entries, so the index still names the
      // handle it waited on; added ones go behind it.
      AsyncIOCallback callback;
      {
        CriticalSectionLocker lock(&m_lock);
        const size_t index = result - WAIT_OBJECT_0 - 1;
        callback = thread.handles[index].callback;
        if (thread.handles[index].oneShot) thread.handles.erase(thread.handles.begin() + index);
      }
      if (callback) PostCallback(std::move(callback));
      continue;
    }
    LogSystemError(GetLastError(),
                   wxString::Format(transport_text::kUnexpectedWaitResult, static_cast<unsigned>(result)));
    // A handle that has become invalid would fail every wait from now on:
    // stop watching it rather than spin.
    CriticalSectionLocker lock(&m_lock);
    auto& handles = thread.handles;
    const auto invalid = [](const WatchedHandle& watched) {
      return WaitForSingleObject(watched.handle, 0) == WAIT_FAILED;
    };
    const auto removed = std::remove_if(handles.begin(), handles.end(), invalid);
    if (removed != handles.end()) wxLogError(transport_text::kHandleDropped);
    handles.erase(removed, handles.end());
  }
}

uint64_t AsyncIOEngine::UpdateTickCount() {
  CriticalSectionLocker lock(&m_lock);
  const DWORD now = m_tickSource();
  const bool lowHalf = (now & 0x80000000u) == 0;
  if (m_lowHalf && !lowHalf) {
    m_lowHalf = false;
  } else if (!m_lowHalf && lowHalf) {
    // Back in the low half after the high one: the 32-bit count wrapped.
    m_lowHalf = true;
    m_tick += uint64_t{1} << 32;
  }
  m_tick = (m_tick & 0xFFFFFFFF00000000ull) | now;
  return m_tick;
}

uint64_t AsyncIOEngine::GetTick() const {
  CriticalSectionLocker lock(&m_lock);
  return m_tick;
}

DWORD AsyncIOEngine::TimeToNextTimer() {
  CriticalSectionLocker lock(&m_lock);
  if (m_timers.empty()) return kLongestWaitMs;
  const uint64_t deadline = m_timers.begin()->first;
  if (deadline <= m_tick) return 0;
  // A far deadline waits the longest wait and looks again, rather than
  // wrapping into a negative wait that would spin.
  return static_cast<DWORD>(std::min<uint64_t>(deadline - m_tick, kLongestWaitMs));
}

void AsyncIOEngine::Run() {
  if (m_threadCount <= 1) {
    WorkerLoop();
    return;
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < m_threadCount; ++i) workers.emplace_back([this] { WorkerLoop(); });
  for (std::thread& worker : workers) worker.join();
}

void AsyncIOEngine::WorkerLoop() {
  WorkerScope worker(this);
  for (;;) {
    UpdateTickCount();
    if (!ServeOnePacket(TimeToNextTimer(), false)) return;
  }
}

bool AsyncIOEngine::ServeOnePacket(DWORD waitMs, bool runTimersEarly) {
  if (!m_port) return false;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  SetLastError(ERROR_SUCCESS);
  const BOOL dequeued = GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, waitMs);
  const DWORD error = dequeued ? ERROR_SUCCESS : GetLastError();
  UpdateTickCount();
  if (!dequeued && !overlapped) {
    if (error == WAIT_TIMEOUT) {
      RunDueTimers(runTimersEarly);
      return true;
    }
    // No packet and no time-out: the port itself failed. Taking this for a
    // completion would call an object that does not exist.
    LogSystemError(error, transport_text::kDequeueFailed);
    return false;
  }
  switch (key) {
    case kQuitKey: return false;
    case kCallbacksKey: RunPendingCallbacks(); return true;
    case kTimersKey: RunDueTimers(runTimersEarly); return true;
    default: break;
  }
  m_nesting = 0;
  reinterpret_cast<AsyncIOObject*>(key)->OnComplete(overlapped, bytes, error);
  RunPendingCallbacks();
  RunDueTimers(runTimersEarly);
  return true;
}

void AsyncIOEngine::RunPendingCallbacks() {
  for (;;) {
    AsyncIOCallback callback;
    {
      CriticalSectionLocker lock(&m_lock);
      if (m_callbacks.empty()) return;
      callback = std::move(m_callbacks.front());
      m_callbacks.pop_front();
    }
    m_nesting = 0;
    if (callback) callback();
  }
}

void AsyncIOEngine::RunDueTimers(bool all) {
  for (;;) {
    AsyncIOCallback callback;
    {
      CriticalSectionLocker lock(&m_lock);
      if (m_timers.empty()) return;
      const auto first = m_timers.begin();
      if (!all && first->first > m_tick) return;
      callback = std::move(first->second.callback);
      if (const void* owner = first->second.owner) {
        const auto recorded = m_timerOwners.find(owner);
        if (recorded != m_timerOwners.end() && recorded->second == first->first) m_timerOwners.erase(recorded);
      }
      m_timers.erase(first);
    }
    m_nesting = 0;
    if (callback) callback();
  }
}

void AsyncIOEngine::Stop() {
  HANDLE port;
  int threadCount;
  {
    CriticalSectionLocker lock(&m_lock);
    m_stopRequested = true;
    port = m_port;
    threadCount = m_threadCount;
  }
  if (port)
    for (int i = 0; i < threadCount; ++i) PostQueuedCompletionStatus(port, 0, kQuitKey, nullptr);
  std::vector<std::unique_ptr<WaitThread>> threads;
  {
    CriticalSectionLocker lock(&m_lock);
    threads.swap(m_waitThreads);
    for (const auto& thread : threads) thread->quit = true;
  }
  // Not under the lock: a wait thread takes it on its way out.
  for (const auto& thread : threads) {
    SetEvent(thread->wake);
    if (thread->thread.joinable()) thread->thread.join();
    CloseHandle(thread->wake);
  }
}

bool AsyncIOEngine::RunDown(DWORD milliseconds, const std::function<bool()>& finished) {
  WorkerScope worker(this);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    RunPendingCallbacks();
    RunDueTimers(true);
    if (finished()) return true;
    if (!m_port || std::chrono::steady_clock::now() >= deadline) return false;
    // Quit packets left from Stop are of no interest any more.
    static_cast<void>(ServeOnePacket(10, true));
  }
}
