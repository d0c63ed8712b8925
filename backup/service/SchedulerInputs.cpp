// The production sources of the scheduler's facts (see SchedulerInputs.h).
#include "backup/service/SchedulerInputs.h"

#include "backup/protocol/DataConnection.h"
#include "backup/protocol/ServerConnection.h"
#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "platform/handles.h"
#include "platform/power.h"
#include "platform/scoped.h"
#include "platform/system.h"

wxDateTime SystemSchedulerClock::Now() { return wxDateTime::Now(); }

// Milliseconds in 32 bits, back to 0 after about 49.7 days. Elapsed time therefore has to come
// from unsigned subtraction, which survives the wrap: from 0xFFFFFFFB to 5 gives 10.
DWORD SystemSchedulerClock::TickCount() { return GetTickCount(); }

bool SystemPowerSource::IsOnAcPower() {
  SYSTEM_POWER_STATUS status = {};
  // When the query fails the machine counts as being on AC power.
  if (!GetSystemPowerStatus(&status)) return true;
  // An unknown line status is not AC_LINE_ONLINE, so it answers false like battery power, unlike a
  // failed query.
  return status.ACLineStatus == AC_LINE_ONLINE;
}

// The answer holds only for the moment of the test: a run may take the semaphore right after it,
// so a start still has to take the count itself.
bool SemaphoreOperationMutex::IsBusy() {
  // Busy when the count can't be had now; a count taken only to look is
  // given back at once.
  return !platform::TakeSemaphoreCount(m_semaphore, 0).Valid();
}

bool HandshakeServerReachability::CanReachDataServer() {
  // Local to the call, so each check does a new handshake and none of its state outlives the
  // answer.
  ServerConnection connection;
  SocketClient* socket = nullptr;
  const int32_t result = NegotiateProtocolVersion(connection, socket);
  // Runs whether the handshake succeeded or not; the result was saved before, so closing can't
  // change the answer.
  connection.CloseSocket(connection.dataSocket, true);
  return result == 0;
}

// The leading :: picks the global settings function; without it each of these members would call
// itself without end.
bool RegistrySchedulerSettings::IsConfigured() { return ::IsConfigured(); }
bool RegistrySchedulerSettings::GetSuspend() { return ::GetSuspend(); }
int64_t RegistrySchedulerSettings::GetInterruptedSize() { return ::GetInterruptedSize(); }
int32_t RegistrySchedulerSettings::GetInterruptedRetries() { return ::GetInterruptedRetries(); }
void RegistrySchedulerSettings::SetInterruptedRetries(int32_t retries) { ::SetInterruptedRetries(retries); }
int32_t RegistrySchedulerSettings::GetInterruptedRetryCount() { return ::GetInterruptedRetryCount(); }
bool RegistrySchedulerSettings::IsAutomaticBackupEnabled() { return ::IsAutomaticBackupEnabled(); }
int32_t RegistrySchedulerSettings::GetAutomaticInterval() { return ::GetAutomaticInterval(); }
int64_t RegistrySchedulerSettings::GetAutomaticMinIdle() { return ::GetAutomaticMinIdle(); }
int64_t RegistrySchedulerSettings::GetAutomaticMaxLoad() { return ::GetAutomaticMaxLoad(); }
wxDateTime RegistrySchedulerSettings::GetLastUnscheduledBackup() { return ::GetLastUnscheduledBackup(); }
void RegistrySchedulerSettings::SetLastUnscheduledBackup(const wxDateTime& time) {
  ::SetLastUnscheduledBackup(time);
}
wxDateTime RegistrySchedulerSettings::GetLastScheduledBackup() { return ::GetLastScheduledBackup(); }
void RegistrySchedulerSettings::SetLastScheduledBackup(const wxDateTime& time) { ::SetLastScheduledBackup(time); }
wxDateTime RegistrySchedulerSettings::GetNextScheduledBackup(const wxDateTime& now) {
  // Worked out anew on each call from the stored settings, with nothing cached here, so a changed
  // schedule or last backup time counts from the next call. The current time is the caller's
  // `now`, not a second reading of the clock.
  return ComputeNextScheduledBackup(::GetLastScheduledBackup(), ::GetScheduledTime(), ::GetScheduledInterval(),
                                    ::GetScheduledDay(), now);
}
bool RegistrySchedulerSettings::GetIgnoreNla() { return ::GetIgnoreNla(); }
int32_t RegistrySchedulerSettings::GetProxyType() { return ::GetProxyType(); }
bool RegistrySchedulerSettings::GetBackupOnBattery() { return ::GetBackupOnBattery(); }
