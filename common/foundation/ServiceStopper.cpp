/*
 * Stops named services through one of two interchangeable backends, systemd units or the layer's
 * service control manager, and can start them again later. A stop runs in fixed steps: the name is
 * checked, the manager is opened on first use, the service is opened, asked to stop, then polled
 * while it is stop-pending. Services that reach the stopped state this way are kept open in a
 * list, which the restart walks in the same order. Both backends use the same state numbers, and
 * failures are read from the thread's last error.
 */
#include "common/foundation/ServiceStopper.h"

#include "common/foundation/FoundationLogTexts.h"
#include "common/foundation/WorkerThread.h"
#include "platform/errors.h"
#include "platform/systemd_units.h"

#if __has_include("platform/services.h")
#include "platform/services.h"
#define SERVICE_STOPPER_HAS_LAYER_MANAGER 1
#endif

#include <wx/log.h>

#include <cstdint>

namespace {

// --- systemd ---------------------------------------------------------------

DWORD StateOf(platform::SystemdUnitState state) {
  // A failed unit counts as stopped, so a unit that fails while stopping still ends the wait as a
  // success. Reloading and other states count as running, so they can't be mistaken for a finished
  // stop.
  switch (state) {
    case platform::SystemdUnitState::kInactive:
    case platform::SystemdUnitState::kFailed:
      return ServiceManagerBackend::kStopped;
    case platform::SystemdUnitState::kActivating:
      return ServiceManagerBackend::kStartPending;
    case platform::SystemdUnitState::kDeactivating:
      return ServiceManagerBackend::kStopPending;
    case platform::SystemdUnitState::kActive:
    case platform::SystemdUnitState::kReloading:
    case platform::SystemdUnitState::kOther:
      break;
  }
  return ServiceManagerBackend::kRunning;
}

class SystemdService : public ServiceManagerBackend::Service {
 public:
  explicit SystemdService(std::wstring unit) : m_unit(std::move(unit)) {}

  // Asks for the state first, so a unit already inactive yields ERROR_SERVICE_NOT_ACTIVE and no
  // stop job is sent. After the request a second query fills `state`, which is where StopService
  // starts polling from.
  bool Stop(DWORD& state) override {
    if (!QueryState(state)) return false;
    if (state == ServiceManagerBackend::kStopped) {
      SetLastError(ERROR_SERVICE_NOT_ACTIVE);
      return false;
    }
    if (platform::StopSystemdUnit(m_unit) != ERROR_SUCCESS) return false;
    return QueryState(state);
  }
  bool QueryState(DWORD& state) override {
    platform::SystemdUnitState unitState;
    if (platform::QuerySystemdUnit(m_unit, &unitState) != ERROR_SUCCESS) return false;
    state = StateOf(unitState);
    return true;
  }
  bool Start() override { return platform::StartSystemdUnit(m_unit) == ERROR_SUCCESS; }

 private:
  std::wstring m_unit;
};

class SystemdBackend : public ServiceManagerBackend {
 public:
  bool Open() override { return platform::ConnectSystemd() == ERROR_SUCCESS; }
  std::unique_ptr<Service> OpenService(const wxString& name) override {
    const std::wstring unit = platform::SystemdServiceUnit(name.ToStdWstring());
    if (unit.empty()) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
    platform::SystemdUnitState state;
    // The query is what detects a missing unit: a SystemdService holds just a name, so without it
    // the failure would only show at the stop.
    if (platform::QuerySystemdUnit(unit, &state) != ERROR_SUCCESS) return nullptr;
    return std::make_unique<SystemdService>(unit);
  }
};

// --- The layer's service control manager ----------------------------------

#ifdef SERVICE_STOPPER_HAS_LAYER_MANAGER

class LayerService : public ServiceManagerBackend::Service {
 public:
  explicit LayerService(SC_HANDLE service) : m_service(service) {}
  ~LayerService() override { CloseServiceHandle(m_service); }

  bool Stop(DWORD& state) override {
    SERVICE_STATUS status{};
    if (!ControlService(m_service, SERVICE_CONTROL_STOP, &status)) return false;
    state = status.dwCurrentState;
    return true;
  }
  bool QueryState(DWORD& state) override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(m_service, &status)) return false;
    state = status.dwCurrentState;
    return true;
  }
  bool Start() override { return StartServiceW(m_service, 0, nullptr) != FALSE; }

 private:
  SC_HANDLE m_service;
};

class LayerBackend : public ServiceManagerBackend {
 public:
  ~LayerBackend() override {
    if (m_manager) CloseServiceHandle(m_manager);
  }
  // ServiceStopper calls this again only after a failure, when m_manager is null, so no open
  // handle is overwritten.
  bool Open() override {
    m_manager = OpenSCManagerW(nullptr, nullptr, 0x80000000u);
    return m_manager != nullptr;
  }
  std::unique_ptr<Service> OpenService(const wxString& name) override {
    SC_HANDLE service =
        OpenServiceW(m_manager, name.wc_str(), SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) return nullptr;
    return std::make_unique<LayerService>(service);
  }

 private:
  SC_HANDLE m_manager = nullptr;
};

#else

// Until the layer has its service control manager, no manager is reached.
class LayerBackend : public ServiceManagerBackend {
 public:
  bool Open() override {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  std::unique_ptr<Service> OpenService(const wxString&) override {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
};

#endif

}  // namespace

std::unique_ptr<ServiceManagerBackend> CreateSystemdServiceManagerBackend() {
  return std::make_unique<SystemdBackend>();
}

std::unique_ptr<ServiceManagerBackend> CreateMachineServiceManagerBackend() {
  if (platform::SystemdRuns()) return CreateSystemdServiceManagerBackend();
  return std::make_unique<LayerBackend>();
}

bool IsAcceptableServiceName(const wxString& name) {
  return !platform::SystemdServiceUnit(name.ToStdWstring()).empty();
}

ServiceStopper::ServiceStopper(bool restartOnDestruction, std::unique_ptr<ServiceManagerBackend> backend)
    : m_backend(std::move(backend)), m_restart(restartOnDestruction) {}

ServiceStopper::~ServiceStopper() {
  // A destructor has no one to tell: a failed restart is logged.
  if (m_restart) static_cast<void>(RestartStoppedServices());
  // Service handles close before the manager they were opened from.
  m_stopped.clear();
  m_backend.reset();
}

bool ServiceStopper::StopService(const wxString& name, DWORD timeoutMs) {
  if (!IsAcceptableServiceName(name)) {
    wxLogError(foundation_text::kServiceOpenFailed, name, static_cast<int>(ERROR_INVALID_NAME));
    return false;
  }
  // The flag is set only after a success, so a failed open is tried again by the next call.
  if (!m_managerOpen) {
    if (!m_backend->Open()) {
      wxLogError(foundation_text::kServiceManagerOpenFailed, name, static_cast<int>(GetLastError()));
      return false;
    }
    m_managerOpen = true;
  }
  std::unique_ptr<ServiceManagerBackend::Service> service = m_backend->OpenService(name);
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    wxLogError(foundation_text::kServiceOpenFailed, name, static_cast<int>(error));
    return false;
  }
  DWORD state = 0;
  if (!service->Stop(state)) {
    const DWORD error = GetLastError();
    service.reset();
    if (error == ERROR_SERVICE_NOT_ACTIVE) return true;
    wxLogError(foundation_text::kServiceStopFailed, name, static_cast<int>(error));
    return false;
  }
  // Signed and wider than DWORD, so it can drop below zero instead of wrapping. With 1000 ms the
  // polls start at 1000, 750, 500, 250 and 0 left; at -250 the wait gives up, after about 1250 ms.
  // A timeout of 0 still allows one poll.
  int64_t remaining = timeoutMs;
  while (state == ServiceManagerBackend::kStopPending) {
    const DWORD lastError = GetLastError();
    if (remaining < 0 || !InterruptibleSleep(kPollMs)) {
      wxLogError(foundation_text::kServiceStopTimedOut, name, static_cast<int>(state), static_cast<int>(lastError));
      return false;
    }
    // Both backends leave `state` alone when a query fails, so it is still stop-pending after the
    // break and the call ends in the would-not-stop error.
    const bool queried = service->QueryState(state);
    remaining -= kPollMs;
    if (!queried) break;
  }
  // Only a service seen to stop here is remembered; those missing or already inactive returned
  // earlier, so a restart won't start something that was not running.
  if (state == ServiceManagerBackend::kStopped) {
    m_stopped.push_back(std::move(service));
    return true;
  }
  wxLogError(foundation_text::kServiceWouldNotStop, name, static_cast<int>(state), static_cast<int>(GetLastError()));
  return false;
}

bool ServiceStopper::RestartStoppedServices() {
  bool all = true;
  // The list is not cleared: an explicit call followed by destruction with m_restart set asks each
  // service to start twice. A failure does not end the loop.
  for (const auto& service : m_stopped) {
    if (!service->Start()) {
      wxLogWarning(foundation_text::kServiceRestartFailed, static_cast<int>(GetLastError()));
      all = false;
    }
  }
  return all;
}
