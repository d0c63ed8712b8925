// The layer's D-Bus clients (sessions over logind, units over systemd)
// against stand-ins on a system bus of the test's own.
#include "platform/errors.h"
#include "platform/power.h"
#include "platform/root.h"
#include "platform/sessions.h"
#include "platform/system.h"
#include "platform/systemd_units.h"
#include "platform/testing/FakeLogind.h"
#include "platform/testing/FakeSystemd.h"
#include "platform/testing/PrivateSystemBus.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <chrono>
#include <thread>

namespace {

using platform::testing::FakeLogind;
using platform::testing::FakeSystemd;
using platform::testing::PrivateSystemBus;

// The tests call the layer's session and unit functions while a fake logind or systemd answers on
// a private bus, then compare the returned codes and values with what the fake was told or has
// recorded. Each fixture owns the bus and skips its tests when that does not run. A fake is
// started by the test itself, so the same fixture also covers a bus on which nobody answers. Times
// are compared through the tick count and the monotonic clock, with a few milliseconds of slack.
// Unit names are also checked without a bus, as that mapping is plain text work.
uint64_t MonotonicUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// --- logind ----------------------------------------------------------------------

class LogindClientTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running at all, so the bodies may take the bus for
  // granted.
  void SetUp() override {
    if (!m_bus.Running()) GTEST_SKIP() << m_bus.Why();
  }
  // Kept apart from SetUp so that a test can first look at a bus without logind. It returns void
  // because ASSERT_TRUE requires that.
  void Serve() {
    m_logind = std::make_unique<FakeLogind>();
    ASSERT_TRUE(m_logind->Serving());
  }
  static DWORD AllSessions(DWORD& tick) { return platform::GetLastInputTickOfAllSessions(&tick); }

  PrivateSystemBus m_bus;
  // Declared after the bus, so it is destroyed first, while its bus is still there.
  std::unique_ptr<FakeLogind> m_logind;
};

TEST_F(LogindClientTest, WithoutLogindOrWithoutABusTheSessionsAreNotKept) {
  // An arbitrary value that must survive both failures: the check for 7 below shows that a failed
  // call leaves the caller's tick alone.
  DWORD tick = 7;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), AllSessions(tick)) << "a bus without logind";
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());
  // Now the connection itself fails, where before only the service was absent; callers get the
  // same error for both.
  platform::testing::ScopedEnvironment noBus("DBUS_SYSTEM_BUS_ADDRESS",
                                             ("unix:path=" + platform::MachineRootFile("none/socket")).c_str());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), AllSessions(tick)) << "no bus at all";
  EXPECT_EQ(7u, tick);
  // The bus is still out of reach here, so the answer shows that a null pointer is reported as
  // such and not as a missing service.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), platform::GetLastInputTickOfAllSessions(nullptr));
}

TEST_F(LogindClientTest, ASessionInUseHadInputNowAndAnIdleOneWhenItBecameIdle) {
  Serve();
  DWORD tick = 0;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), AllSessions(tick));
  // The unsigned difference stays right even when the 32-bit tick count wraps between the two
  // readings.
  EXPECT_LE(GetTickCount() - tick, 100u) << "not idle: input now";

  m_logind->SetIdleFor(5000000u);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), AllSessions(tick));
  // 5000000 microseconds are 5000 ms; the upper bound leaves 100 ms for the call itself.
  const DWORD age = GetTickCount() - tick;
  EXPECT_GE(age, 4999u) << "a millisecond may be lost to the rounding";
  EXPECT_LE(age, 5100u);

  m_logind->idleSinceUs = 0;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), AllSessions(tick));
  // The tick count less the monotonic milliseconds is the tick at which that clock stood at 0.
  // Adding 5 before the unsigned comparison allows 5 ms either way: a difference of -3 becomes 2
  // and passes, while -6 wraps to a huge number and fails.
  EXPECT_LE(tick - static_cast<DWORD>(GetTickCount64() - MonotonicUs() / 1000u) + 5u, 10u)
      << "idle since the start: the tick of the system's start";
}

TEST_F(LogindClientTest, AProcessOutsideEverySessionHasNoInputSinceTheSystemsStart) {
  char* session = nullptr;
  // Process 0 means the caller. The session's name is allocated for the caller, who has to free
  // it.
  if (sd_pid_get_session(0, &session) >= 0) {
    std::free(session);
    GTEST_SKIP() << "the test runs in a login session";
  }
  Serve();
  // The offset moves the tick of the system's start away from 0, so an answer that was merely left
  // at zero can't pass. The expected time is 0x30000000, give or take 5.
  platform::SetTickCountOffsetForTesting(0x30000000u);
  LASTINPUTINFO info{sizeof info, 0};
  ASSERT_TRUE(GetLastInputInfo(&info));
  platform::SetTickCountOffsetForTesting(0);
  EXPECT_LE(info.dwTime - 0x30000000u + 5u, 10u) << info.dwTime;
  // The answer was reached without asking logind about a session.
  EXPECT_EQ(0, m_logind->sessionQueries.load());

  // A structure size that is off by one is refused.
  LASTINPUTINFO wrong{sizeof wrong + 1, 0};
  EXPECT_FALSE(GetLastInputInfo(&wrong));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// The fake's count of held inhibitors once it is `count`: the bus service
// may still hold its copy of a descriptor it sent for a moment.
bool HeldBecomes(FakeLogind& logind, int count) {
  // At most 500 waits of 10 ms, about 5 seconds, and no wait at all when the count already fits.
  for (int i = 0; i < 500; ++i) {
    if (logind.HeldInhibitors() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A run keeps the machine awake through a logind sleep inhibitor that its
// thread holds until it lets go (or ends); without logind it goes on.
TEST_F(LogindClientTest, KeepingTheMachineAwakeHoldsASleepInhibitorUntilReleased) {
  EXPECT_EQ(static_cast<EXECUTION_STATE>(ES_CONTINUOUS), SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED))
      << "no logind yet: nothing is taken, and the call works";
  EXPECT_FALSE(platform::ThreadHoldsSleepInhibitor());
  // The call returns the state set before it, so the earlier request was remembered although no
  // inhibitor could be taken for it.
  EXPECT_EQ(static_cast<EXECUTION_STATE>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), SetThreadExecutionState(ES_CONTINUOUS));

  Serve();
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  EXPECT_TRUE(platform::ThreadHoldsSleepInhibitor());
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  EXPECT_TRUE(HeldBecomes(*m_logind, 1)) << "asking twice takes one inhibitor";
  // Fatal, unlike its neighbours, because the next lines read element 0.
  ASSERT_EQ(1u, m_logind->InhibitRequests().size());
  // rfind with position 0 only matches at the start, so this reads "begins with".
  EXPECT_EQ(0u, m_logind->InhibitRequests()[0].rfind("sleep ", 0));
  EXPECT_NE(std::string::npos, m_logind->InhibitRequests()[0].find(" block"));
  SetThreadExecutionState(ES_CONTINUOUS);
  EXPECT_FALSE(platform::ThreadHoldsSleepInhibitor());
  EXPECT_TRUE(HeldBecomes(*m_logind, 0)) << "released";

  // The thread never releases, and join makes sure it has ended before the checks. The second
  // request proves that it did take an inhibitor; without that, a held count of 0 would say
  // nothing.
  std::thread([] { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }).join();
  EXPECT_EQ(2u, m_logind->InhibitRequests().size());
  EXPECT_TRUE(HeldBecomes(*m_logind, 0)) << "a thread that ends lets go of its inhibitor";
}

// --- systemd ---------------------------------------------------------------------

class SystemdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_bus.Running()) GTEST_SKIP() << m_bus.Why();
  }
  PrivateSystemBus m_bus;
};

TEST(SystemdUnitNames, AServiceNameStandsForItsServiceUnitWhenItCanBeOne) {
  struct Case {
    const wchar_t* service;
    const wchar_t* unit;
  };
  const Case cases[] = {
      {L"ntfrs", L"ntfrs.service"},
      {L"COMSysApp", L"COMSysApp.service"},
      {L"getty@tty1.service", L"getty@tty1.service"},
      {L"dbus-org.freedesktop.login1", L"dbus-org.freedesktop.login1.service"},
      {L"a\\x2db:c_d", L"a\\x2db:c_d.service"},
      {L"", L""},
      {L".service", L""},
      {L"MSSQL$SQLEXPRESS", L""},
      {L"two words", L""},
      {L"semi;colon", L""},
      {L"../up", L""},
      {L"-x", L""},
      {L"tmpl@.service", L""},
      {L"@inst", L""},
      {L"a@b@c", L""},
      {L"caf\u00e9", L""},
      {L"line\nfeed", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(std::wstring(c.unit), platform::SystemdServiceUnit(c.service)) << c.service;
  EXPECT_EQ(std::wstring(), platform::SystemdServiceUnit(std::wstring(248, L'a'))) << "255 with the suffix";
  // The suffix has 8 characters, so 247 is the longest name that still fits into 255.
  EXPECT_EQ(std::wstring(247, L'a') + L".service", platform::SystemdServiceUnit(std::wstring(247, L'a')));
}

TEST_F(SystemdClientTest, WithoutSystemdOnTheBusEveryCallSaysItIsNotThere) {
  platform::SystemdUnitState state;
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), platform::ConnectSystemd());
  // The name is well formed, so the error can only come from the absent service and not from the
  // check of names.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), platform::QuerySystemdUnit(L"x.service", &state));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), platform::StopSystemdUnit(L"x.service"));
  EXPECT_FALSE(platform::SystemdRuns()) << "this machine runs no systemd";
}

TEST_F(SystemdClientTest, UnitsAreQueriedStoppedAndStartedByTheirCheckedNames) {
  FakeSystemd systemd;
  ASSERT_TRUE(systemd.Serving());
  systemd.AddUnit("web.service");
  systemd.AddUnit("slow.service", FakeSystemd::Unit{"active", 2, false});
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::ConnectSystemd());

  // Starts at a value the query must replace, so kActive can't be a leftover.
  platform::SystemdUnitState state = platform::SystemdUnitState::kOther;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::QuerySystemdUnit(L"web.service", &state));
  EXPECT_EQ(platform::SystemdUnitState::kActive, state);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), platform::QuerySystemdUnit(L"gone.service", &state));

  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::StopSystemdUnit(L"web.service"));
  EXPECT_EQ("inactive", systemd.ActiveState("web.service"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::StartSystemdUnit(L"web.service"));
  EXPECT_EQ("active", systemd.ActiveState("web.service"));

  // Success means that the stop was accepted, not that the unit is down: the query that follows
  // still finds it deactivating.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::StopSystemdUnit(L"slow.service"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::QuerySystemdUnit(L"slow.service", &state));
  EXPECT_EQ(platform::SystemdUnitState::kDeactivating, state);

  const auto before = systemd.Calls().size();
  // The last name lacks only its suffix: these calls take full unit names and do not add .service
  // as SystemdServiceUnit does.
  for (const wchar_t* bad : {L"x$y.service", L"a b.service", L"x;reboot.service", L"web"})
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), platform::StopSystemdUnit(bad)) << bad;
  // An unchanged count shows that the names were refused before any message was sent.
  EXPECT_EQ(before, systemd.Calls().size()) << "nothing reached the bus";

  // One copy of the list, since begin and end have to belong to the same container.
  const auto calls = systemd.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "StopUnit web.service replace"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "StartUnit web.service replace"), calls.end());
}

}  // namespace
