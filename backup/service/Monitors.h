// The service's monitors as the start-up and the stop sequence reach them:
// the network monitor (NlaThread), the session monitor, and the shell
// namespace registration the start-up renews. Monitors.cpp holds the
// stand-ins until the monitors themselves are built: threads that wait for
// their stop request, and a registration that changes nothing.
#pragma once

#include "backup/service/ServicePart.h"
#include "platform/types.h"

#include <memory>

class BroadcastQueue;
class NlaThread;
class SessionMonitor;

// The NlaThread, both connectivity flags false at first; it broadcasts its
// changes through the pipe thread's queue (null when there is none).
std::unique_ptr<ServicePart> CreateNetworkMonitor(BroadcastQueue* broadcasts);
// The SessionMonitor; its Stop closes its handles and its view.
std::unique_ptr<ServicePart> CreateSessionMonitor();
// The monitors these parts hold, for the scheduler: null for any other
// part, and for one that is not running.
NlaThread* GetNetworkMonitorThread(ServicePart* part);
SessionMonitor* GetSessionMonitor(ServicePart* part);
// A user logged on to the session: the session monitor starts its process
// there (SessionMonitor::StartSessionProcess).
void StartSessionProcess(DWORD sessionId);
// The start-up's update of the shell namespace registration
// (UpdateShellNamespaceRegistration).
void RegisterShellNamespace();
