#include "backup/service/SessionMonitor.h"

#include "common/testing/CapturingLog.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/sessions.h"
#include "platform/system.h"
#include "platform/testing/FakeLogind.h"
#include "platform/testing/PrivateSystemBus.h"
#include "platform/testing/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <wx/log.h>

#include <atomic>
#include <string>
#include <vector>

namespace {
namespace session_monitor_tests {

using testing_support::CapturingLog;

// The sessions' input as the test sets it, or a failure with its error.
class InjectedSource : public SessionInputSource {
 public:
  InjectedSource(DWORD tick, DWORD error = ERROR_SUCCESS) : m_tick(tick), m_error(error) {}
  bool LastInputTick(DWORD& tick) override {
    ++reads;
    if (m_error != ERROR_SUCCESS) {
      SetLastError(m_error);
      return false;
    }
    tick = m_tick;
    return true;
  }
  std::atomic<int> reads{0};

 private:
  DWORD m_tick;
  DWORD m_error;
};

DWORD OwnSessionTick() {
  LASTINPUTINFO own{sizeof(LASTINPUTINFO), 0};
  EXPECT_TRUE(GetLastInputInfo(&own));
  return own.dwTime;
}

class SessionMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ticks far from 0, so that "before" and "after" the service's own
    // input are both ticks; and no system bus, so the service's own
    // session is the one the layer answers from its clock alone.
    platform::SetTickCountOffsetForTesting(0x40000000u);
    m_environment.Set("DBUS_SYSTEM_BUS_ADDRESS",
                      ("unix:path=" + platform::MachineRootFile("no-bus/socket")).c_str());
  }
  void TearDown() override { platform::SetTickCountOffsetForTesting(0); }

  platform::testing::ScopedEnvironment m_environment;
};

TEST_F(SessionMonitorTest, TheLastInputIsTheLaterOfTheSessionsAndTheServicesOwn) {
  const DWORD own = OwnSessionTick();
  const DWORD now = GetTickCount();
  struct Case {
    DWORD sessions;
    const char* what;
  };
  const Case cases[] = {
      {now - 1234, "a user touched the input 1.2 s ago"},
      {now, "a user is active now"},
      {own - 1, "the sessions' input is older than the service's own"},
  };
  for (const Case& c : cases) {
    SessionMonitor monitor(std::make_unique<InjectedSource>(c.sessions));
    const DWORD expected = c.sessions > OwnSessionTick() ? c.sessions : OwnSessionTick();
    EXPECT_EQ(expected, GetLastInputTime(&monitor)) << c.what;
  }
  EXPECT_EQ(now - 1234, [&] {
    SessionMonitor monitor(std::make_unique<InjectedSource>(now - 1234));
    return GetLastInputTime(&monitor);
  }()) << "reported as injected";
}

TEST_F(SessionMonitorTest, WithoutAMonitorOrWithoutLogindTheServiceGoesByItsOwnSession) {
  CapturingLog log;
  EXPECT_EQ(OwnSessionTick(), GetLastInputTime(nullptr));

  auto* injected = new InjectedSource(0, ERROR_SERVICE_NOT_ACTIVE);
  SessionMonitor monitor{std::unique_ptr<SessionInputSource>(injected)};
  EXPECT_EQ(OwnSessionTick(), GetLastInputTime(&monitor));
  EXPECT_EQ(2, injected->reads.load()) << "asked at creation and again for the time";

  // The machine's own source with no system bus to ask.
  SessionMonitor machine;
  EXPECT_EQ(OwnSessionTick(), GetLastInputTime(&machine));
  wxLog::FlushActive();
  EXPECT_TRUE(log.LevelledMessages().empty()) << "a machine without logind is no error";
}

TEST_F(SessionMonitorTest, AnotherFailureOfTheSourceIsLoggedOnceAtCreation) {
  CapturingLog log;
  SessionMonitor monitor(std::make_unique<InjectedSource>(0, ERROR_ACCESS_DENIED));
  EXPECT_EQ(OwnSessionTick(), GetLastInputTime(&monitor));
  EXPECT_EQ(OwnSessionTick(), GetLastInputTime(&monitor));
  wxLog::FlushActive();
  const auto lines = log.LevelledMessages();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].rfind("E: Couldn't enumerate WTS sessions (error 5: ", 0)) << lines[0];
}

// The machine's own source, with logind as a stand-in on a system bus of
// the test's own.
TEST_F(SessionMonitorTest, TheMachinesSourceReportsTheIdleTimeLogindKeeps) {
  platform::testing::PrivateSystemBus bus;
  if (!bus.Running()) GTEST_SKIP() << bus.Why();
  platform::testing::FakeLogind logind;
  ASSERT_TRUE(logind.Serving());
  CapturingLog log;
  SessionMonitor monitor;

  // Ticks are whole milliseconds of a clock in microseconds: one may be
  // lost to the rounding.
  logind.SetIdleFor(7000000u);
  DWORD input = GetLastInputTime(&monitor);
  DWORD age = GetTickCount() - input;
  EXPECT_GE(age, 6999u);
  EXPECT_LE(age, 7100u);

  logind.SetActive();
  input = GetLastInputTime(&monitor);
  age = GetTickCount() - input;
  EXPECT_LE(age, 100u) << "a user is active now";
  wxLog::FlushActive();
  EXPECT_TRUE(log.LevelledMessages().empty());
}

}  // namespace session_monitor_tests
}  // namespace
