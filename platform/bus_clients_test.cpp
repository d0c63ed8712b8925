// The layer's D-Bus clients (sessions over logind, units over systemd)
// against stand-ins on a system bus of the test's own.
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/sessions.h"
#include "platform/system.h"
#include "platform/systemd_units.h"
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

namespace {

using platform::testing::BusService;
using platform::testing::FakeSystemd;
using platform::testing::PrivateSystemBus;

uint64_t MonotonicUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// --- logind ----------------------------------------------------------------------

// The manager's summary over every session and one session "31", both
// with the same idle state the test sets.
struct FakeLogind {
  std::atomic<int> idle{0};
  std::atomic<uint64_t> idleSinceUs{0};
  std::atomic<int> sessionQueries{0};
};

int IdleHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", static_cast<FakeLogind*>(userdata)->idle.load());
}
int IdleSince(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
              sd_bus_error*) {
  return sd_bus_message_append(reply, "t", static_cast<FakeLogind*>(userdata)->idleSinceUs.load());
}
int GetSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
  ++static_cast<FakeLogind*>(userdata)->sessionQueries;
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/login1/session/_331");
}

const sd_bus_vtable kLogindManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("IdleHint", "b", IdleHint, 0, 0),
    SD_BUS_PROPERTY("IdleSinceHintMonotonic", "t", IdleSince, 0, 0),
    SD_BUS_METHOD("GetSession", "s", "o", GetSession, 0),
    SD_BUS_VTABLE_END,
};

class LogindClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_bus.Running()) GTEST_SKIP() << m_bus.Why();
  }
  void Serve() {
    m_service = std::make_unique<BusService>("org.freedesktop.login1", [this](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      kLogindManager, &m_logind) >= 0;
    });
    ASSERT_TRUE(m_service->Serving());
  }
  static DWORD AllSessions(DWORD& tick) { return platform::GetLastInputTickOfAllSessions(&tick); }

  PrivateSystemBus m_bus;
  FakeLogind m_logind;
  std::unique_ptr<BusService> m_service;
};

TEST_F(LogindClientTest, WithoutLogindOrWithoutABusTheSessionsAreNotKept) {
  DWORD tick = 7;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), AllSessions(tick)) << "a bus without logind";
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());
  platform::testing::ScopedEnvironment noBus("DBUS_SYSTEM_BUS_ADDRESS",
                                             ("unix:path=" + platform::MachineRootFile("none/socket")).c_str());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), AllSessions(tick)) << "no bus at all";
  EXPECT_EQ(7u, tick);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), platform::GetLastInputTickOfAllSessions(nullptr));
}

TEST_F(LogindClientTest, ASessionInUseHadInputNowAndAnIdleOneWhenItBecameIdle) {
  Serve();
  DWORD tick = 0;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), AllSessions(tick));
  EXPECT_LE(GetTickCount() - tick, 100u) << "not idle: input now";

  m_logind.idle = 1;
  m_logind.idleSinceUs = MonotonicUs() - 5000000u;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), AllSessions(tick));
  const DWORD age = GetTickCount() - tick;
  EXPECT_GE(age, 5000u);
  EXPECT_LE(age, 5100u);

  m_logind.idleSinceUs = 0;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), AllSessions(tick));
  EXPECT_LE(tick - static_cast<DWORD>(GetTickCount64() - MonotonicUs() / 1000u) + 5u, 10u)
      << "idle since the start: the tick of the system's start";
}

TEST_F(LogindClientTest, AProcessOutsideEverySessionHasNoInputSinceTheSystemsStart) {
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) >= 0) {
    std::free(session);
    GTEST_SKIP() << "the test runs in a login session";
  }
  Serve();
  platform::SetTickCountOffsetForTesting(0x30000000u);
  LASTINPUTINFO info{sizeof info, 0};
  ASSERT_TRUE(GetLastInputInfo(&info));
  platform::SetTickCountOffsetForTesting(0);
  EXPECT_LE(info.dwTime - 0x30000000u + 5u, 10u) << info.dwTime;
  EXPECT_EQ(0, m_logind.sessionQueries.load());

  LASTINPUTINFO wrong{sizeof wrong + 1, 0};
  EXPECT_FALSE(GetLastInputInfo(&wrong));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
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
  EXPECT_EQ(std::wstring(247, L'a') + L".service", platform::SystemdServiceUnit(std::wstring(247, L'a')));
}

TEST_F(SystemdClientTest, WithoutSystemdOnTheBusEveryCallSaysItIsNotThere) {
  platform::SystemdUnitState state;
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), platform::ConnectSystemd());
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

  platform::SystemdUnitState state = platform::SystemdUnitState::kOther;
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::QuerySystemdUnit(L"web.service", &state));
  EXPECT_EQ(platform::SystemdUnitState::kActive, state);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), platform::QuerySystemdUnit(L"gone.service", &state));

  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::StopSystemdUnit(L"web.service"));
  EXPECT_EQ("inactive", systemd.ActiveState("web.service"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::StartSystemdUnit(L"web.service"));
  EXPECT_EQ("active", systemd.ActiveState("web.service"));

  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::StopSystemdUnit(L"slow.service"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), platform::QuerySystemdUnit(L"slow.service", &state));
  EXPECT_EQ(platform::SystemdUnitState::kDeactivating, state);

  const auto before = systemd.Calls().size();
  for (const wchar_t* bad : {L"x$y.service", L"a b.service", L"x;reboot.service", L"web"})
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), platform::StopSystemdUnit(bad)) << bad;
  EXPECT_EQ(before, systemd.Calls().size()) << "nothing reached the bus";

  const auto calls = systemd.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "StopUnit web.service replace"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "StartUnit web.service replace"), calls.end());
}

}  // namespace
