// Run control: the process-wide semaphores that let one activity of each
// kind run at a time, and the start and stop of the runs that the pipe
// commands, the scheduler and the stop sequence share.
//
// Each semaphore has a count of 1. A starter takes it with a zero-time wait
// (busy: the wait timed out) and hands it to the run; the run's own thread
// releases it when it ends. The scan lock is the change monitor's
// (GetScanLock in FilterHandler.h).
//
// A stop sets the run's stop reason, asks its thread to stop and waits for
// it, so it may take as long as the run needs to wind down. Code on the
// pipe thread never calls a stop itself: it hands it to RunOffPipeThread,
// and the pipe goes on serving every client meanwhile.
//
// Runs whose work lives elsewhere are made by the makers of RunMakers; a
// made run is a StoppableRun that has not been created yet, and releases
// its semaphore at its end. Until those runs exist the makers give
// StandInRun, which waits for its stop request.
#pragma once

#include "common/foundation/StoppableRun.h"
#include "platform/handles.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class BroadcastQueue;

// SeBackupPrivilege and SeRestorePrivilege are both enabled: the start-up
// sets it, and each backup run is made with it (a run without them ends
// with -25).
extern bool g_privilegesHeld;

// The semaphores. Made on first use and kept for the process's life.
HANDLE GetOperationMutex();
HANDLE GetRestoreMutex();
HANDLE GetBandwidthTestMutex();
HANDLE GetVssRestoreMutex();

// True when the semaphore is held by someone (a zero-time wait would time
// out); takes nothing.
bool IsRunMutexBusy(HANDLE mutex);

// How the runs are made. Reasons of a backup: 1 pipe request, 2 scheduled,
// 3 automatic or retry.
struct RunMakers {
  std::function<std::unique_ptr<StoppableRun>(BroadcastQueue* queue, HANDLE operationMutex, int32_t reason,
                                              int32_t argument)>
      backup;
  std::function<std::unique_ptr<StoppableRun>(BroadcastQueue* queue, HANDLE bandwidthTestMutex)> bandwidthTest;
  std::function<std::unique_ptr<StoppableRun>(int64_t requestId, BroadcastQueue* queue, HANDLE vssRestoreMutex)>
      vssRestore;
  // The VSS file-list build; it takes no semaphore of its own.
  std::function<std::unique_ptr<StoppableRun>(bool rescan)> initVssFiles;

  // The backup run and the bandwidth test; the VSS restore and the VSS
  // file-list build as stand-ins.
  static RunMakers Defaults();
};

// Replaces the makers (the defaults until then). Not while runs start.
void SetRunMakers(RunMakers makers);
// Where the runs broadcast: the pipe server's queue, null while there is
// none.
void SetRunBroadcastQueue(BroadcastQueue* queue);
BroadcastQueue* GetRunBroadcastQueue();

// The backup run. A start while the operation semaphore is held is
// refused ("Attempted to start backup while already running") when the
// pipe's clients have been told of a run that has not ended; otherwise the
// holder is a run that has told its end and not let go yet (or has not
// told its start yet), and the start waits, on the run control's own
// thread, for the semaphore (the run then starts next) or for a run the
// clients are told of (refused then), at most ten seconds.
void StartBackup(int32_t reason, int32_t argument);
// reason: -9 asked by a client, -29 standby, -30 the service's stop.
void StopBackup(int32_t reason);

// The restore run's current RestoreAgent, set by the restore run while
// that agent runs; it clears it (null) before it deletes the agent, so a
// stop never touches an agent that is gone.
void SetRestoreAgent(StoppableRun* agent);
StoppableRun* GetRestoreAgent();
// Sets the current agent's stop reason, asks it to stop and waits until
// the restore mutex is released.
void StopRestore(int32_t reason);

void StartBandwidthTest();
void StopBandwidthTest();

// The system-state (VSS) restore of the request.
void StartVssRestore(int64_t requestId);
void StopVssRestore();

// The VSS file-list build: a start first stops the previous build.
void StartInitVssFiles(bool rescan);
void StopInitVssFiles();

// Runs the work on the run control's own thread, in order, after the work
// handed over before it; the caller does not wait.
void RunOffPipeThread(std::function<void()> work);
// Lets the work handed over so far finish and ends that thread; the stop
// sequence calls it before it stops the runs. Work handed over afterwards
// starts the thread again.
void FinishOffPipeWork();

// The stand-in of a run whose work comes later: it logs its start, waits
// for its stop request, then, after `endDelayMs` (a run winding down),
// releases its semaphore and ends.
class StandInRun : public StoppableRun {
 public:
  StandInRun(std::string name, HANDLE mutex, DWORD endDelayMs = 0);
  ~StandInRun() override;

 protected:
  ExitCode Entry() override;

 private:
  std::string m_name;
  HANDLE m_mutex;
  DWORD m_endDelayMs;
};
