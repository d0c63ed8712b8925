// The scheduler in the running service: the host program as a real process
// on the test's machine root, the project's test server as the account's
// servers, and a schedule due in a minute soon after the start. The
// scheduler's first pass never starts anything and it wakes every 20
// seconds, so the test waits for up to three minutes of the real clock.
#include "backup/changes/testing/ServedFilterDevice.h"
#include "backup/protocol/testing/DataServerFixture.h"
#include "backup/service/testing/ServiceProcess.h"

#include "common/settings/AccountSettings.h"
#include "common/settings/OptionsSettings.h"
#include "common/settings/SettingsSection.h"
#include "common/testing/DatabaseFiles.h"
#include "common/testing/WaitFor.h"
#include "platform/protected_settings.h"
#include "platform/root.h"
#include "platform/testing/RequireRoot.h"

#include <gtest/gtest.h>
#include <wx/datetime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace scheduler_part_tests {

using testing_support::WaitFor;

constexpr const char* kScheduledStart = "Starting backup: 2 ";
constexpr const char* kFinished = "Finished backup with code: ";
constexpr const char* kNoNetwork = "Skipping automatic backup because no ";

class ScheduledBackupTest : public data_connection_testing::DataServerTest {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_NO_FATAL_FAILURE(DataServerTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(m_service.Prepare());
    {
      // The deployment's default key, which encryption type 0 uses.
      const std::string conf = platform::MachineRootFile(platform::kProtectedConfFile);
      std::ofstream(conf, std::ios::app) << "encryption.defaultkey=" << std::string(112, 'a') << "\n";
      std::filesystem::permissions(conf, std::filesystem::perms(0640));
    }
    SetAccountUserName("alice");
    SetAccountPassword(account_request_testing::kPassword);
    SetEncryptionType(0);
    SetConfigured(true);
    {
      SettingsSection options("options", false);
      options.SetInt("loglevel", 5);
      options.SetString("tempextra", "0");
    }
    // The first pass comes 20 s after the start and is skipped; the minute
    // begins after the second, and holds at least two more.
    m_due = wxDateTime::Now() + wxTimeSpan::Seconds(50);
    if (m_due.GetSecond() != 0 || m_due.GetMillisecond() != 0) m_due += wxTimeSpan::Minute();
    m_due.SetSecond(0);
    m_due.SetMillisecond(0);
    {
      SettingsSection scheduling("scheduling", false);
      scheduling.SetBool("automatic", false);
      scheduling.SetString("scheduled_time", m_due.Format("%H:%M:00"));
    }
    ASSERT_NO_FATAL_FAILURE(m_filterDevice.Start());
    ReleaseSettings();
    ASSERT_NO_FATAL_FAILURE(m_service.Start());
  }
  void TearDown() override {
    m_service.Stop();
    m_filterDevice.Stop();
    DataServerTest::TearDown();
  }

  testing_support::ServedFilterDevice m_filterDevice;
  testing_support::ServiceProcess m_service;
  wxDateTime m_due;
};

TEST_F(ScheduledBackupTest, AScheduleDueInTheNextMinutesStartsABackupByItselfWithReasonTwo) {
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = m_service.Log();
        return log.find(kScheduledStart) != std::string::npos || log.find(kNoNetwork) != std::string::npos;
      },
      std::chrono::seconds(200)))
      << "due at " << m_due.FormatISOCombined(' ') << "\n" << m_service.Log();
  if (m_service.Log().find(kScheduledStart) == std::string::npos)
    GTEST_SKIP() << "this machine's network monitor sees no internet connection";
  ASSERT_TRUE(m_service.Logged(kFinished, std::chrono::seconds(60))) << m_service.Log();
  // The run went to the test server, and ended well.
  EXPECT_TRUE(m_service.Logged(std::string(kFinished) + "0x00000000")) << m_service.Log();
  bool asked = false;
  for (const std::string& request : Requests()) asked = asked || request.find("/client/get_config") != std::string::npos;
  EXPECT_TRUE(asked);
  EXPECT_TRUE(WaitFor([&] {
    const testing_support::DatabaseFile state(m_service.DataDirectory(), "state.dat");
    return testing_support::Rows(state, "SELECT type, result FROM history") == std::vector<std::string>{"2|0"};
  })) << m_service.Log();
}

}  // namespace scheduler_part_tests
}  // namespace
