// The service's application object: its start-up (OnInit) and its stop
// sequence (Shutdown), and the process-wide values of the service's life.
//
// The start-up's order is fixed, each step relying on those before it: the
// Reed-Solomon coder, the sealed-image check (a sealed image starts nothing
// else), the start line, the priority, the backup and restore privileges,
// the volume table, temporary directories and sockets, the state database
// (the start ends when it can't be prepared), the VSS file list when
// open-file backup is configured, the shell namespace registration, then the
// threads FilterHandler, PipeServerThread, NlaThread, SessionMonitor,
// SchedulerThread with its LoadCalculator, and RestoresThread. The stop
// ends the producers (scheduler, pipe) before the runs and deletes each
// thread by asking it to stop and waiting for it.
#pragma once

#include "backup/service/ServicePart.h"
#include "platform/handles.h"

#include <wx/app.h>

#include <functional>
#include <memory>

class BroadcastQueue;
class CommandDispatcher;
class PipeServerThread;

// Set by OnInit while the Windows image awaits its out-of-box setup: the
// stop then only releases what DllWinMain made, and the control handler
// ignores power and session events.
extern bool g_installationSealed;
// The machine is in standby, with the ticks of its last standby and wake.
extern bool g_standby;
extern DWORD g_standbyTick;
extern DWORD g_wakeTick;

// What the start-up makes and the stop ends, replaceable by tests. The
// defaults are the service's own parts.
struct ServiceComponents {
  std::function<std::unique_ptr<ServicePart>()> createFilterHandler;
  // The pipe server part and the queue its clients' broadcasts go through.
  std::function<std::unique_ptr<ServicePart>()> createPipeServer;
  std::function<std::unique_ptr<ServicePart>(BroadcastQueue*)> createNetworkMonitor;
  std::function<std::unique_ptr<ServicePart>()> createSessionMonitor;
  // The scheduler, reading the network and session monitors' parts (either
  // may be null).
  std::function<std::unique_ptr<ServicePart>(ServicePart* networkMonitor, ServicePart* sessionMonitor)>
      createScheduler;
  // The restores thread, broadcasting through the pipe server's queue.
  std::function<std::unique_ptr<ServicePart>(BroadcastQueue*)> createRestoresThread;
  std::function<void(bool rescan)> startInitVssFiles;
  std::function<void()> stopInitVssFiles;
  std::function<void()> registerShellNamespace;
  // The run control's work still under way, the account threads, then
  // StopBackup, StopRestore (with the reason), StopBandwidthTest and
  // StopVssRestore.
  std::function<void(int reason)> stopRuns;
  // The releases every stop ends with: the settings sections, the branding
  // module.
  std::function<void()> releaseProcessState;

  static ServiceComponents Defaults();
};

// The pipe server as a part of the service: its thread starts with two
// waiting instances and hands every message to the command dispatcher; its
// stop ends the completion-port engine and waits for the thread; the object
// itself goes later, once the runs have stopped.
class PipeServerPart : public ServicePart {
 public:
  PipeServerPart();
  ~PipeServerPart() override;
  [[nodiscard]] bool Start() override;
  void Stop() override;
  BroadcastQueue* GetBroadcastQueue();

 private:
  std::unique_ptr<CommandDispatcher> m_dispatcher;
  std::unique_ptr<PipeServerThread> m_thread;
};

class MarnithApp : public wxAppConsole {
 public:
  MarnithApp();
  explicit MarnithApp(ServiceComponents components);
  ~MarnithApp() override;

  // The start-up; false makes the service stop.
  [[nodiscard]] bool OnInit() override;
  // The stop sequence (reason -30 for the runs).
  void Shutdown();
  // Command 51: under the application lock, the restores thread works
  // through the queue (woken when it runs, made anew when it has ended).
  void RunRestores();

  // The application object of the process, null before the framework made
  // it.
  static MarnithApp* Get();

 private:
  bool IsImageSealed();
  [[nodiscard]] bool CheckSealedImage();
  void EnablePrivileges();
  void StartThreads();

  ServiceComponents m_components;
  CRITICAL_SECTION m_lock;  // the application lock: guards m_restoresThread
  std::unique_ptr<ServicePart> m_restoresThread;
  std::unique_ptr<ServicePart> m_pipeServer;
  BroadcastQueue* m_broadcasts = nullptr;
  std::unique_ptr<ServicePart> m_networkMonitor;
  std::unique_ptr<ServicePart> m_sessionMonitor;
  std::unique_ptr<ServicePart> m_filterHandler;
  std::unique_ptr<ServicePart> m_scheduler;
  bool m_socketsStarted = false;
};
