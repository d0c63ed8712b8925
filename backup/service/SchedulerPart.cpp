// The scheduler as a part of the service: the SchedulerThread with its
// LoadCalculator, reading the service's own sources (the clock, the session
// monitor's input, the power line, the network monitor, the power events'
// standby state, the run control's operation mutex and backup start, the
// data server's handshake and the settings).
#include "backup/service/ServicePart.h"

#include "backup/service/LoadCalculator.h"
#include "backup/service/MarnithApp.h"
#include "backup/service/Monitors.h"
#include "backup/service/NlaThread.h"
#include "backup/service/RunControl.h"
#include "backup/service/SchedulerInputs.h"
#include "backup/service/SchedulerThread.h"
#include "backup/service/SessionMonitor.h"

#include <memory>

namespace {

class SessionUserInput : public UserInputSource {
 public:
  explicit SessionUserInput(SessionMonitor* monitor) : m_monitor(monitor) {}
  DWORD GetLastInputTime() override { return ::GetLastInputTime(m_monitor); }

 private:
  SessionMonitor* m_monitor;  // null: the service's own session alone
};

class NlaNetworkState : public SchedulerNetworkState {
 public:
  explicit NlaNetworkState(const NlaThread& monitor) : m_monitor(monitor) {}
  bool HasNetworkConnectivity() override { return m_monitor.IsConnected(); }
  bool HasInternetConnectivity() override { return m_monitor.IsConnectedToInternet(); }

 private:
  const NlaThread& m_monitor;
};

// The values the service control handler keeps on power events.
class ServiceStandbyState : public StandbyState {
 public:
  bool IsStandby() override { return g_standby; }
  void ClearStandby() override { g_standby = false; }
  DWORD GetStandbyTick() override { return g_standbyTick; }
  DWORD GetWakeTick() override { return g_wakeTick; }
};

class RunControlStarter : public BackupStarter {
 public:
  void StartBackup(int32_t reason, int32_t flags) override { ::StartBackup(reason, flags); }
};

// The sources live as long as the part; the thread, which reads them, is
// stopped before they go.
class SchedulerPart : public ServicePart {
 public:
  SchedulerPart(NlaThread* network, SessionMonitor* session)
      : m_userInput(session), m_operationMutex(GetOperationMutex()) {
    if (network) m_network = std::make_unique<NlaNetworkState>(*network);
  }
  ~SchedulerPart() override { Stop(); }

  bool Start() override {
    if (m_thread) return true;
    SchedulerSources sources;
    sources.clock = &m_clock;
    sources.userInput = &m_userInput;
    sources.power = &m_power;
    sources.network = m_network.get();
    sources.standby = &m_standby;
    sources.operationMutex = &m_operationMutex;
    sources.starter = &m_starter;
    sources.servers = &m_servers;
    sources.settings = &m_settings;
    // The calculator's constructor starts its thread; it goes with the
    // scheduler, after the scheduler's own thread.
    auto thread = std::make_unique<SchedulerThread>(std::make_unique<LoadCalculator>(), sources);
    if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) return false;
    m_thread = std::move(thread);
    return true;
  }
  void Stop() override { m_thread.reset(); }

 private:
  SystemSchedulerClock m_clock;
  SessionUserInput m_userInput;
  SystemPowerSource m_power;
  std::unique_ptr<NlaNetworkState> m_network;
  ServiceStandbyState m_standby;
  SemaphoreOperationMutex m_operationMutex;
  RunControlStarter m_starter;
  HandshakeServerReachability m_servers;
  RegistrySchedulerSettings m_settings;
  std::unique_ptr<SchedulerThread> m_thread;
};

}  // namespace

std::unique_ptr<ServicePart> CreateSchedulerThread(ServicePart* networkMonitor, ServicePart* sessionMonitor) {
  return std::make_unique<SchedulerPart>(GetNetworkMonitorThread(networkMonitor), GetSessionMonitor(sessionMonitor));
}
