#include "backup/service/Monitors.h"

std::unique_ptr<ServicePart> CreateNetworkMonitor(BroadcastQueue*) {
  return std::make_unique<WaitingThread>("NlaThread");
}

std::unique_ptr<ServicePart> CreateSessionMonitor() { return std::make_unique<WaitingThread>("SessionMonitor"); }

void StartSessionProcess(DWORD) {}

void RegisterShellNamespace() {}
