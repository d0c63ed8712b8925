#include "common/foundation/ServiceStopper.h"

#include "common/testing/CapturingLog.h"
#include "common/testing/LambdaWorker.h"
#include "common/testing/WaitFor.h"
#include "platform/errors.h"
#include "platform/testing/FakeSystemd.h"
#include "platform/testing/RequireRoot.h"
#include "platform/testing/PrivateSystemBus.h"

#if __has_include("platform/services.h") && defined(STOPPABLE_SERVICE_PATH)
// The layer tests need both the services header and the path of a test service; without either
// they are left out and the rest still builds.
#define STOPPER_HAS_LAYER_MANAGER 1
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/services.h"
#include "platform/testing/ChildProcess.h"
#endif

#include <gtest/gtest.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace service_stopper_tests {

using testing_support::CapturingLog;
using State = DWORD;

// A service manager whose services the test describes: each has a state,
// and a stop that leaves it stop-pending for some polls (or forever); the
// manager counts what was asked.
struct FakeService {
  State state = ServiceManagerBackend::kRunning;
  int pendingPolls = 0;       // polls that still answer stop-pending after the stop
  // Takes precedence over pendingPolls: no number of polls ends the wait.
  bool pendingForever = false;
  DWORD stopError = ERROR_SUCCESS;
  DWORD startError = ERROR_SUCCESS;
  int stops = 0;
  int starts = 0;
  int queries = 0;
};

// Owned by the fixture and only referred to by backends and handles, so its counts outlive each
// stopper and can be read after a destructor has restarted services.
struct FakeManager {
  std::map<std::wstring, FakeService> services;
  int opens = 0;
  DWORD openError = ERROR_SUCCESS;
  std::vector<std::wstring> serviceOpens;
  std::vector<std::wstring> startOrder;
};

class FakeBackend : public ServiceManagerBackend {
 public:
  explicit FakeBackend(FakeManager& manager) : m_manager(manager) {}

  class Handle : public Service {
   public:
    Handle(FakeManager& manager, std::wstring name) : m_manager(manager), m_name(std::move(name)) {}
    bool Stop(DWORD& state) override {
      FakeService& s = Get();
      ++s.stops;
      if (s.stopError != ERROR_SUCCESS) return Fail(s.stopError);
      if (s.state == kStopped) return Fail(ERROR_SERVICE_NOT_ACTIVE);
      s.state = (s.pendingForever || s.pendingPolls > 0) ? kStopPending : kStopped;
      state = s.state;
      return true;
    }
    bool QueryState(DWORD& state) override {
      FakeService& s = Get();
      ++s.queries;
      // Each poll counts down before it answers. From 3, the first two polls leave 2 and 1 and
      // still say stop-pending, and the third reaches 0 and says stopped, so three queries are
      // made in all. The countdown is skipped for a service that is pending forever or not
      // stopping.
      if (s.state == kStopPending && !s.pendingForever && --s.pendingPolls <= 0) s.state = kStopped;
      state = s.state;
      return true;
    }
    bool Start() override {
      FakeService& s = Get();
      ++s.starts;
      m_manager.startOrder.push_back(m_name);
      if (s.startError != ERROR_SUCCESS) return Fail(s.startError);
      s.state = kRunning;
      return true;
    }

   private:
    // Looks the service up on each call, so a test can change its state while a handle is open.
    // The operator would create a missing entry, but OpenService hands out handles just for names
    // that exist.
    FakeService& Get() { return m_manager.services[m_name]; }
    static bool Fail(DWORD error) {
      SetLastError(error);
      return false;
    }
    FakeManager& m_manager;
    std::wstring m_name;
  };

  bool Open() override {
    ++m_manager.opens;
    if (m_manager.openError != ERROR_SUCCESS) {
      SetLastError(m_manager.openError);
      return false;
    }
    return true;
  }
  std::unique_ptr<Service> OpenService(const wxString& name) override {
    m_manager.serviceOpens.push_back(name.ToStdWstring());
    if (!m_manager.services.count(name.ToStdWstring())) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return nullptr;
    }
    return std::make_unique<Handle>(m_manager, name.ToStdWstring());
  }

 private:
  FakeManager& m_manager;
};

class ServiceStopperTest : public ::testing::Test {
 protected:
  // Each stopper gets its own backend over the shared manager, so `opens` adds up over all
  // stoppers of a test.
  std::unique_ptr<ServiceStopper> Stopper(bool restart) {
    return std::make_unique<ServiceStopper>(restart, std::make_unique<FakeBackend>(m_manager));
  }
  std::vector<std::string> Lines() {
    // wxLog buffers messages logged by other threads until the main thread flushes; the worker
    // test depends on this.
    wxLog::FlushActive();
    return m_log.LevelledMessages();
  }

  FakeManager m_manager;
  CapturingLog m_log;
};

TEST_F(ServiceStopperTest, NamesThatCanBeNoUnitNameAreRefusedBeforeTheManagerIsAsked) {
  const char* refused[] = {
      "",  "MSSQL$SQLEXPRESS", "a b", "x;reboot", "../../etc/passwd", "name/with/slash", "-dash", ".hidden",
      "tmpl@.service", "@x", "a@b@c", "caf\xc3\xa9"};
  for (const char* name : refused) {
    m_log.Clear();
    auto stopper = Stopper(true);
    const wxString text = wxString::FromUTF8(name);
    EXPECT_FALSE(stopper->StopService(text, 1000)) << name;
    EXPECT_EQ((std::vector<std::string>{"E: Could not open service '" + std::string(name) + "': 123"}), Lines());
  }
  EXPECT_FALSE(Stopper(false)->StopService(wxString(300, 'a'), 1000)) << "a name too long";
  // Still zero after every stopper above: the name check comes before the lazy open, so a bad name
  // doesn't even cause a connection to the manager.
  EXPECT_EQ(0, m_manager.opens);
  EXPECT_TRUE(m_manager.serviceOpens.empty());

  for (const char* name : {"ntfrs", "COMSysApp", "getty@tty1.service", "dbus-org.freedesktop.login1",
                           "systemd-journald.service", "a:b_c-d.e\\x2d"})
    EXPECT_TRUE(IsAcceptableServiceName(name)) << name;
}

TEST_F(ServiceStopperTest, AMissingOrStoppedServiceIsStoppedAlreadyAndNotRemembered) {
  m_manager.services[L"stopped"].state = ServiceManagerBackend::kStopped;
  {
    auto stopper = Stopper(true);
    EXPECT_TRUE(stopper->StopService("notinstalled", 1000));
    // The stop fails with ERROR_SERVICE_NOT_ACTIVE, which counts as success but drops the handle,
    // so the destructor has nothing to start.
    EXPECT_TRUE(stopper->StopService("stopped", 1000));
  }
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(1, m_manager.opens) << "the manager is opened once";
  EXPECT_EQ(0, m_manager.services[L"stopped"].starts) << "nothing to restart";
}

TEST_F(ServiceStopperTest, AServiceThatStopsInTimeIsRestartedOnceAtTheEndInTheOrderStopped) {
  m_manager.services[L"ntfrs"].pendingPolls = 3;
  m_manager.services[L"COMSysApp"];
  {
    auto stopper = Stopper(true);
    EXPECT_TRUE(stopper->StopService("ntfrs", 120000));
    EXPECT_EQ(ServiceManagerBackend::kStopped, m_manager.services[L"ntfrs"].state);
    EXPECT_EQ(3, m_manager.services[L"ntfrs"].queries);
    EXPECT_TRUE(stopper->StopService("COMSysApp", 120000));
    // A second stop of the same service finds it not running.
    EXPECT_TRUE(stopper->StopService("ntfrs", 120000));
    EXPECT_EQ(0, m_manager.services[L"ntfrs"].starts);
  }
  // One start although StopService was called twice: the second call found the service stopped and
  // added no second handle.
  EXPECT_EQ(1, m_manager.services[L"ntfrs"].starts);
  EXPECT_EQ(1, m_manager.services[L"COMSysApp"].starts);
  EXPECT_EQ((std::vector<std::wstring>{L"ntfrs", L"COMSysApp"}), m_manager.startOrder);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ServiceStopperTest, WithoutRestartTheStoppedServicesStayStoppedUnlessAskedFor) {
  m_manager.services[L"svc"];
  {
    auto stopper = Stopper(false);
    EXPECT_TRUE(stopper->StopService("svc", 1000));
  }
  EXPECT_EQ(0, m_manager.services[L"svc"].starts);
  EXPECT_EQ(ServiceManagerBackend::kStopped, m_manager.services[L"svc"].state);

  auto stopper = Stopper(false);
  // This stopper meets a service that is already stopped, so it has nothing to restart yet.
  // Setting it running again below makes the next stop a real one, and that one is remembered.
  EXPECT_TRUE(stopper->StopService("svc", 1000)) << "not running";
  m_manager.services[L"svc"].state = ServiceManagerBackend::kRunning;
  EXPECT_TRUE(stopper->StopService("svc", 1000));
  EXPECT_TRUE(stopper->RestartStoppedServices());
  EXPECT_EQ(1, m_manager.services[L"svc"].starts);
}

TEST_F(ServiceStopperTest, AServiceThatStaysStopPendingTimesOutAfterThePollsTheTimeAllows) {
  m_manager.services[L"stuck"].pendingForever = true;
  auto stopper = Stopper(true);
  const auto started = std::chrono::steady_clock::now();
  // The time-out message prints the thread's last error, and the fake sets none while a stop is
  // pending, so it is cleared here to make the expected 0 certain.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(stopper->StopService("stuck", 1000));
  // 1000, 750, 500, 250 and 0 ms left each allow one more poll.
  EXPECT_EQ(5, m_manager.services[L"stuck"].queries);
  // Five sleeps of 250 ms: the limit is checked before each sleep, and 0 ms left still passes.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1250));
  EXPECT_EQ((std::vector<std::string>{"E: Timeout waiting for 'stuck' to stop; current state: 3, last error: 0"}),
            Lines());
  stopper.reset();
  EXPECT_EQ(0, m_manager.services[L"stuck"].starts) << "not remembered";
}

TEST_F(ServiceStopperTest, AStopRequestOfTheWorkerEndsTheWaitAtOnceAsATimeOut) {
  m_manager.services[L"stuck"].pendingForever = true;
  // Starts as true so that the false expected below has to come from StopService. The worker
  // writes it, and the test reads it after Delete has returned.
  bool result = true;
  testing_support::LambdaWorker worker([&] { result = Stopper(true)->StopService("stuck", 120000); });
  ASSERT_EQ(wxTHREAD_NO_ERROR, worker.Create());
  ASSERT_EQ(wxTHREAD_NO_ERROR, worker.Run());
  // Long enough for the worker to be inside the poll loop, with about two polls done and nearly
  // the whole 120 seconds left.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(wxTHREAD_NO_ERROR, worker.Delete());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  EXPECT_FALSE(result);
  const auto lines = Lines();
  ASSERT_EQ(1u, lines.size());
  // Only the start of the line is compared, as the last error of the worker's thread is not
  // controlled here.
  EXPECT_EQ(0u, lines[0].rfind("E: Timeout waiting for 'stuck' to stop; current state: 3", 0)) << lines[0];
}

TEST_F(ServiceStopperTest, FailuresAreLoggedWithTheirCodesAndReportedFalse) {
  // The entries separate the places a failure can occur: the stop, the later start, and the
  // manager's open, which `starts` meets first.
  m_manager.services[L"refuses"].stopError = ERROR_ACCESS_DENIED;
  m_manager.services[L"nostart"].startError = ERROR_SERVICE_DISABLED;
  m_manager.services[L"starts"];
  {
    m_manager.openError = ERROR_ACCESS_DENIED;
    auto stopper = Stopper(true);
    EXPECT_FALSE(stopper->StopService("starts", 1000));
    m_manager.openError = ERROR_SUCCESS;
    EXPECT_TRUE(stopper->StopService("starts", 1000)) << "the manager is tried again";
    EXPECT_FALSE(stopper->StopService("refuses", 1000));
    EXPECT_TRUE(stopper->StopService("nostart", 1000));
    EXPECT_FALSE(stopper->RestartStoppedServices()) << "one would not start";
    EXPECT_EQ(1, m_manager.services[L"starts"].starts) << "the loop goes on past a failure";
  }
  // The 1058 warning, ERROR_SERVICE_DISABLED, comes twice: once from the explicit restart and once
  // from the destructor, because the list of stopped services is kept.
  EXPECT_EQ((std::vector<std::string>{
                "E: Could not open service control manager to stop service 'starts': 5",
                "E: Failed to stop service 'refuses': 5",
                "W: Failed to restart service: 1058",
                "W: Failed to restart service: 1058",
            }),
            Lines());
  EXPECT_EQ(2, m_manager.services[L"starts"].starts) << "restarted again at the end";
}

// --- Over systemd ---------------------------------------------------------------

// systemd's manager as a stand-in on a system bus of the test's own: the
// unit names and the stop and start jobs as the stopper sends them.
class ServiceStopperSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_bus.Running()) GTEST_SKIP() << m_bus.Why();
    m_systemd = std::make_unique<platform::testing::FakeSystemd>();
    ASSERT_TRUE(m_systemd->Serving());
  }
  std::vector<std::string> Lines() {
    wxLog::FlushActive();
    return m_log.LevelledMessages();
  }

  platform::testing::PrivateSystemBus m_bus;
  std::unique_ptr<platform::testing::FakeSystemd> m_systemd;
  CapturingLog m_log;
};

TEST_F(ServiceStopperSystemdTest, AUnitIsStoppedWaitedForAndStartedAgainOverTheBus) {
  m_systemd->AddUnit("ntfrs.service", platform::testing::FakeSystemd::Unit{"active", 2, false});
  m_systemd->AddUnit("idle.service", platform::testing::FakeSystemd::Unit{"inactive", 0, false});
  {
    // The systemd backend is asked for explicitly, since the default would depend on whether
    // systemd runs on the test machine.
    ServiceStopper stopper(true, CreateSystemdServiceManagerBackend());
    EXPECT_TRUE(stopper.StopService("ntfrs", 120000));
    EXPECT_EQ("inactive", m_systemd->ActiveState("ntfrs.service"));
    EXPECT_TRUE(stopper.StopService("idle", 120000)) << "not running";
    EXPECT_TRUE(stopper.StopService("absent", 120000)) << "not installed";
    EXPECT_FALSE(stopper.StopService("bad$name", 120000));
  }
  EXPECT_EQ("active", m_systemd->ActiveState("ntfrs.service"));
  EXPECT_EQ("inactive", m_systemd->ActiveState("idle.service"));
  std::vector<std::string> jobs;
  for (const std::string& call : m_systemd->Calls()) {
    if (call.rfind("LoadUnit", 0) != 0) jobs.push_back(call);
  }
  // One stop and one start, both for ntfrs: the idle unit is found inactive before a stop job
  // would be sent, the absent one fails to open, and the bad name never reaches the bus.
  EXPECT_EQ((std::vector<std::string>{"StopUnit ntfrs.service replace", "StartUnit ntfrs.service replace"}), jobs);
  EXPECT_EQ((std::vector<std::string>{"E: Could not open service 'bad$name': 123"}), Lines());
}

TEST_F(ServiceStopperSystemdTest, AUnitThatStaysDeactivatingTimesOut) {
  m_systemd->AddUnit("stuck.service", platform::testing::FakeSystemd::Unit{"active", 0, true});
  ServiceStopper stopper(true, CreateSystemdServiceManagerBackend());
  EXPECT_FALSE(stopper.StopService("stuck", 500));
  const auto lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].rfind("E: Timeout waiting for 'stuck' to stop; current state: 3", 0)) << lines[0];
}

// --- Over the layer's service control manager -----------------------------------

#ifdef STOPPER_HAS_LAYER_MANAGER

// The entry "stoppertest" of the layer's manager runs the test service;
// each process it starts is stopped and reaped at the end.
class ServiceStopperLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    // The manager's processes are detached: only as their reaper can the
    // test wait for them to end.
    platform::testing::AdoptOrphans();
    std::wstring program;
    ASSERT_TRUE(platform::LinuxPathToWindows(STOPPABLE_SERVICE_PATH, program));
    const std::wstring entry = std::wstring(kServicesKeyPath) + L"\\stoppertest";
    platform::ScopedRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, entry.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             key.Out(), nullptr));
    const std::wstring image = L"\"" + program + L"\"";
    // The size is in bytes and includes the terminating null, as the registry expects for strings.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.Get(), L"ImagePath", 0, REG_EXPAND_SZ,
                                            reinterpret_cast<const BYTE*>(image.c_str()),
                                            static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t))));
    m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(nullptr, m_manager);
    m_service = OpenServiceW(m_manager, L"stoppertest", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, m_service) << GetLastError();
  }
  // googletest calls this even when SetUp failed part way, hence the null checks. The stop is sent
  // before the waits, or a service still running would use up its ten seconds and have to be
  // ended.
  void TearDown() override {
    if (m_service) {
      SERVICE_STATUS status{};
      if (QueryServiceStatus(m_service, &status) && status.dwCurrentState != SERVICE_STOPPED)
        ControlService(m_service, SERVICE_CONTROL_STOP, &status);
      CloseServiceHandle(m_service);
    }
    if (m_manager) CloseServiceHandle(m_manager);
    for (auto& process : m_processes) {
      if (!process.second.Wait(std::chrono::seconds(10)).Ended()) process.second.End(std::chrono::seconds(2));
    }
  }

  DWORD State() {
    SERVICE_STATUS status{};
    // 0 is no service state, so a failed query matches neither running nor stopped.
    return QueryServiceStatus(m_service, &status) ? status.dwCurrentState : 0;
  }
  // The process of the service's newest start, once it runs.
  bool Running() {
    bool running = testing_support::WaitFor([&] { return State() == SERVICE_RUNNING; });
    std::ifstream file(platform::MachineRootFile("run/services/stoppertest.status"));
    unsigned long id = 0;
    // An unreadable id or 0 is passed over, and an id already known is not adopted again, so
    // m_processes holds one entry for each process seen here and its size can stand for the number
    // of starts.
    if (file >> id && id > 0 && m_processes.count(static_cast<DWORD>(id)) == 0)
      m_processes.emplace(static_cast<DWORD>(id), platform::testing::ChildProcess::Adopt(static_cast<DWORD>(id)));
    return running;
  }

  SC_HANDLE m_manager = nullptr;
  SC_HANDLE m_service = nullptr;
  // The service's processes by the id its status gave, each the test's to
  // reap (the test process adopts them).
  std::map<DWORD, platform::testing::ChildProcess> m_processes;
  CapturingLog m_log;
};

TEST_F(ServiceStopperLayerTest, AServiceEntryIsStoppedWaitedForAndStartedAgain) {
  ASSERT_TRUE(StartServiceW(m_service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(Running());
  {
    // No backend is given, so this goes through the machine's choice, which is the layer's manager
    // only where systemd does not run.
    ServiceStopper stopper(true);
    EXPECT_TRUE(stopper.StopService("stoppertest", 120000));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), State());
    EXPECT_TRUE(stopper.StopService("stoppertest", 120000)) << "stopped already";
    EXPECT_TRUE(stopper.StopService("notinstalled", 120000));
  }
  EXPECT_TRUE(Running()) << "started again at the end";
  // The first start and the one restart; stopping an already stopped service did not add another.
  EXPECT_EQ(2u, m_processes.size()) << "once";
  wxLog::FlushActive();
  EXPECT_TRUE(m_log.LevelledMessages().empty());
}

#endif

}  // namespace service_stopper_tests
}  // namespace
