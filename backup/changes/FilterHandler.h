// The service's worker that keeps the change journal up to date from the
// change monitor's log.
//
// One pass (FilterHandler::ProcessLog) asks the monitor for its last error,
// rotates its log, parses the closed logs in order into the journal, deletes
// them, and counts failures. When the monitor may have lost changes (a
// start without a clean shutdown, a failed rotation or parse), the pass
// runs the file-state recovery at once, or, from the tenth failure in a row
// and when the device is missing, schedules it (state recoverfilestates)
// for the next pass that succeeds.
//
// The thread runs a pass every 10 seconds unless someone holds the scan
// lock (it then skips the turn), and when a requester asks for one
// (RequestPass). Other threads that already hold the scan lock run passes
// themselves with ProcessLog(false, ...).
//
// There is one handler per service process: the start-up makes it, Start
// runs its thread, Stop ends it (a pass under way is completed first).
#pragma once

#include "common/foundation/WorkerThread.h"
#include "common/state/SqliteManifest.h"
#include "platform/handles.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

// The process-wide scan lock: whoever holds it may scan the file system or
// process the log. A one-count semaphore, made on first use.
HANDLE GetScanLock();

// The generic pipe codes a requester reports around a wait for a recovery.
constexpr int32_t kRecoveryWaitStarted = 68;
constexpr int32_t kRecoveryWaitEnded = 69;

// The recoveries a pass runs (FileStateRecovery.h by default); a test may
// put its own in place of the real ones.
class FilterRecovery {
 public:
  virtual ~FilterRecovery() = default;
  // Each takes one manifest reference of its own when it uses the
  // manifest; none may be given.
  virtual void RecoverByBlindTimestamp(int64_t blindTime, SqliteManifest* manifest) = 0;
  virtual void RecoverAllFileStates(SqliteManifest* manifest) = 0;
  // The manifest to recover with; false (after rebasing everything) when
  // there is none.
  [[nodiscard]] virtual bool OpenManifestForRecovery(SqliteManifestRef& manifest) = 0;
};

class FilterHandler : public WorkerThread {
 public:
  FilterHandler();
  ~FilterHandler() override;

  // Creates and runs the thread; false when it could not be started.
  [[nodiscard]] bool Start();
  // Asks the thread to stop and waits for it.
  void Stop();

  // One pass on the process's handler. takeScanLock false: the caller holds
  // the scan lock already. The manifest (may be null) is used only for a
  // recovery of this pass. Returns the pass result (ChangesResults.h).
  [[nodiscard]] static int32_t ProcessLog(bool takeScanLock, SqliteManifest* manifest);

  // Asks the thread for a pass and waits for its result, then for a
  // recovery it started. stopEvent ends the wait with -9; notify (may be
  // empty) is told kRecoveryWaitStarted and kRecoveryWaitEnded around each
  // wait for a recovery.
  [[nodiscard]] int32_t RequestPass(HANDLE stopEvent, SqliteManifest* manifest,
                                    const std::function<void(int32_t)>& notify);

  // The handler of the process; null when there is none.
  static FilterHandler* Instance();

  // Tests: the recovery the passes use (null: the real one), the thread's
  // timer period.
  static void SetRecoveryForTesting(FilterRecovery* recovery);
  void SetTimerPeriodForTesting(DWORD milliseconds) { m_timerPeriod = milliseconds; }
  // What the thread runs at its start to hand the monitor its rule files
  // (by default SetFilterRulesFromConfiguration).
  void SetRuleFilesWriterForTesting(std::function<void()> writer) { m_writeRuleFiles = std::move(writer); }

  // The monitor's version as the thread read it at its start.
  static int64_t GetFilterVersion();
  // Consecutive failed passes.
  static int32_t GetConsecutiveFailures();
  // The file time at which this process's last recovery of file states
  // began (0: none yet). The recovery looks only at files backed up by
  // then; a run that read a file before it must not record that file as
  // backed up, or a change the monitor missed after the read is lost.
  static int64_t GetLastRecoveryStart();
  // Puts the counters back to a fresh process's (tests).
  static void ResetCountersForTesting();

  int32_t GetLastResult() const { return m_lastResult.load(); }

 protected:
  ExitCode Entry() override;

 private:
  // A pass; the handler's events are set and cleared when there is one.
  [[nodiscard]] static int32_t Pass(FilterHandler* self, bool takeScanLock, SqliteManifest* manifest);
  // Runs one recovery between the recovery events.
  static void RunRecovery(FilterHandler* self, const std::function<void()>& recover);

  HANDLE m_wakeEvent = nullptr;
  SqliteManifest* m_pendingManifest = nullptr;  // one reference, owned
  HANDLE m_recoveryRunningEvent = nullptr;
  HANDLE m_passDoneEvent = nullptr;
  HANDLE m_recoveryDoneEvent = nullptr;
  std::atomic<int32_t> m_lastResult{0};
  DWORD m_timerPeriod = 10000;
  std::function<void()> m_writeRuleFiles;
};

// One rotation of the monitor's log and the parse of every closed log into
// the journal. blindTime receives -1 or the time of the earliest start
// without a clean shutdown before it.
[[nodiscard]] int32_t RotateAndParseLogs(int64_t& blindTime, bool shutdownSeen);

// The turn of the monitor's 32-bit version answer into the 64-bit layout;
// 64-bit answers pass unchanged.
int64_t WidenFilterVersion(int64_t version);
