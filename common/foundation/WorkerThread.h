// The base of every worker thread of the system, with its stop event, and the
// cancellation operations that long-running code uses.
//
// A worker runs on a framework thread (wxThread). On top of the framework's
// thread it has a stop event: a manual-reset event that a stop request
// signals, so a worker that sleeps or waits on its other handles wakes the
// moment it is asked to stop. RequestStop asks without waiting, so one thread
// can ask several others to stop and then wait on all their thread handles.
//
// Life: New -> (Run) Running <-> Paused -> (stop request) Cancelled ->
// (Entry returns) Exited. The stop event is clear from creation until the
// stop request, signalled from then until the thread ends, and reset at the
// end, so a handle that waits on an ended thread's event no longer fires.
#pragma once

#include "platform/handles.h"

#include <wx/thread.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

class WorkerThread {
 public:
  typedef wxThread::ExitCode ExitCode;

  enum State { New = 0, Running = 1, Paused = 2, Cancelled = 3, Exited = 4 };

  WorkerThread();
  // Stops and waits for a thread still alive (a subclass should have done so
  // in its own destructor, while its members were still there).
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Creates the suspended system thread, then the stop event. A missing stop
  // event is logged and tolerated: the thread then polls for stop requests.
  wxThreadError Create(unsigned int stackSize = 0);
  wxThreadError Run();
  wxThreadError Pause();
  wxThreadError Resume();

  // Asks the thread to stop, waits for its end and collects its exit code.
  wxThreadError Delete(ExitCode* exitCode = nullptr);
  // The stop request alone; returns at once.
  void RequestStop();
  // Waits for the end without asking the thread to stop.
  wxThreadError Wait(ExitCode* exitCode = nullptr);
  // Terminates the thread by force.
  wxThreadError Kill();

  // The stop event, null when the thread has none.
  HANDLE GetStopEvent() const;
  // A waitable handle signalled when the thread has ended.
  HANDLE GetThreadHandle() const;

  // True once a stop was requested. Called by the worker itself: while the
  // thread is paused it blocks here until resumed or stopped.
  bool TestDestroy();

  State GetState() const;
  bool IsAlive() const;

  // The worker running on the calling thread, null on the main thread and
  // on threads the framework did not start for a worker.
  static WorkerThread* This();

 protected:
  virtual ExitCode Entry() = 0;
  // Runs on the thread after Entry returns.
  virtual void OnExit() {}

  // Leaves the thread without a stop event, as when its creation failed.
  void DropStopEventForTesting();

 private:
  class Runner;
  friend class Runner;

  void RunOnThread();
  void CloseHandles();

  mutable std::mutex m_lock;
  std::condition_variable m_stateChanged;
  State m_state = New;
  bool m_joined = false;
  HANDLE m_stopEvent = nullptr;
  HANDLE m_threadHandle = nullptr;
  std::unique_ptr<Runner> m_runner;
};

// Sleeps for the given time; false as soon as the calling worker is asked to
// stop (at once if it already was), true when the whole time passed. Outside
// a worker it simply sleeps.
[[nodiscard]] bool InterruptibleSleep(DWORD milliseconds);

// True when the calling thread is a worker whose stop was requested.
bool IsCurrentThreadCancelled();

// Thrown by long operations that notice a stop request deep inside nested
// work; the operation that started the work catches it, rolls back and
// returns a failure.
class CancelledException : public std::exception {
 public:
  CancelledException() = default;
  explicit CancelledException(std::string message) : m_message(std::move(message)) {}
  const char* what() const noexcept override { return m_message.empty() ? "cancelled" : m_message.c_str(); }

 private:
  std::string m_message;
};
