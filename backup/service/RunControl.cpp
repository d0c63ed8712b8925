#include "backup/service/RunControl.h"

#include "backup/run/BackupAgent.h"
#include "backup/service/BandwidthTest.h"
#include "backup/service/ServiceLogTexts.h"
#include "common/foundation/ServiceState.h"
#include "common/transport/PipeThread.h"
#include "common/transport/StatePipeMessage.h"
#include "platform/handles.h"
#include "platform/scoped.h"

#include <wx/log.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

HANDLE MakeRunMutex() { return CreateSemaphoreW(nullptr, 1, 1, nullptr); }

// A zero-time wait: true when it took the semaphore.
bool TakeNow(HANDLE mutex) { return WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0; }

// --- The thread that runs work off the pipe thread ----------------------------

class OffPipeWorker {
 public:
  void Post(std::function<void()> work) {
    std::thread ended;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_work.push_back(std::move(work));
      if (!m_running) {
        // A thread that has left its loop is joined, and a new one runs.
        ended = std::move(m_thread);
        m_running = true;
        m_thread = std::thread([this] { Loop(); });
      }
      m_changed.notify_all();
    }
    if (ended.joinable()) ended.join();
  }
  // Whether the caller is the loop's own thread (running work handed over).
  bool IsCurrentThread() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running && m_thread.get_id() == std::this_thread::get_id();
  }
  // Lets the loop run the work handed over, also work that the work hands
  // over, then joins it.
  void Finish() {
    std::thread thread;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_finishing = true;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return !m_running; });
      m_finishing = false;
      thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_changed.wait(lock, [this] { return !m_work.empty() || m_finishing; });
      if (m_work.empty()) {
        m_running = false;
        m_changed.notify_all();
        return;
      }
      std::function<void()> work = std::move(m_work.front());
      m_work.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_work;
  std::thread m_thread;
  bool m_running = false;
  bool m_finishing = false;
};

OffPipeWorker& Worker() {
  static OffPipeWorker* worker = new OffPipeWorker;
  return *worker;
}

// --- One activity: its semaphore and its current run --------------------------

using MakeRun = std::function<std::unique_ptr<StoppableRun>()>;

// How long a start that came while a run was ending (or beginning) waits
// for that to settle, and how often it looks.
constexpr DWORD kSettleLimitMs = 10000;
constexpr DWORD kSettlePollMs = 20;

class RunSlot {
 public:
  // `announced` (may be empty): whether the pipe's clients have been told
  // of a run that has not ended.
  RunSlot(HANDLE mutex, const char* startRefused, const char* stopIdle, std::function<bool()> announced = nullptr)
      : m_mutex(mutex), m_startRefused(startRefused), m_stopIdle(stopIdle), m_announced(std::move(announced)) {}

  void Start(MakeRun make) {
    if (TakeNow(m_mutex)) {
      LaunchTaken(make);
      return;
    }
    if (!m_announced || m_announced()) {
      wxLogVerbose(m_startRefused);
      return;
    }
    // The semaphore is held, but as the clients know no run goes on: the
    // last one has told them its end and not let go yet (or a new one has
    // not told its start yet). A client that starts a run as soon as it
    // sees the end would be refused for a run it can't see: the start
    // waits for whichever comes first, the semaphore (it then runs next)
    // or a run the clients are told of (it is refused for that one).
    if (Worker().IsCurrentThread()) {
      StartWhenSettled(make);
    } else {
      RunOffPipeThread([this, make] { StartWhenSettled(make); });
    }
  }

  void Stop(const int32_t* reason) {
    std::unique_ptr<StoppableRun> run;
    // Taken now, no run holds it: it goes back once the last run has been
    // waited for and the stop has said there was none.
    const platform::ScopedSemaphoreCount idle = platform::TakeSemaphoreCount(m_mutex, 0);
    if (!idle.Valid()) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        run = std::move(m_run);
      }
      if (run) {
        if (reason) run->SetStopReason(*reason);
        run->Delete();
        return;
      }
      // Someone else holds it (a start under way, or a caller that only
      // tests it): it stays as it is.
      wxLogVerbose(m_stopIdle);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      run = std::move(m_run);
    }
    if (run) run->Wait();
    run.reset();
    wxLogVerbose(m_stopIdle);
  }

  HANDLE Mutex() const { return m_mutex; }

 private:
  // With the semaphore taken.
  void LaunchTaken(const MakeRun& make) {
    std::unique_ptr<StoppableRun> previous;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      previous = std::move(m_run);
    }
    if (previous && previous->IsAlive()) {
      // The previous run released the semaphore but its thread still has
      // its last steps to go: it is waited for, and the new one made, off
      // the caller's thread (the caller may be the pipe thread).
      if (Worker().IsCurrentThread()) {
        previous->Wait();
        Launch(make);
        return;
      }
      std::shared_ptr<StoppableRun> ending(std::move(previous));
      RunOffPipeThread([this, ending, make] {
        ending->Wait();
        Launch(make);
      });
      return;
    }
    previous.reset();
    Launch(make);
  }

  // On the run control's own thread.
  void StartWhenSettled(const MakeRun& make) {
    for (DWORD waited = 0; waited < kSettleLimitMs; waited += kSettlePollMs) {
      if (WaitForSingleObject(m_mutex, kSettlePollMs) == WAIT_OBJECT_0) {
        LaunchTaken(make);
        return;
      }
      if (m_announced()) break;
    }
    wxLogVerbose(m_startRefused);
  }

  void Launch(const MakeRun& make) {
    std::unique_ptr<StoppableRun> run = make ? make() : nullptr;
    // The count the start took: the run's own once it runs (it gives it
    // back at its end), given back here, before a run that failed to start
    // goes, otherwise.
    platform::ScopedSemaphoreCount taken(m_mutex);
    if (!run || run->Create() != wxTHREAD_NO_ERROR || run->Run() != wxTHREAD_NO_ERROR) return;
    taken.Release();
    std::lock_guard<std::mutex> guard(m_lock);
    m_run = std::move(run);
  }

  HANDLE m_mutex;
  const char* m_startRefused;
  const char* m_stopIdle;
  std::function<bool()> m_announced;
  std::mutex m_lock;
  std::unique_ptr<StoppableRun> m_run;
};

// Whether the clients of the pipe have been told that a backup runs: the
// state the broadcast queue has sent them (a run's start sets it, its end
// clears it). Without a queue no client is told anything, and a busy
// semaphore refuses the start as it stands.
bool ClientsToldOfBackup();

struct RunControlState {
  std::mutex lock;  // the makers and the queue
  RunMakers makers = RunMakers::Defaults();
  BroadcastQueue* queue = nullptr;

  RunSlot backup{GetOperationMutex(), service_text::kBackupAlreadyRunning, service_text::kBackupNotRunning,
                 ClientsToldOfBackup};
  RunSlot bandwidthTest{GetBandwidthTestMutex(), service_text::kBandwidthAlreadyRunning,
                        service_text::kBandwidthNotRunning};
  RunSlot vssRestore{GetVssRestoreMutex(), service_text::kVssRestoreAlreadyRunning,
                     service_text::kVssRestoreNotRunning};

  std::mutex restoreLock;
  StoppableRun* restoreAgent = nullptr;

  // Held for a whole start or stop of the file-list build (never by the
  // build itself), so two starts don't interleave.
  std::mutex initVssLock;
  std::unique_ptr<StoppableRun> initVss;
};

RunControlState& State() {
  static RunControlState* state = new RunControlState;
  return *state;
}

RunMakers Makers() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().makers;
}

bool ClientsToldOfBackup() {
  BroadcastQueue* queue = GetRunBroadcastQueue();
  if (!queue) return true;
  const std::unique_ptr<StatePipeMessage> state = queue->GetSnapshotMessage();
  return !state || (state->GetFlags() & (1u << static_cast<uint32_t>(ServiceStateFlag::kBackupRunning))) != 0;
}

}  // namespace

bool g_privilegesHeld = false;

HANDLE GetOperationMutex() {
  static HANDLE mutex = MakeRunMutex();
  return mutex;
}
HANDLE GetRestoreMutex() {
  static HANDLE mutex = MakeRunMutex();
  return mutex;
}
HANDLE GetBandwidthTestMutex() {
  static HANDLE mutex = MakeRunMutex();
  return mutex;
}
HANDLE GetVssRestoreMutex() {
  static HANDLE mutex = MakeRunMutex();
  return mutex;
}

bool IsRunMutexBusy(HANDLE mutex) {
  // A count taken goes back at once: the test takes nothing.
  return !platform::TakeSemaphoreCount(mutex, 0).Valid();
}

RunMakers RunMakers::Defaults() {
  RunMakers makers;
  makers.backup = [](BroadcastQueue* queue, HANDLE mutex, int32_t reason, int32_t argument) {
    auto agent = std::make_unique<BackupAgent>(queue, mutex, reason, argument);
    agent->SetPrivilegesHeld(g_privilegesHeld);
    agent->SetStopVssFileListBuild([] { StopInitVssFiles(); });
    return agent;
  };
  makers.bandwidthTest = [](BroadcastQueue* queue, HANDLE mutex) {
    return std::make_unique<BandwidthTest>(queue, mutex);
  };
  makers.vssRestore = [](int64_t, BroadcastQueue*, HANDLE mutex) {
    return std::make_unique<StandInRun>("VSS restore", mutex);
  };
  makers.initVssFiles = [](bool) { return std::make_unique<StandInRun>("VSS file list", nullptr); };
  return makers;
}

void SetRunMakers(RunMakers makers) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().makers = std::move(makers);
}

void SetRunBroadcastQueue(BroadcastQueue* queue) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().queue = queue;
}

BroadcastQueue* GetRunBroadcastQueue() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().queue;
}

void StartBackup(int32_t reason, int32_t argument) {
  RunSlot& slot = State().backup;
  slot.Start([reason, argument, &slot]() -> std::unique_ptr<StoppableRun> {
    const RunMakers makers = Makers();
    if (!makers.backup) return nullptr;
    return makers.backup(GetRunBroadcastQueue(), slot.Mutex(), reason, argument);
  });
}

void StopBackup(int32_t reason) { State().backup.Stop(&reason); }

void SetRestoreAgent(StoppableRun* agent) {
  std::lock_guard<std::mutex> guard(State().restoreLock);
  State().restoreAgent = agent;
}

StoppableRun* GetRestoreAgent() {
  std::lock_guard<std::mutex> guard(State().restoreLock);
  return State().restoreAgent;
}

void StopRestore(int32_t reason) {
  RunControlState& state = State();
  const HANDLE mutex = GetRestoreMutex();
  // Taken now, no restore holds it: it goes back once the stop has said so.
  const platform::ScopedSemaphoreCount idle = platform::TakeSemaphoreCount(mutex, 0);
  const bool tookIt = idle.Valid();
  StoppableRun* asked = nullptr;
  {
    // The restore run clears the pointer under this lock before it deletes
    // the agent: the agent lives while the lock is held.
    std::lock_guard<std::mutex> guard(state.restoreLock);
    asked = state.restoreAgent;
    if (asked && !tookIt) {
      asked->SetStopReason(reason);
      asked->RequestStop();
    }
  }
  if (!tookIt && asked) {
    // The run releases the semaphore at its end; the count that shows it
    // did goes back at once.
    platform::TakeSemaphoreCount(mutex, INFINITE);
    std::lock_guard<std::mutex> guard(state.restoreLock);
    if (state.restoreAgent == asked) state.restoreAgent = nullptr;
    return;
  }
  wxLogVerbose(service_text::kRestoreNotRunning);
}

void StartBandwidthTest() {
  RunSlot& slot = State().bandwidthTest;
  slot.Start([&slot]() -> std::unique_ptr<StoppableRun> {
    const RunMakers makers = Makers();
    if (!makers.bandwidthTest) return nullptr;
    return makers.bandwidthTest(GetRunBroadcastQueue(), slot.Mutex());
  });
}

void StopBandwidthTest() { State().bandwidthTest.Stop(nullptr); }

void StartVssRestore(int64_t requestId) {
  RunSlot& slot = State().vssRestore;
  slot.Start([requestId, &slot]() -> std::unique_ptr<StoppableRun> {
    const RunMakers makers = Makers();
    if (!makers.vssRestore) return nullptr;
    return makers.vssRestore(requestId, GetRunBroadcastQueue(), slot.Mutex());
  });
}

void StopVssRestore() { State().vssRestore.Stop(nullptr); }

void StartInitVssFiles(bool rescan) {
  RunControlState& state = State();
  std::lock_guard<std::mutex> guard(state.initVssLock);
  if (state.initVss) {
    state.initVss->Delete();
    state.initVss.reset();
  }
  const RunMakers makers = Makers();
  std::unique_ptr<StoppableRun> run = makers.initVssFiles ? makers.initVssFiles(rescan) : nullptr;
  if (!run || run->Create() != wxTHREAD_NO_ERROR || run->Run() != wxTHREAD_NO_ERROR) return;
  state.initVss = std::move(run);
}

void StopInitVssFiles() {
  RunControlState& state = State();
  std::lock_guard<std::mutex> guard(state.initVssLock);
  if (!state.initVss) return;
  state.initVss->Delete();
  state.initVss.reset();
}

void RunOffPipeThread(std::function<void()> work) { Worker().Post(std::move(work)); }

void FinishOffPipeWork() { Worker().Finish(); }

// --- The stand-in run ------------------------------------------------------------

StandInRun::StandInRun(std::string name, HANDLE mutex, DWORD endDelayMs)
    : m_name(std::move(name)), m_mutex(mutex), m_endDelayMs(endDelayMs) {}

StandInRun::~StandInRun() { Delete(); }

WorkerThread::ExitCode StandInRun::Entry() {
  // The count its starter handed it goes back as the run ends.
  const platform::ScopedSemaphoreCount held(m_mutex);
  wxLogVerbose("%s stand-in run started.", m_name);
  while (!TestDestroy()) {
    if (HANDLE stop = GetStopEvent())
      WaitForSingleObject(stop, INFINITE);
    else
      static_cast<void>(InterruptibleSleep(100));  // the loop asks TestDestroy itself
  }
  if (m_endDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_endDelayMs));
  wxLogVerbose("%s stand-in run ended with %d.", m_name, static_cast<int>(GetStopReason()));
  return nullptr;
}
