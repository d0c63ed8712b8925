// The scheduler's loop and decision (see SchedulerThread.h).
#include "backup/service/SchedulerThread.h"

#include "backup/service/ServiceLogTexts.h"

#include <wx/log.h>

namespace {

// After a standby, automatic backups wait until the machine has been back
// for this long and someone has used it this recently: a resume that was
// never announced shows only as fresh input long after the standby.
constexpr DWORD kStandbyHoldMs = 300000;
constexpr DWORD kRecentInputMs = 20000;

constexpr int64_t kMsPerMinute = 60000;

// The later of two ticks, modulo 2^32: the one closer before `now`.
DWORD LaterTick(DWORD now, DWORD a, DWORD b) { return now - a <= now - b ? a : b; }

wxDateTime WithoutSeconds(wxDateTime time) {
  time.SetSecond(0);
  time.SetMillisecond(0);
  return time;
}

}  // namespace

SchedulerThread::SchedulerThread(std::unique_ptr<LoadSource> load, const SchedulerSources& sources)
    : m_load(std::move(load)), m_sources(sources) {}

SchedulerThread::~SchedulerThread() {
  if (IsAlive()) Delete();
  m_load.reset();
}

SchedulerThread::ExitCode SchedulerThread::Entry() {
  while (InterruptibleSleep(kWakeIntervalMs)) RunPass();
  return nullptr;
}

void SchedulerThread::RunPass() {
  // The test only looks: the start itself takes the mutex again and
  // refuses when a run started meanwhile.
  if (m_sources.operationMutex->IsBusy()) return;
  int32_t reason = 0;
  if (!ShouldStartBackup(reason)) return;
  if (!NetworkAllowsStart()) return;
  if (!PowerAllowsStart()) return;
  m_sources.starter->StartBackup(reason, 0);
}

bool SchedulerThread::NetworkAllowsStart() {
  SchedulerSettings& settings = *m_sources.settings;
  if (settings.GetIgnoreNla() || !m_sources.network) return true;
  if (m_sources.network->HasInternetConnectivity()) return true;
  if (m_sources.network->HasNetworkConnectivity()) {
    // A configured proxy may reach the servers where no internet shows.
    if (settings.GetProxyType() != 0) return true;
    wxLogWarning(service_text::kNoInternetWarning);
  } else {
    wxLogWarning(service_text::kNoNetworkWarning);
  }
  // The skipped attempt counts as the automatic start: the next one waits a
  // whole interval.
  if (settings.IsAutomaticBackupEnabled()) settings.SetLastUnscheduledBackup(m_sources.clock->Now());
  return false;
}

bool SchedulerThread::PowerAllowsStart() {
  if (m_sources.settings->GetBackupOnBattery() || m_sources.power->IsOnAcPower()) return true;
  wxLogWarning(service_text::kOnBatteryWarning);
  return false;
}

bool SchedulerThread::ShouldStartBackup(int32_t& reason) {
  SchedulerSettings& settings = *m_sources.settings;
  if (m_firstPass) {
    // The first possible start is one more wake later, about 40 s after
    // the service started.
    m_firstPass = false;
    return false;
  }
  if (!settings.IsConfigured()) return false;
  if (!settings.GetSuspend() && settings.GetInterruptedSize() != -1 &&
      settings.GetInterruptedRetries() < settings.GetInterruptedRetryCount()) {
    // A failed handshake leaves the count alone: the retry comes again at
    // the next wake.
    if (m_sources.servers->CanReachDataServer()) {
      reason = kReasonAutomatic;
      settings.SetInterruptedRetries(settings.GetInterruptedRetries() + 1);
      return true;
    }
  }
  if (settings.GetSuspend()) return false;
  if (!settings.IsAutomaticBackupEnabled()) return ScheduledBackupDue(reason);
  return AutomaticBackupDue(reason);
}

bool SchedulerThread::ScheduledBackupDue(int32_t& reason) {
  SchedulerSettings& settings = *m_sources.settings;
  const wxDateTime current = m_sources.clock->Now();
  const wxDateTime now = WithoutSeconds(current);
  if (now != settings.GetNextScheduledBackup(now) || now == settings.GetLastScheduledBackup()) return false;
  settings.SetLastScheduledBackup(current);
  reason = kReasonScheduled;
  return true;
}

bool SchedulerThread::AutomaticBackupDue(int32_t& reason) {
  SchedulerSettings& settings = *m_sources.settings;
  StandbyState& standby = *m_sources.standby;
  const wxDateTime lastStart = settings.GetLastUnscheduledBackup();
  const double load = m_load ? m_load->GetLoadAverage() : 0.0;
  const DWORD lastInput = m_sources.userInput->GetLastInputTime();
  const DWORD tick = m_sources.clock->TickCount();

  if (standby.IsStandby()) {
    if (!(tick - standby.GetStandbyTick() > kStandbyHoldMs && tick - lastInput <= kRecentInputMs)) return false;
    standby.ClearStandby();
  }

  const wxDateTime now = m_sources.clock->Now();
  const int64_t sinceLastMs = (now - lastStart).GetMilliseconds().GetValue();
  if (sinceLastMs >= 0 && sinceLastMs < static_cast<int64_t>(settings.GetAutomaticInterval()) * kMsPerMinute) {
    return false;
  }

  const DWORD idleSeconds = (tick - LaterTick(tick, lastInput, standby.GetWakeTick())) / 1000;
  const int64_t minIdleSeconds = settings.GetAutomaticMinIdle() * 60;
  if (minIdleSeconds != 0 && static_cast<int64_t>(idleSeconds) <= minIdleSeconds) {
    wxLogVerbose(service_text::kIdleSkipped, static_cast<int>(idleSeconds), static_cast<int>(minIdleSeconds));
    return false;
  }

  const int64_t maxLoad = settings.GetAutomaticMaxLoad();
  if (maxLoad != 0 && load >= static_cast<double>(maxLoad)) {
    wxLogVerbose(service_text::kLoadSkipped, load, static_cast<long long>(maxLoad));
    return false;
  }

  settings.SetLastUnscheduledBackup(now);
  reason = kReasonAutomatic;
  return true;
}
