#include "backup/service/Monitors.h"

#include "backup/service/NlaThread.h"
#include "backup/service/SessionMonitor.h"
#include "common/settings/ShellNamespaceRegistration.h"

namespace {

// The network monitor's thread, broadcasting each change to the pipe's
// clients. Without a broadcast queue there is nobody to tell.
class NetworkMonitorPart : public ServicePart {
 public:
  explicit NetworkMonitorPart(BroadcastQueue* broadcasts) : m_broadcasts(broadcasts) {}

  bool Start() override {
    if (!m_broadcasts) return false;
    m_thread = std::make_unique<NlaThread>(*m_broadcasts);
    return m_thread->Create() == wxTHREAD_NO_ERROR && m_thread->Run() == wxTHREAD_NO_ERROR;
  }
  void Stop() override {
    if (m_thread && m_thread->IsAlive()) m_thread->Delete();
  }
  NlaThread* GetThread() { return m_thread && m_thread->IsAlive() ? m_thread.get() : nullptr; }

 private:
  BroadcastQueue* m_broadcasts;
  std::unique_ptr<NlaThread> m_thread;
};

// The session monitor has no thread of its own: it asks logind on each call.
class SessionMonitorPart : public ServicePart {
 public:
  bool Start() override {
    m_monitor = std::make_unique<SessionMonitor>();
    return true;
  }
  void Stop() override { m_monitor.reset(); }
  SessionMonitor* GetMonitor() { return m_monitor.get(); }

 private:
  std::unique_ptr<SessionMonitor> m_monitor;
};

}  // namespace

std::unique_ptr<ServicePart> CreateNetworkMonitor(BroadcastQueue* broadcasts) {
  return std::make_unique<NetworkMonitorPart>(broadcasts);
}

std::unique_ptr<ServicePart> CreateSessionMonitor() { return std::make_unique<SessionMonitorPart>(); }

NlaThread* GetNetworkMonitorThread(ServicePart* part) {
  auto* network = dynamic_cast<NetworkMonitorPart*>(part);
  return network ? network->GetThread() : nullptr;
}

SessionMonitor* GetSessionMonitor(ServicePart* part) {
  auto* session = dynamic_cast<SessionMonitorPart*>(part);
  return session ? session->GetMonitor() : nullptr;
}

// logind keeps every session's input, so no process is started per session.
void StartSessionProcess(DWORD) {}

void RegisterShellNamespace() { UpdateShellNamespaceRegistration(); }
