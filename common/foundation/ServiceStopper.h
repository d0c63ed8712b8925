// Stops services by name, waits for each to stop, remembers the ones it
// actually stopped and, when asked at construction, starts them again when
// it goes out of scope.
//
// The services are the machine's service manager's: systemd's units where
// systemd runs, else the layer's service control manager. Names often come
// from outside (the services a writer names), so a name is checked before
// anything is asked: one that can't be a unit name (see
// platform/systemd_units.h) is refused as an open failure with
// ERROR_INVALID_NAME, whichever manager runs.
#pragma once

#include "platform/types.h"

#include <wx/string.h>

#include <memory>
#include <vector>

// What the stopper asks of a service manager.
class ServiceManagerBackend {
 public:
  // The states a service reports, with the service control manager's
  // numbers.
  static constexpr DWORD kStopped = 1;
  static constexpr DWORD kStartPending = 2;
  static constexpr DWORD kStopPending = 3;
  static constexpr DWORD kRunning = 4;

  // One open service; closed with the object.
  class Service {
   public:
    virtual ~Service() = default;
    // Sends the stop request; the state the service then reports. False
    // with the last error (ERROR_SERVICE_NOT_ACTIVE: it was not running).
    [[nodiscard]] virtual bool Stop(DWORD& state) = 0;
    [[nodiscard]] virtual bool QueryState(DWORD& state) = 0;
    // Starts the service without arguments.
    [[nodiscard]] virtual bool Start() = 0;
  };

  virtual ~ServiceManagerBackend() = default;
  // Reaches the manager (read access); false with the last error.
  [[nodiscard]] virtual bool Open() = 0;
  // Opens the service for stop, start and status queries; null with the
  // last error (ERROR_SERVICE_DOES_NOT_EXIST when it is not installed).
  virtual std::unique_ptr<Service> OpenService(const wxString& name) = 0;
};

// The machine's service manager: systemd's where systemd runs, else the
// layer's.
std::unique_ptr<ServiceManagerBackend> CreateMachineServiceManagerBackend();
// systemd's manager on the system bus, whether or not it runs.
std::unique_ptr<ServiceManagerBackend> CreateSystemdServiceManagerBackend();

// Whether a service name may be passed to a service manager at all.
bool IsAcceptableServiceName(const wxString& name);

class ServiceStopper {
 public:
  // Polls of a service that stops take this long each.
  static constexpr DWORD kPollMs = 250;

  explicit ServiceStopper(bool restartOnDestruction,
                          std::unique_ptr<ServiceManagerBackend> backend = CreateMachineServiceManagerBackend());
  ~ServiceStopper();
  ServiceStopper(const ServiceStopper&) = delete;
  ServiceStopper& operator=(const ServiceStopper&) = delete;

  // True when the service is stopped afterwards, or is not installed, or
  // was not running. A stop request of the calling worker thread ends the
  // wait as a time-out.
  [[nodiscard]] bool StopService(const wxString& name, DWORD timeoutMs);
  // Starts every service this object stopped, in order; true when all
  // started.
  [[nodiscard]] bool RestartStoppedServices();

 private:
  std::unique_ptr<ServiceManagerBackend> m_backend;
  bool m_managerOpen = false;
  std::vector<std::unique_ptr<ServiceManagerBackend::Service>> m_stopped;
  bool m_restart;
};
