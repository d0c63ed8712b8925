// What the scheduler decides on, each fact behind a small interface of its
// own, so that the decision can be driven case by case without waiting:
// the clock, the user's last input, the processor load, the power line,
// the network monitor, the standby state the power events keep, the
// operation mutex, the schedule's settings, the server handshake of an
// interrupted backup's retry, and the start of a backup itself.
//
// The production implementations here are the simple ones (the real clock,
// the power line, the operation mutex as a semaphore, the settings'
// accessors, the handshake over a fresh ServerConnection); the user input,
// the network monitor, the standby state and the start of a backup are the
// service's, which connects them when it creates the scheduler.
#pragma once

#include "platform/types.h"

#include <wx/datetime.h>

#include <cstdint>

// The local date-time and the tick count (GetTickCount).
class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;
  virtual wxDateTime Now() = 0;
  virtual DWORD TickCount() = 0;
};

class SystemSchedulerClock : public SchedulerClock {
 public:
  wxDateTime Now() override;
  DWORD TickCount() override;
};

// The tick of the last keyboard or mouse input of any interactive user
// (the session monitor's MarnithApp::GetLastInputTime).
class UserInputSource {
 public:
  virtual ~UserInputSource() = default;
  virtual DWORD GetLastInputTime() = 0;
};

// The processor's one-minute load average in percent (LoadCalculator).
class LoadSource {
 public:
  virtual ~LoadSource() = default;
  virtual double GetLoadAverage() = 0;
};

// Whether the machine runs on mains power.
class PowerSource {
 public:
  virtual ~PowerSource() = default;
  virtual bool IsOnAcPower() = 0;
};

// GetSystemPowerStatus: a failure counts as mains power, as does an AC line
// status of 1 (online); every other status does not.
class SystemPowerSource : public PowerSource {
 public:
  bool IsOnAcPower() override;
};

// The network monitor's two facts (NlaThread).
class SchedulerNetworkState {
 public:
  virtual ~SchedulerNetworkState() = default;
  virtual bool HasNetworkConnectivity() = 0;
  virtual bool HasInternetConnectivity() = 0;
};

// The standby flag and the standby and wake ticks, written by the service's
// power-event handling and read by the scheduler. The scheduler clears the
// flag itself when a resume was never announced.
class StandbyState {
 public:
  virtual ~StandbyState() = default;
  virtual bool IsStandby() = 0;
  virtual void ClearStandby() = 0;
  virtual DWORD GetStandbyTick() = 0;
  virtual DWORD GetWakeTick() = 0;
};

// The operation mutex, only looked at: busy while a run holds it.
class OperationMutex {
 public:
  virtual ~OperationMutex() = default;
  virtual bool IsBusy() = 0;
};

// The run control's semaphore of count 1: taken with a zero-time wait and
// released again at once. The handle stays the caller's.
class SemaphoreOperationMutex : public OperationMutex {
 public:
  explicit SemaphoreOperationMutex(HANDLE semaphore) : m_semaphore(semaphore) {}
  bool IsBusy() override;

 private:
  HANDLE m_semaphore;
};

// The start of a backup run (the run control's StartBackup), which takes the
// operation mutex itself and refuses when a run started meanwhile.
class BackupStarter {
 public:
  virtual ~BackupStarter() = default;
  virtual void StartBackup(int32_t reason, int32_t flags) = 0;
};

// Whether the backup servers can be reached for the retry of an interrupted
// backup.
class ServerReachability {
 public:
  virtual ~ServerReachability() = default;
  virtual bool CanReachDataServer() = 0;
};

// A fresh ServerConnection, the data connection's version handshake, and the
// data socket closed again: true when the handshake succeeded.
class HandshakeServerReachability : public ServerReachability {
 public:
  bool CanReachDataServer() override;
};

// The settings the scheduler reads and the start times it stores.
class SchedulerSettings {
 public:
  virtual ~SchedulerSettings() = default;
  virtual bool IsConfigured() = 0;                  // state.configured
  virtual bool GetSuspend() = 0;                    // options.suspend
  virtual int64_t GetInterruptedSize() = 0;         // state.interruptedsize
  virtual int32_t GetInterruptedRetries() = 0;      // state.interruptedretries
  virtual void SetInterruptedRetries(int32_t) = 0;
  virtual int32_t GetInterruptedRetryCount() = 0;   // options.interruptedretrycount
  virtual bool IsAutomaticBackupEnabled() = 0;      // scheduling.automatic
  virtual int32_t GetAutomaticInterval() = 0;       // scheduling.automatic_interval, minutes
  virtual int64_t GetAutomaticMinIdle() = 0;        // scheduling.automatic_min_idle, minutes
  virtual int64_t GetAutomaticMaxLoad() = 0;        // scheduling.automatic_max_load, percent
  virtual wxDateTime GetLastUnscheduledBackup() = 0;
  virtual void SetLastUnscheduledBackup(const wxDateTime&) = 0;
  virtual wxDateTime GetLastScheduledBackup() = 0;
  virtual void SetLastScheduledBackup(const wxDateTime&) = 0;
  // The next scheduled minute as seen at `now` (seconds 0).
  virtual wxDateTime GetNextScheduledBackup(const wxDateTime& now) = 0;
  virtual bool GetIgnoreNla() = 0;                  // options.ignorenla
  virtual int32_t GetProxyType() = 0;               // options.proxytype
  virtual bool GetBackupOnBattery() = 0;            // options.backuponbattery
};

// The settings' own accessors; the options, scheduling and state groups
// must be initialised.
class RegistrySchedulerSettings : public SchedulerSettings {
 public:
  bool IsConfigured() override;
  bool GetSuspend() override;
  int64_t GetInterruptedSize() override;
  int32_t GetInterruptedRetries() override;
  void SetInterruptedRetries(int32_t retries) override;
  int32_t GetInterruptedRetryCount() override;
  bool IsAutomaticBackupEnabled() override;
  int32_t GetAutomaticInterval() override;
  int64_t GetAutomaticMinIdle() override;
  int64_t GetAutomaticMaxLoad() override;
  wxDateTime GetLastUnscheduledBackup() override;
  void SetLastUnscheduledBackup(const wxDateTime& time) override;
  wxDateTime GetLastScheduledBackup() override;
  void SetLastScheduledBackup(const wxDateTime& time) override;
  wxDateTime GetNextScheduledBackup(const wxDateTime& now) override;
  bool GetIgnoreNla() override;
  int32_t GetProxyType() override;
  bool GetBackupOnBattery() override;
};
