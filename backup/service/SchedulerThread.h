// The scheduler: a thread that wakes every 20 seconds and decides whether
// the service starts a backup run on its own. A scheduled backup starts in
// the configured minute (reason 2); an automatic one once the interval since
// the last automatic start has passed, the user has been idle long enough
// and the processor is not busy (reason 3); an interrupted backup is
// retried while retries are left and the data server answers (reason 3).
// A start is then still skipped, with a warning, when the network monitor
// sees neither internet nor (without a proxy) any network, or when the
// machine runs on battery and backups on battery are off.
//
// Every fact comes through SchedulerSources (SchedulerInputs.h), so one
// pass of the decision can be run without the thread and without waiting.
#pragma once

#include "backup/service/SchedulerInputs.h"
#include "common/foundation/WorkerThread.h"

#include <cstdint>
#include <memory>

// The scheduler's sources; none is owned. `network` is null when the
// service has no network monitor, and the network test is then left out.
struct SchedulerSources {
  SchedulerClock* clock = nullptr;
  UserInputSource* userInput = nullptr;
  PowerSource* power = nullptr;
  SchedulerNetworkState* network = nullptr;
  StandbyState* standby = nullptr;
  OperationMutex* operationMutex = nullptr;
  BackupStarter* starter = nullptr;
  ServerReachability* servers = nullptr;
  SchedulerSettings* settings = nullptr;
};

class SchedulerThread : public WorkerThread {
 public:
  static constexpr DWORD kWakeIntervalMs = 20000;
  static constexpr int32_t kReasonScheduled = 2;
  static constexpr int32_t kReasonAutomatic = 3;  // also the retry of an interrupted backup

  // Owns the load source (the LoadCalculator), which goes with the
  // scheduler. The first pass never starts anything.
  SchedulerThread(std::unique_ptr<LoadSource> load, const SchedulerSources& sources);
  // Stops the thread and waits for it, then the load source.
  ~SchedulerThread() override;

  // One wake of the loop after its sleep: nothing while a run holds the
  // operation mutex; otherwise the decision, the network and power tests
  // and the start.
  void RunPass();

  // The decision alone: true with the reason when a backup is due. Stores
  // the start time it decides on (and counts a retry).
  bool ShouldStartBackup(int32_t& reason);

 protected:
  ExitCode Entry() override;

 private:
  bool NetworkAllowsStart();
  bool PowerAllowsStart();
  bool ScheduledBackupDue(int32_t& reason);
  bool AutomaticBackupDue(int32_t& reason);

  std::unique_ptr<LoadSource> m_load;
  SchedulerSources m_sources;
  bool m_firstPass = true;
};
