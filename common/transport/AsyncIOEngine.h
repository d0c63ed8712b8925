// The reactor under all pipe traffic of a process: a completion port with
// its worker, a queue of deferred callbacks, timers, and wait threads that
// turn signalled handles into callbacks.
//
// One engine exists per process; it registers itself in a process-wide
// pointer (Get) from construction to destruction. The pipe thread creates
// it and is its only worker, so every completion, deferred callback and
// timer runs on that one thread, one at a time, and the objects it serves
// need no locks of their own. Other threads use only PostCallback,
// AddTimer, CancelTimers, AddWaitHandle and Stop; each takes the engine's
// critical section for its bookkeeping and never runs a callback while
// holding it.
//
// Time is the engine's 64-bit tick: the low 32 bits the last GetTickCount
// value, the high 32 bits the wraps seen. It never runs backwards while it
// is read at least once in each half of the 32-bit cycle (about 24 days),
// which the worker's longest wait (0x40000000 ms) keeps.
#pragma once

#include "platform/handles.h"
#include "platform/types.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

class AsyncIOObject;
class AsyncIOObjectHandle;

// A bound callback (an object and one of its functions); empty when it has
// no function.
using AsyncIOCallback = std::function<void()>;

class AsyncIOEngine {
 public:
  // How many callbacks InvokeCallback runs directly, one inside the other,
  // before it defers the next one.
  static constexpr int kMaxNesting = 20;
  // Handles one wait thread watches: the system's 64 wait objects less the
  // thread's wake event.
  static constexpr size_t kHandlesPerWaitThread = 63;
  // The worker's longest wait when no timer is set.
  static constexpr DWORD kLongestWaitMs = 0x40000000;

  // The completion keys of the engine's own packets; any other key is the
  // AsyncIOObject whose operation completed.
  static constexpr ULONG_PTR kQuitKey = static_cast<ULONG_PTR>(-1);
  static constexpr ULONG_PTR kCallbacksKey = static_cast<ULONG_PTR>(-2);
  static constexpr ULONG_PTR kTimersKey = static_cast<ULONG_PTR>(-3);

  AsyncIOEngine();
  // Closes the port; timers and callbacks still queued are dropped. Stop
  // first when Run was called.
  ~AsyncIOEngine();
  AsyncIOEngine(const AsyncIOEngine&) = delete;
  AsyncIOEngine& operator=(const AsyncIOEngine&) = delete;

  // The process's engine, null when none exists.
  static AsyncIOEngine* Get();

  // Creates the completion port for that many workers (the pipe thread asks
  // for 1). A failure is logged and leaves the engine without a port.
  [[nodiscard]] bool Create(int threadCount);
  // Sends the object's handle's completions to the port, the object as key.
  // A failure is logged; the handle then produces no completions.
  [[nodiscard]] bool RegisterHandle(AsyncIOObjectHandle& object);

  // Queues the callback to run on a worker; callable from any thread.
  void PostCallback(AsyncIOCallback callback);
  // On a worker, runs the callback at once while fewer than kMaxNesting
  // have run directly since the worker last returned to its loop, and
  // defers it otherwise; on any other thread, defers it.
  void InvokeCallback(AsyncIOCallback callback);
  // Runs the callback on a worker once the time has passed. An owner has at
  // most one timer that CancelTimers can remove: its latest.
  void AddTimer(DWORD milliseconds, AsyncIOCallback callback, const void* owner = nullptr);
  void CancelTimers(const void* owner);
  // Watches a waitable handle, which must stay open while it is watched:
  // when it is signalled the callback is deferred to a worker. A one-shot
  // handle is then no longer watched (its callback re-registers it to keep
  // watching); any other stays watched for as long as the engine runs.
  void AddWaitHandle(HANDLE handle, AsyncIOCallback callback, bool oneShot);

  // Serves the port: with one worker on the calling thread, else on that
  // many threads of its own; returns when Stop was called.
  void Run();
  // Asks the workers to quit and ends the wait threads; callable from any
  // thread, and more than once. A stop that comes before Create is kept:
  // the run that follows ends at once.
  void Stop();

  // For an owner's clean-up after Run has returned: lets the operations
  // still outstanding complete and runs what they leave behind (deferred
  // callbacks, and every timer at once, due or not), on the calling thread,
  // until `finished` answers true or the time has passed. True when it
  // finished.
  [[nodiscard]] bool RunDown(DWORD milliseconds, const std::function<bool()>& finished);

  // Reads GetTickCount into the 64-bit tick; the new tick.
  uint64_t UpdateTickCount();
  // The 64-bit tick as last read.
  uint64_t GetTick() const;
  // Replaces GetTickCount for the engines made afterwards (null for the
  // system's again), so tests can drive the tick over its wrap.
  static void SetTickSourceForTesting(DWORD (*source)());

 private:
  struct Timer {
    AsyncIOCallback callback;
    const void* owner;
  };
  struct WatchedHandle {
    HANDLE handle;
    AsyncIOCallback callback;
    bool oneShot;
  };
  struct WaitThread;

  void WorkerLoop();
  // Takes one packet and handles it; false when the loop should end.
  [[nodiscard]] bool ServeOnePacket(DWORD waitMs, bool runTimersEarly);
  void RunPendingCallbacks();
  // Runs the timers due at the noted tick, or all of them.
  void RunDueTimers(bool all = false);
  DWORD TimeToNextTimer();
  void WaitThreadLoop(WaitThread& thread);
  void PostPacket(ULONG_PTR key);

  mutable CRITICAL_SECTION m_lock;
  DWORD (*m_tickSource)();
  int m_threadCount = -1;
  int m_nesting = 0;
  std::deque<AsyncIOCallback> m_callbacks;
  std::multimap<uint64_t, Timer> m_timers;
  std::unordered_map<const void*, uint64_t> m_timerOwners;
  std::vector<std::unique_ptr<WaitThread>> m_waitThreads;
  uint64_t m_tick = 0;
  bool m_lowHalf = false;
  HANDLE m_port = nullptr;
  // Set by Stop, under the lock; Create reads it.
  bool m_stopRequested = false;
};
