/*
 * Drives the service manager and a small service inside one test process. The fixture creates the
 * registry entry, runs the dispatcher on a thread of its own and sends controls from the test's
 * thread through the manager's handles. The service's handler and main function are plain function
 * pointers, so they share static state with the tests. That state outlives a run: the recorded
 * controls are cleared and the accepted mask is set before a dispatcher starts. A test waits for
 * SERVICE_RUNNING before it sends anything, and joins the dispatcher before it compares the final
 * list of controls.
 */
#include "platform/services.h"

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/scoped.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
namespace services_tests {

constexpr const wchar_t* kName = L"TestService";

// Polls every 10 ms. The condition is tried before the deadline is looked at, so it runs at least
// once even with a wait of 0. A timeout only returns false; the caller has to assert on it.
bool WaitUntil(const std::function<bool()>& condition, int milliseconds = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A service in the test process: its handler records each control and
// reports STOPPED on a stop or a shutdown; it accepts the controls of
// `accepted`.
struct TestService {
  // Leaves out SERVICE_ACCEPT_SHUTDOWN, so a stop stays SERVICE_CONTROL_STOP unless a test adds
  // that bit.
  static constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
  // Guards controls alone: the handler appends to it while the test's thread reads or clears it.
  static std::mutex lock;
  static std::vector<std::pair<DWORD, DWORD>> controls;  // control, event type
  static SERVICE_STATUS_HANDLE handle;
  // Kept between calls, so that the handler changes the state only and reports the other fields as
  // Main filled them.
  static SERVICE_STATUS status;
  // Main reads this once per run, so a test must set it before StartDispatcher; a later change
  // does not reach the running service.
  static DWORD accepted;

  // Returns a copy, so that a comparison runs without holding the lock.
  static std::vector<std::pair<DWORD, DWORD>> Controls() {
    std::lock_guard<std::mutex> guard(lock);
    return controls;
  }

  // The return value matters to the sender: ControlService hands an error from here back as its
  // own.
  static DWORD Handler(DWORD control, DWORD eventType, LPVOID, LPVOID) {
    {
      // The control is recorded before the switch can report SERVICE_STOPPED, so the list is
      // complete once the dispatcher has ended. The lock covers the append only and is not held
      // during SetServiceStatus.
      std::lock_guard<std::mutex> guard(lock);
      controls.emplace_back(control, eventType);
    }
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        status.dwCurrentState = SERVICE_STOPPED;
        SetServiceStatus(handle, &status);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
      case SERVICE_CONTROL_POWEREVENT: return NO_ERROR;
      default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // Returns as soon as it has reported SERVICE_RUNNING. The service lives on without it, because
  // the dispatcher keeps serving controls until the handler reports SERVICE_STOPPED.
  static void Main(DWORD argc, LPWSTR* argv) {
    EXPECT_EQ(argc, 1u);
    EXPECT_STREQ(argv[0], kName);
    // The lower-case spelling differs from kName on purpose of the check: names match without
    // regard to case. The handle is stored before SERVICE_RUNNING is reported, since a control may
    // follow at once and the handler needs it.
    handle = RegisterServiceCtrlHandlerExW(L"testservice", Handler, nullptr);
    ASSERT_NE(handle, nullptr);
    status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, accepted, 0, 0, 0, 0};
    ASSERT_TRUE(SetServiceStatus(handle, &status));
  }
};
std::mutex TestService::lock;
std::vector<std::pair<DWORD, DWORD>> TestService::controls;
SERVICE_STATUS_HANDLE TestService::handle = nullptr;
SERVICE_STATUS TestService::status = {};
DWORD TestService::accepted = TestService::kAccepted;

// The service's entry, its dispatcher on a thread of the test, and the
// manager's handles to it.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> guard(TestService::lock);
      TestService::controls.clear();
    }
    TestService::accepted = TestService::kAccepted;
    const std::wstring path = std::wstring(kServicesKeyPath) + L"\\" + kName;
    platform::ScopedRegKey key;
    // The entry gets no values: opening it needs the key alone, and the program is not started
    // through ImagePath here. A key left by an earlier test is simply opened again.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr),
              ERROR_SUCCESS);
    m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(m_manager, nullptr);
    m_service = OpenServiceW(m_manager, kName, SERVICE_ALL_ACCESS);
    ASSERT_NE(m_service, nullptr);
  }
  void TearDown() override {
    // Still joinable means that the test did not end the service itself. It has to be stopped and
    // joined here, as destroying a joinable std::thread terminates the process.
    if (m_dispatcher.joinable()) {
      SERVICE_STATUS status;
      ControlService(m_service, SERVICE_CONTROL_STOP, &status);
      m_dispatcher.join();
    }
    CloseServiceHandle(m_service);
    CloseServiceHandle(m_manager);
  }

  // Returns once the service runs. A failed assertion leaves only this function, which is why
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void StartDispatcher() {
    m_dispatcher = std::thread([this] {
      // An array, because lpServiceName points to writable characters and a literal would not
      // convert to it.
      static wchar_t name[] = L"TestService";
      const SERVICE_TABLE_ENTRYW table[] = {{name, TestService::Main}, {nullptr, nullptr}};
      m_dispatched = StartServiceCtrlDispatcherW(table) != FALSE;
      m_returned = true;
    });
    // An earlier run left SERVICE_STOPPED behind, so seeing SERVICE_RUNNING proves that the new
    // run got this far.
    ASSERT_TRUE(WaitUntil([this] { return State() == SERVICE_RUNNING; }));
  }
  // Gives 0 when the query fails. No state constant has that value, so a wait for a state just
  // goes on.
  DWORD State() {
    SERVICE_STATUS status = {};
    return QueryServiceStatus(m_service, &status) ? status.dwCurrentState : 0;
  }

  SC_HANDLE m_manager = nullptr;
  SC_HANDLE m_service = nullptr;
  std::thread m_dispatcher;
  std::atomic<bool> m_dispatched{false};
  // Atomic because a test reads it while the dispatcher's thread may still be running.
  std::atomic<bool> m_returned{false};
};

TEST_F(ServiceManagerTest, ControlsReachTheHandlerUntilTheServiceStops) {
  EXPECT_EQ(State(), SERVICE_STOPPED);
  SERVICE_STATUS status = {};
  EXPECT_FALSE(ControlService(m_service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  ASSERT_NO_FATAL_FAILURE(StartDispatcher());
  struct stat info;
  // The file carries the lower-case name although the entry is called TestService.
  ASSERT_EQ(stat(platform::MachineRootFile("run/services/testservice.ctl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT));
  // The service runs but its handler knows no pause, so the handler's own error comes back, not
  // one of the manager's. The control still shows up in the recorded list below.
  EXPECT_FALSE(ControlService(m_service, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_FALSE(m_returned);

  ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  m_dispatcher.join();
  EXPECT_TRUE(m_dispatched);
  EXPECT_EQ(State(), SERVICE_STOPPED);
  EXPECT_EQ(TestService::Controls(), (std::vector<std::pair<DWORD, DWORD>>{{SERVICE_CONTROL_INTERROGATE, 0},
                                                                          {SERVICE_CONTROL_PAUSE, 0},
                                                                          {SERVICE_CONTROL_STOP, 0}}));
}

TEST_F(ServiceManagerTest, TerminationSignalsAreTheStopRequest) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    {
      // Both rounds share one fixture; without this the SIGINT round would also see the stop of
      // the SIGTERM round.
      std::lock_guard<std::mutex> guard(TestService::lock);
      TestService::controls.clear();
    }
    ASSERT_NO_FATAL_FAILURE(StartDispatcher());
    // Raised on the test's thread, not the dispatcher's, and only after StartDispatcher has
    // returned: under its default action the signal would end the test process.
    raise(signal);
    m_dispatcher.join();
    EXPECT_TRUE(m_dispatched);
    EXPECT_EQ(State(), SERVICE_STOPPED);
    EXPECT_EQ(TestService::Controls(), (std::vector<std::pair<DWORD, DWORD>>{{SERVICE_CONTROL_STOP, 0}}));
  }
}

TEST_F(ServiceManagerTest, OneDispatcherAtATimeAndOnlyItsServiceRegisters) {
  ASSERT_NO_FATAL_FAILURE(StartDispatcher());
  static wchar_t name[] = L"Other";
  const SERVICE_TABLE_ENTRYW table[] = {{name, TestService::Main}, {nullptr, nullptr}};
  // Refused at once on the test's thread while the fixture's dispatcher keeps running; TearDown
  // stops that one.
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(L"Other", TestService::Handler, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_IN_EXE));
}

TEST(ServiceManager, UnknownServicesAndNamesAreRefused) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  // A well-formed name fails at the lookup, the others before it. The name becomes part of a
  // registry path and of file names, so separators and an empty name are not accepted.
  const std::pair<const wchar_t*, DWORD> cases[] = {
      {L"missing", ERROR_SERVICE_DOES_NOT_EXIST},
      {L"..\\..\\etc", ERROR_INVALID_NAME},
      {L"a/b", ERROR_INVALID_NAME},
      {L"", ERROR_INVALID_NAME},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(OpenServiceW(manager, entry.first, SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), entry.second);
  }
  CloseServiceHandle(manager);
}

// --- Power events ---------------------------------------------------------

TEST_F(ServiceManagerTest, LogindsSleepAndWakeArePowerEvents) {
  if (!platform::testing::PrivateBus::Available()) GTEST_SKIP() << "dbus-daemon is not installed";
  platform::testing::PrivateBus bus;
  ASSERT_TRUE(bus.Ready());
  // Set before the dispatcher starts, so that it connects to the private bus and not to the
  // machine's.
  platform::testing::ScopedEnvironment address("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str());
  ASSERT_NO_FATAL_FAILURE(StartDispatcher());

  // A signal from anyone but logind is left alone.
  ASSERT_TRUE(bus.EmitPrepareForSleep(true, false));
  // The first argument tells sleep (true) from wake (false), the second whether logind is the
  // sender.
  ASSERT_TRUE(bus.EmitPrepareForSleep(true, true));
  ASSERT_TRUE(bus.EmitPrepareForSleep(false, true));
  const std::vector<std::pair<DWORD, DWORD>> expected = {{SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND},
                                                         {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND}};
  EXPECT_TRUE(WaitUntil([&] { return TestService::Controls().size() >= 2; }));
  // Two entries are enough to end the wait above; the pause gives a surplus third one time to
  // arrive and fail the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(TestService::Controls(), expected);
}

// After logind's PrepareForShutdown(true) a stop request, SIGTERM as
// systemd sends it or the manager's, reaches a service that accepts it as
// the shutdown control; otherwise it stays the stop control. No client may
// send the shutdown control itself.
TEST_F(ServiceManagerTest, AStopAfterLogindAnnouncedTheShutdownIsTheShutdownControl) {
  if (!platform::testing::PrivateBus::Available()) GTEST_SKIP() << "dbus-daemon is not installed";
  platform::testing::PrivateBus bus;
  ASSERT_TRUE(bus.Ready());
  platform::testing::ScopedEnvironment address("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str());
  constexpr DWORD kTakesShutdown = TestService::kAccepted | SERVICE_ACCEPT_SHUTDOWN;
  struct Case {
    const char* name;
    DWORD accepted;
    bool fromLogind;
    std::vector<bool> announcements;  // PrepareForShutdown's argument, in order
    bool bySignal;                    // SIGTERM, else the manager's stop
    DWORD control;
  };
  const Case cases[] = {
      {"SIGTERM after the announcement", kTakesShutdown, true, {true}, true, SERVICE_CONTROL_SHUTDOWN},
      {"the manager's stop after it", kTakesShutdown, true, {true}, false, SERVICE_CONTROL_SHUTDOWN},
      {"a service that does not take it", TestService::kAccepted, true, {true}, true, SERVICE_CONTROL_STOP},
      {"an announcement by anyone but logind", kTakesShutdown, false, {true}, true, SERVICE_CONTROL_STOP},
      {"a shutdown called off", kTakesShutdown, true, {true, false}, true, SERVICE_CONTROL_STOP},
      {"no announcement", kTakesShutdown, true, {}, true, SERVICE_CONTROL_STOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(TestService::lock);
      TestService::controls.clear();
    }
    TestService::accepted = c.accepted;
    ASSERT_NO_FATAL_FAILURE(StartDispatcher());
    // Collected first and sent with one call, which keeps the announcements and the sleep signal
    // in order.
    std::vector<std::pair<const char*, bool>> sent;
    for (bool announcement : c.announcements) sent.emplace_back("PrepareForShutdown", announcement);
    // logind's sleep signal after the announcements, on the same
    // connection: once the service has it, the dispatcher has had them.
    if (c.fromLogind) {
      sent.emplace_back("PrepareForSleep", true);
      ASSERT_TRUE(bus.EmitLogindSignals(sent, true));
    } else {
      ASSERT_TRUE(bus.EmitLogindSignals(sent, false));
      ASSERT_TRUE(bus.EmitPrepareForSleep(true, true));
    }
    ASSERT_TRUE(WaitUntil([] { return !TestService::Controls().empty(); }));

    SERVICE_STATUS status = {};
    // Refused even where the service accepts a shutdown. The handler never sees it, or the list
    // compared below would have an extra entry.
    EXPECT_FALSE(ControlService(m_service, SERVICE_CONTROL_SHUTDOWN, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    if (c.bySignal) {
      raise(SIGTERM);
    } else {
      EXPECT_TRUE(ControlService(m_service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    }
    m_dispatcher.join();
    EXPECT_EQ(State(), SERVICE_STOPPED);
    // For "a shutdown called off", logind sends true, false and then the sleep signal, and SIGTERM
    // follows: the list is the suspend event and then SERVICE_CONTROL_STOP, as the second
    // announcement cancelled the first.
    EXPECT_EQ(TestService::Controls(),
              (std::vector<std::pair<DWORD, DWORD>>{{SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND}, {c.control, 0}}));
  }
}

}  // namespace services_tests
}  // namespace
